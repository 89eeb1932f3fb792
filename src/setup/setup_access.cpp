// SPDX-License-Identifier: MIT
// Who may write a directory's entries and who may pass through it, as the
// kernel decides: its mode, its access ACL (read as the kernel stores it,
// from the system.posix_acl_access attribute, so no ACL library is
// needed), and the groups the queue's writers belong to (see
// setup.h).
#include "setup.h"

#include <cerrno>
#include <cstdio>

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The tags of an ACL entry, and its permission bits.
enum : unsigned {
    UserObj = 0x01,
    User = 0x02,
    GroupObj = 0x04,
    Group = 0x08,
    Mask = 0x10,
    Other = 0x20,
};
constexpr unsigned Search = 1, Write = 2;

unsigned Le(const unsigned char *P, int Bytes)
{
    unsigned V = 0;
    for (int I = Bytes - 1; I >= 0; --I)
        V = V << 8 | P[I];
    return V;
}

// A writer of the queue as the kernel sees it at a directory.
struct Writer {
    uid_t Uid;
    int N; // groups
    gid_t Gids[64];
};

// The permission bits Acl grants W on St, or those of the mode.
unsigned Granted(const struct stat &St, const Acl &A, const Writer &W)
{
    mode_t M = St.st_mode;
    if (!A.Present) {
        if (W.Uid == St.st_uid)
            return (M >> 6) & 7;
        for (int I = 0; I < W.N; ++I)
            if (W.Gids[I] == St.st_gid)
                return (M >> 3) & 7;
        return M & 7;
    }
    unsigned MaskBits = 7;
    for (int I = 0; I < A.N; ++I)
        if (A.E[I].Tag == Mask)
            MaskBits = A.E[I].Perm;
    if (W.Uid == St.st_uid)
        return (M >> 6) & 7;
    for (int I = 0; I < A.N; ++I)
        if (A.E[I].Tag == User && A.E[I].Id == W.Uid)
            return A.E[I].Perm & MaskBits;
    bool Matched = false;
    unsigned Any = 0;
    for (int I = 0; I < A.N; ++I) {
        if (A.E[I].Tag != GroupObj && A.E[I].Tag != Group)
            continue;
        gid_t G = A.E[I].Tag == GroupObj ? St.st_gid : A.E[I].Id;
        for (int J = 0; J < W.N; ++J)
            if (W.Gids[J] == G) {
                Matched = true;
                Any |= A.E[I].Perm & MaskBits;
            }
    }
    return Matched ? Any : M & 7;
}

// Writer Uid with the groups the user database gives it, and Extra.
Writer FromDatabase(uid_t Uid, gid_t Extra)
{
    Writer W{Uid, 0, {}};
    if (Extra != static_cast<gid_t>(-1))
        W.Gids[W.N++] = Extra;
    const struct passwd *Pw = getpwuid(Uid); // NOLINT(concurrency-mt-unsafe): one thread
    if (Pw == nullptr)
        return W;
    int N = static_cast<int>(sizeof W.Gids / sizeof W.Gids[0]) - W.N;
    if (getgrouplist(Pw->pw_name, Pw->pw_gid, W.Gids + W.N, &N) >= 0)
        W.N += N;
    return W;
}

// Why W may not pass: the bit of its class, or the ACL entry that decides.
void Judge(const DirSeen &D, const Acl &A, const Writer &W, Denial *Out)
{
    if (W.Uid == 0 || (Granted(D.St, A, W) & Search) != 0 || Out->Tag != 0)
        return;
    if (!A.Present || W.Uid == D.St.st_uid) {
        bool InGroup = false;
        for (int I = 0; I < W.N; ++I)
            InGroup = InGroup || W.Gids[I] == D.St.st_gid;
        Out->Bit |= W.Uid == D.St.st_uid ? S_IXUSR : InGroup ? S_IXGRP : S_IXOTH;
        Out->Uid = W.Uid;
        return;
    }
    // Named by the ACL: the first entry that matches the writer.
    for (int I = 0; I < A.N; ++I) {
        bool Match = (A.E[I].Tag == User && A.E[I].Id == W.Uid);
        for (int J = 0; J < W.N && !Match; ++J)
            Match = (A.E[I].Tag == Group && A.E[I].Id == W.Gids[J]) ||
                    (A.E[I].Tag == GroupObj && W.Gids[J] == D.St.st_gid);
        if (Match || A.E[I].Tag == Other) {
            Out->Tag = A.E[I].Tag;
            Out->Id = A.E[I].Tag == GroupObj ? D.St.st_gid : A.E[I].Id;
            Out->Perm = A.E[I].Perm;
            Out->Uid = W.Uid;
            return;
        }
    }
}

} // namespace

int ReadAcl(int Fd, Acl *A)
{
    A->Present = false;
    A->N = 0;
    char Path[40];
    (void)snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
    unsigned char Buf[4 + 8 * (sizeof A->E / sizeof A->E[0])];
    ssize_t Len = getxattr(Path, "system.posix_acl_access", Buf, sizeof Buf);
    if (Len < 0)
        return errno == ENODATA || errno == ENOTSUP || errno == ENOENT ? 0 : -errno;
    if (Len < 4 || (Len - 4) % 8 != 0 || Le(Buf, 4) != 2)
        return -EINVAL;
    for (const unsigned char *P = Buf + 4; P < Buf + Len; P += 8) {
        Acl::Entry &E = A->E[A->N++];
        E.Tag = Le(P, 2);
        E.Perm = Le(P + 2, 2);
        E.Id = Le(P + 4, 4);
    }
    A->Present = true;
    return 0;
}

int AddAclSearch(int Fd, unsigned Tag, unsigned Id)
{
    char Path[40];
    (void)snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
    unsigned char Buf[4 + 8 * 32];
    ssize_t Len = getxattr(Path, "system.posix_acl_access", Buf, sizeof Buf);
    if (Len < 4 || (Len - 4) % 8 != 0)
        return Len < 0 ? -errno : -EINVAL;
    bool Found = false;
    for (unsigned char *P = Buf + 4; P < Buf + Len; P += 8) {
        unsigned T = Le(P, 2);
        bool Named = T == User || T == Group;
        bool This = T == Tag && (!Named || Le(P + 4, 4) == Id);
        // The mask limits every entry but the owner's and others'.
        if (This || (T == Mask && Tag != UserObj && Tag != Other)) {
            P[2] = static_cast<unsigned char>(P[2] | Search);
            Found = Found || This;
        }
    }
    if (!Found)
        return -ENOENT;
    return setxattr(Path, "system.posix_acl_access", Buf, static_cast<size_t>(Len), XATTR_REPLACE) == 0 ? 0 : -errno;
}

Changer AclWriter(const Acl &A, uid_t Caller, unsigned *Id)
{
    unsigned MaskBits = 7;
    for (int I = 0; I < A.N; ++I)
        if (A.E[I].Tag == Mask)
            MaskBits = A.E[I].Perm;
    for (int I = 0; I < A.N; ++I) {
        const Acl::Entry &E = A.E[I];
        if ((E.Perm & MaskBits & Write) == 0)
            continue;
        *Id = E.Id;
        if (E.Tag == User && E.Id != 0 && E.Id != Caller)
            return Changer::AclUser;
        if (E.Tag == Group)
            return Changer::AclGroup;
    }
    return Changer::Nobody;
}

bool GroupMayWrite(const struct stat &St, const Acl &A)
{
    if (!A.Present)
        return (St.st_mode & S_IWGRP) != 0;
    unsigned MaskBits = 7;
    unsigned Obj = 0;
    for (int I = 0; I < A.N; ++I) {
        if (A.E[I].Tag == Mask)
            MaskBits = A.E[I].Perm;
        if (A.E[I].Tag == GroupObj)
            Obj = A.E[I].Perm;
    }
    return (Obj & MaskBits & Write) != 0;
}

Denial WhoMayNotPass(const DirSeen &D, const QueuePerm &Q)
{
    Denial Out;
    Acl A;
    if (ReadAcl(D.Fd, &A) != 0)
        A.Present = false;
    if ((Q.Mode & S_IWUSR) != 0 && Q.Uid != 0)
        Judge(D, A, FromDatabase(Q.Uid, static_cast<gid_t>(-1)), &Out);
    if ((Q.Mode & S_IWGRP) != 0) {
        // A member the user database does not know, then each it does.
        Judge(D, A, Writer{static_cast<uid_t>(-2), 1, {Q.Gid}}, &Out);
        const struct group *Gr = getgrgid(Q.Gid); // NOLINT(concurrency-mt-unsafe): one thread
        for (char **M = Gr != nullptr ? Gr->gr_mem : nullptr; M != nullptr && *M != nullptr; ++M) {
            const struct passwd *Pw = getpwnam(*M); // NOLINT(concurrency-mt-unsafe): one thread
            if (Pw != nullptr)
                Judge(D, A, FromDatabase(Pw->pw_uid, Q.Gid), &Out);
        }
        setpwent(); // NOLINT(concurrency-mt-unsafe): one thread
        for (const struct passwd *Pw; (Pw = getpwent()) != nullptr;) // NOLINT(concurrency-mt-unsafe)
            if (Pw->pw_gid == Q.Gid)
                Judge(D, A, FromDatabase(Pw->pw_uid, Q.Gid), &Out);
        endpwent(); // NOLINT(concurrency-mt-unsafe): one thread
        // Whom the ACL names may be a member the database does not list.
        for (int I = 0; I < A.N; ++I) {
            if (A.E[I].Tag == User)
                Judge(D, A, Writer{A.E[I].Id, 1, {Q.Gid}}, &Out);
            if (A.E[I].Tag == Group)
                Judge(D, A, Writer{static_cast<uid_t>(-2), 2, {Q.Gid, A.E[I].Id}}, &Out);
        }
    }
    if ((Q.Mode & S_IWOTH) != 0)
        Judge(D, A, Writer{static_cast<uid_t>(-2), 0, {}}, &Out);
    return Out;
}
