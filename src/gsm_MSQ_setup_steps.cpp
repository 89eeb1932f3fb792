// SPDX-License-Identifier: MIT
// The steps of gsm_MSQ_setup (see gsm_MSQ_setup.h): each one operation,
// 0 or a negated errno.
#include "gsm_MSQ_setup.h"

#include "CmdMSQ.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// 0 and the number, or -EINVAL when S is not all decimal digits or is
// larger than the largest valid id ((uid_t)-1 means "unchanged" to the
// kernel).
int ParseId(const char *S, unsigned long *Out)
{
    if (*S == '\0')
        return -EINVAL;
    for (const char *P = S; *P; ++P)
        if (*P < '0' || *P > '9')
            return -EINVAL;
    errno = 0;
    unsigned long V = strtoul(S, nullptr, 10);
    if (errno != 0 || V > 0xfffffffeUL)
        return -EINVAL;
    *Out = V;
    return 0;
}

// A number, else a name that Find looks up; a string of digits is always
// a number, never a name.
template <typename Id, typename Finder>
int ParseIdOrName(const char *S, Id *Out, Finder Find)
{
    unsigned long V = 0;
    int Rc = ParseId(S, &V);
    if (Rc == 0) {
        *Out = static_cast<Id>(V);
        return 0;
    }
    if (*S == '\0' || strspn(S, "0123456789") == strlen(S))
        return Rc;
    return Find(S, Out) ? 0 : -EINVAL;
}

} // namespace

int ParseMode(const char *S, mode_t *Mode)
{
    if (*S == '\0' || strlen(S) > 4)
        return -EINVAL;
    for (const char *P = S; *P; ++P)
        if (*P < '0' || *P > '7')
            return -EINVAL;
    unsigned long V = strtoul(S, nullptr, 8);
    if (V > 0777)
        return -EINVAL;
    *Mode = static_cast<mode_t>(V);
    return 0;
}

int ParseUser(const char *S, uid_t *Uid)
{
    return ParseIdOrName(S, Uid, [](const char *Name, uid_t *Out) {
        const struct passwd *Pw = getpwnam(Name); // NOLINT(concurrency-mt-unsafe): one thread
        if (Pw != nullptr)
            *Out = Pw->pw_uid;
        return Pw != nullptr;
    });
}

int ParseGroup(const char *S, gid_t *Gid)
{
    return ParseIdOrName(S, Gid, [](const char *Name, gid_t *Out) {
        const struct group *Gr = getgrnam(Name); // NOLINT(concurrency-mt-unsafe): one thread
        if (Gr != nullptr)
            *Out = Gr->gr_gid;
        return Gr != nullptr;
    });
}

mode_t WriterWithoutRead(mode_t Mode)
{
    constexpr mode_t Write[] = {S_IWUSR, S_IWGRP, S_IWOTH};
    constexpr mode_t Read[] = {S_IRUSR, S_IRGRP, S_IROTH};
    for (size_t I = 0; I < std::size(Write); ++I)
        if ((Mode & Write[I]) != 0 && (Mode & Read[I]) == 0)
            return Write[I];
    return 0;
}

int KeyDirOf(const char *KeyFile, char *Dir, size_t Size)
{
    const char *Slash = strrchr(KeyFile, '/');
    if (Slash == nullptr) {
        if (Size < 2)
            return -ENAMETOOLONG;
        memcpy(Dir, ".", 2);
        return 0;
    }
    // Repeated slashes before the name belong to no directory's name.
    while (Slash > KeyFile && Slash[-1] == '/')
        --Slash;
    // "/KEY" lives in "/".
    size_t Len = Slash == KeyFile ? 1 : static_cast<size_t>(Slash - KeyFile);
    if (Len >= Size)
        return -ENAMETOOLONG;
    memcpy(Dir, KeyFile, Len);
    Dir[Len] = '\0';
    return 0;
}

int MakeDir(const char *Dir, bool *Made)
{
    *Made = false;
    struct stat St;
    if (stat(Dir, &St) == 0)
        return S_ISDIR(St.st_mode) ? 0 : -ENOTDIR;
    if (errno != ENOENT)
        return -errno;
    // One made meanwhile by someone else is theirs: used as it is, and
    // anything wrong with it is then --check's to say.
    if (mkdir(Dir, 0755) != 0)
        return errno == EEXIST ? 0 : -errno;
    // Senders of every user pass through it: a narrow umask must not shut
    // them out before the queue's own permissions are even asked.
    if (chmod(Dir, 0755) != 0)
        return -errno;
    *Made = true;
    return 0;
}

int MakeKeyFile(const char *KeyFile, bool *Made)
{
    *Made = false;
    struct stat St;
    // An existing one is used as it is, as gsm_MSQ uses it: its identity
    // is the queue's key.
    if (stat(KeyFile, &St) == 0)
        return 0;
    if (errno != ENOENT)
        return -errno;
    int Fd = open(KeyFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0)
        return errno == EEXIST ? 0 : -errno;
    int Rc = fchmod(Fd, 0600) == 0 ? 0 : -errno;
    (void)close(Fd);
    if (Rc == 0)
        *Made = true;
    return Rc;
}

int SetQueue(const char *KeyFile, const QueuePerm &Want, QueueChange *C)
{
    C->Made = false;
    C->New = Want;
    C->Key = ftok(KeyFile, MSQ_PROJECT_ID);
    if (C->Key == -1)
        return -errno;
    // Open to the caller alone until IPC_SET below gives it the mode and ids
    // asked: never wider meanwhile, and readable for the IPC_STAT before it
    // whatever mode was asked.
    int Id = msgget(C->Key, IPC_CREAT | IPC_EXCL | 0600);
    if (Id >= 0)
        C->Made = true;
    else if (errno == EEXIST)
        Id = msgget(C->Key, 0);
    if (Id < 0)
        return -errno;
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    C->Old = {static_cast<mode_t>(Ds.msg_perm.mode & 0777), Ds.msg_perm.uid, Ds.msg_perm.gid};
    if (SamePerm(C->Old, Want))
        return 0;
    Ds.msg_perm.mode = static_cast<unsigned short>(Want.Mode);
    Ds.msg_perm.uid = Want.Uid;
    Ds.msg_perm.gid = Want.Gid;
    return msgctl(Id, IPC_SET, &Ds) == 0 ? 0 : -errno;
}

int AbsoluteKeyDir(const char *KeyFile, char *Dir, size_t Size)
{
    char Rel[4096];
    int Rc = KeyDirOf(KeyFile, Rel, sizeof Rel);
    if (Rc != 0)
        return Rc;
    if (Rel[0] == '/') {
        if (strlen(Rel) >= Size)
            return -ENAMETOOLONG;
        memcpy(Dir, Rel, strlen(Rel) + 1);
        return 0;
    }
    if (getcwd(Dir, Size) == nullptr)
        return -errno;
    size_t Len = strlen(Dir);
    if (strcmp(Rel, ".") == 0)
        return 0;
    if (Len + 1 + strlen(Rel) >= Size)
        return -ENAMETOOLONG;
    if (Len > 1)
        Dir[Len++] = '/';
    memcpy(Dir + Len, Rel, strlen(Rel) + 1);
    return 0;
}

bool UpOneDir(char *Path)
{
    char *Slash = strrchr(Path, '/');
    if (Slash == nullptr || strcmp(Path, "/") == 0)
        return false;
    // Trailing and repeated slashes go with the name they follow.
    while (Slash > Path && Slash[-1] == '/')
        --Slash;
    if (Slash == Path)
        Slash[1] = '\0';
    else
        Slash[0] = '\0';
    return true;
}

mode_t OpenDirBit(const struct stat &St)
{
    if ((St.st_mode & S_ISVTX) != 0)
        return 0;
    if ((St.st_mode & S_IWOTH) != 0)
        return S_IWOTH;
    if ((St.st_mode & S_IWGRP) != 0)
        return S_IWGRP;
    if (St.st_uid != 0 && (St.st_mode & S_IWUSR) != 0)
        return S_IWUSR;
    return 0;
}

int QueueState(const char *KeyFile, key_t *Key, struct msqid_ds *Ds)
{
    *Key = ftok(KeyFile, MSQ_PROJECT_ID);
    if (*Key == -1)
        return -errno;
    int Id = msgget(*Key, 0);
    if (Id < 0)
        return -errno;
    return msgctl(Id, IPC_STAT, Ds) == 0 ? 0 : -errno;
}
