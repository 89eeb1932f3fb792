// SPDX-License-Identifier: MIT
// The walk to a file's directory and the rule every directory on the way
// must meet (see dir_walk.h).
#include "dir_walk.h"

#include "tool_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Linux's own limit on the links one lookup follows.
constexpr int MaxLinks = 40;

// The directory part of File as an absolute path, into Dir, and the
// file's own name.
int AbsoluteDir(const char *File, char *Dir, size_t Size, const char **Name)
{
    const char *Slash = strrchr(File, '/');
    *Name = Slash != nullptr ? Slash + 1 : File;
    if (**Name == '\0')
        return -EISDIR;
    size_t Len = Slash != nullptr ? static_cast<size_t>(Slash - File) : 0;
    Dir[0] = '\0';
    if (File[0] != '/' && getcwd(Dir, Size) == nullptr)
        return -errno;
    size_t Have = strlen(Dir);
    if (Have + 1 + Len >= Size)
        return -ENAMETOOLONG;
    Dir[Have] = '/';
    memcpy(Dir + Have + 1, File, Len);
    Dir[Have + 1 + Len] = '\0';
    return 0;
}

// Takes the first name off Rest into Comp: 1, or 0 when none is left.
int NextName(char *Rest, char *Comp)
{
    const char *P = Rest + strspn(Rest, "/");
    size_t Len = strcspn(P, "/");
    if (Len == 0)
        return 0;
    if (Len > NAME_MAX)
        return -ENAMETOOLONG;
    memcpy(Comp, P, Len);
    Comp[Len] = '\0';
    memmove(Rest, P + Len, strlen(P + Len) + 1);
    return 1;
}

// Appends "/Name" to Path (no slash doubled after "/").
int Append(char *Path, const char *Name)
{
    size_t Len = strlen(Path);
    bool Root = Len == 1;
    if (Len + 1 + strlen(Name) >= PATH_MAX)
        return -ENAMETOOLONG;
    (void)snprintf(Path + Len, PATH_MAX - Len, "%s%s", Root ? "" : "/", Name);
    return 0;
}

// The root directory as this process sees it. Named through /proc where
// there is one, so that an emulator's sysroot (qemu-user -L), which stands
// in for every absolute path it also holds, cannot stand in for "/".
int OpenRoot()
{
    int Fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return Fd >= 0 ? Fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The state of one walk: where it is, and what is still to walk.
struct Walk {
    DirAt *At;
    char Rest[2 * PATH_MAX];
    int Links = 0;
};

// The link Fd (named Name in the walk's directory) replaces itself in the
// rest of the walk with its target, as the kernel reads it.
int FollowLink(Walk &W, int Fd, const char *Name)
{
    char Target[PATH_MAX];
    ssize_t N = readlinkat(Fd, "", Target, sizeof Target);
    if (N < 0)
        return -errno;
    if (static_cast<size_t>(N) >= sizeof Target || strlen(W.Rest) + static_cast<size_t>(N) + 2 > sizeof W.Rest)
        return -ENAMETOOLONG;
    if (++W.Links > MaxLinks)
        return -ELOOP;
    Target[N] = '\0';
    (void)snprintf(W.At->Via, sizeof W.At->Via, "%s", W.At->Path);
    if (Append(W.At->Via, Name) != 0)
        return -ENAMETOOLONG;
    // The target goes before what was still to walk (lengths checked above).
    size_t Len = static_cast<size_t>(N);
    memmove(W.Rest + Len + 1, W.Rest, strlen(W.Rest) + 1);
    memcpy(W.Rest, Target, Len);
    W.Rest[Len] = '/';
    if (Target[0] != '/')
        return 0;
    // An absolute target starts again from the root directory.
    int Root = OpenRoot();
    if (Root < 0)
        return -errno;
    (void)close(W.At->Fd);
    W.At->Fd = Root;
    memcpy(W.At->Path, "/", 2);
    return 0;
}

// Shows the directory the walk stands in to Visit.
int Visit(const Walk &W, DirVisit Fn, void *Ctx)
{
    DirSeen D{W.At->Path, W.At->Via, {}, W.At->Fd};
    if (fstat(W.At->Fd, &D.St) != 0)
        return -errno;
    return Fn(D, Ctx);
}

// "..": back to the directory the walk came from, already visited.
int Up(Walk &W)
{
    int Fd = openat(W.At->Fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0)
        return -errno;
    (void)close(W.At->Fd);
    W.At->Fd = Fd;
    char *Slash = strrchr(W.At->Path, '/');
    Slash[Slash == W.At->Path ? 1 : 0] = '\0';
    return 0;
}

// One step of the walk into the name Comp.
int Step(Walk &W, const char *Comp, DirVisit Fn, void *Ctx)
{
    if (strcmp(Comp, ".") == 0)
        return 0;
    if (strcmp(Comp, "..") == 0)
        return Up(W);
    DirAt *At = W.At;
    int Fd = openat(At->Fd, Comp, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat St;
    if (Fd < 0 || fstat(Fd, &St) != 0) {
        int Err = -errno;
        bool Last = strspn(W.Rest, "/") == strlen(W.Rest);
        if (Fd >= 0)
            (void)close(Fd);
        if (Err == -ENOENT && Last) {
            At->Missing = true;
            (void)snprintf(At->DirName, sizeof At->DirName, "%s", Comp);
            return 0;
        }
        return Append(At->Path, Comp) == 0 ? Err : -ENAMETOOLONG;
    }
    int Rc = S_ISLNK(St.st_mode) ? FollowLink(W, Fd, Comp) : S_ISDIR(St.st_mode) ? 1 : -ENOTDIR;
    if (Rc != 1) {
        (void)close(Fd);
        return Rc == -ENOTDIR && Append(At->Path, Comp) != 0 ? -ENAMETOOLONG : Rc;
    }
    (void)close(At->Fd);
    At->Fd = Fd;
    return Append(At->Path, Comp) != 0 ? -ENAMETOOLONG : Visit(W, Fn, Ctx);
}

// A directory's access ACL, read whole as the kernel stores it (no ACL
// library needed): whether every entry grants search. 1 when there is none
// or all do, 0 when one does not, -errno when it cannot be read whole, and
// -ENOPKG when only /proc could have read it and there is none.
int AclAllSearch(int Fd)
{
    // The largest attribute the kernel keeps (XATTR_SIZE_MAX): the whole
    // ACL always fits, so a longer one is never cut to what fits.
    static unsigned char Buf[65536];
    // An O_PATH descriptor takes no xattr call on most kernels; one opened
    // for reading from it does, and needs no /proc. Only a caller that may
    // not read the directory goes through /proc's name for the descriptor.
    ssize_t Len = -1;
    int Dir = openat(Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir >= 0) {
        Len = fgetxattr(Dir, "system.posix_acl_access", Buf, sizeof Buf);
        int Err = errno;
        (void)close(Dir);
        errno = Err;
    } else if (errno == EACCES) {
        char Path[40];
        (void)snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
        Len = getxattr(Path, "system.posix_acl_access", Buf, sizeof Buf);
        if (Len < 0 && errno == ENOENT)
            return -ENOPKG;
    }
    if (Len < 0)
        return errno == ENODATA || errno == ENOTSUP ? 1 : -errno;
    // A header of version 2, then entries of tag (2 bytes), permission (2)
    // and id (4), little-endian.
    if (Len < 4 || (Len - 4) % 8 != 0 || Buf[0] != 2 || Buf[1] != 0 || Buf[2] != 0 || Buf[3] != 0)
        return -EINVAL;
    for (ssize_t I = 4; I < Len; I += 8)
        if ((Buf[I + 2] & 1) == 0)
            return 0;
    return 1;
}

} // namespace

// The rule follows OpenSSH's safe_path() in refusing any directory on the
// way that a user other than root and the caller owns or may write, from
// "/" down, and systemd's chase() in walking as the kernel walks, one
// descriptor opened from the one before, through every symbolic link. The
// mode's group bits show an ACL's mask, which bounds every entry but the
// owner's and others': they say whether any entry lets another user write.
// A sticky directory is no exception, and an owner the user namespace does
// not map (shown as the overflow uid) is someone else too. Senders of every
// user must reach the key file, and a monitor the metrics file, so each
// directory must let all search.
DirFault JudgeDir(const DirSeen &D, uid_t Caller)
{
    const mode_t Mode = D.St.st_mode;
    if ((Mode & S_IWOTH) != 0)
        return DirFault::Others;
    if ((Mode & S_IWGRP) != 0)
        return DirFault::Group;
    if (D.St.st_uid != 0 && D.St.st_uid != Caller)
        return DirFault::Owner;
    if ((Mode & 0111) != 0111)
        return DirFault::NoSearch;
    int All = AclAllSearch(D.Fd);
    if (All == -ENOPKG)
        return DirFault::AclNeedsProc;
    return All < 0 ? DirFault::AclUnread : All == 0 ? DirFault::AclSearch : DirFault::None;
}

int WalkToDir(const char *File, DirVisit Fn, void *Ctx, DirAt *At)
{
    Walk W{At, {}, 0};
    memcpy(At->Path, "/", 2);
    int Rc = AbsoluteDir(File, W.Rest, sizeof W.Rest, &At->Name);
    if (Rc != 0)
        return Rc;
    At->Fd = OpenRoot();
    if (At->Fd < 0)
        return -errno;
    Rc = Visit(W, Fn, Ctx);
    char Comp[NAME_MAX + 1];
    int More = 0;
    while (Rc == 0 && !At->Missing && (More = NextName(W.Rest, Comp)) == 1)
        Rc = Step(W, Comp, Fn, Ctx);
    if (Rc == 0 && More < 0)
        Rc = More;
    if (Rc != 0) {
        (void)close(At->Fd);
        At->Fd = -1;
    }
    return Rc;
}

void PutDir(FILE *F, const DirSeen &D)
{
    Say(F, D.Via[0] == '\0' ? "directory %P" : "directory %P (reached through the link %P)", D.Path, D.Via);
}

void PutDirFault(FILE *F, const DirSeen &D, DirFault Why)
{
    const unsigned Mode = D.St.st_mode & 07777;
    const struct {
        const char *Fmt;
        unsigned A, B;
    } Rows[] = { // as DirFault lists them
        {"", 0, 0},
        {"writable by others (mode %04o)", Mode, 0},
        {"writable by group %u or an ACL entry (mode %04o)", D.St.st_gid, Mode},
        {"owned by uid %u (mode %04o), who may change it whatever its mode says", D.St.st_uid, Mode},
        {"mode %04o: not every user may pass through it", Mode, 0},
        {"an ACL entry keeps some user from passing through it", 0, 0},
        {"its ACL cannot be read whole", 0, 0},
        {"its ACL cannot be read: the caller may not open it, and without /proc mounted nothing else can", 0, 0},
    };
    const auto &R = Rows[static_cast<int>(Why)];
    Say(F, R.Fmt, R.A, R.B);
}
