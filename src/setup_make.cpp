// SPDX-License-Identifier: MIT
// Making the key file's directory and the key file through descriptors, and
// setting the queue (see gsm_MSQ_setup.h): each step 0 or a negated errno.
#include "gsm_MSQ_setup.h"

#include "CmdMSQ.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// ftok's key, from the key file already opened rather than from its path
// looked up once more: the same bits glibc and musl take.
key_t KeyOf(const struct stat &St)
{
    return static_cast<key_t>((static_cast<unsigned>(MSQ_PROJECT_ID & 0xff) << 24) |
                              ((static_cast<unsigned>(St.st_dev) & 0xffU) << 16) |
                              (static_cast<unsigned>(St.st_ino) & 0xffffU));
}

// chmod of the directory Fd (O_PATH) holds, through "." of it, so that no
// name is looked up again.
int ChmodDir(int Fd, mode_t Mode)
{
    int Dir = openat(Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir < 0)
        return -errno;
    int Rc = fchmod(Dir, Mode) == 0 ? 0 : -errno;
    (void)close(Dir);
    return Rc;
}

// Records larger than any default limit allows; a bigger one stays where
// it is and the move fails with E2BIG.
struct Record {
    long Type; // cppcheck-suppress unusedStructMember ; msgrcv fills it, msgsnd sends it on
    char Text[65536];
};

// Raises the room of queue Id to at least Bytes; root's alone above msgmnb.
int Grow(int Id, unsigned long Bytes)
{
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    if (Ds.msg_qbytes >= Bytes)
        return 0;
    Ds.msg_qbytes = Bytes;
    return msgctl(Id, IPC_SET, &Ds) == 0 ? 0 : -errno;
}

// Moves every record of From to the end of To, oldest first.
int Move(int From, int To, unsigned long *Moved)
{
    static Record R;
    struct msqid_ds F;
    struct msqid_ds T;
    if (msgctl(From, IPC_STAT, &F) != 0 || msgctl(To, IPC_STAT, &T) != 0)
        return -errno;
    int Rc = Grow(To, T.msg_cbytes + F.msg_cbytes);
    while (Rc == 0) {
        ssize_t N = msgrcv(From, &R, sizeof R.Text, 0, IPC_NOWAIT);
        if (N < 0)
            return errno == ENOMSG ? 0 : -errno;
        if (msgsnd(To, &R, static_cast<size_t>(N), IPC_NOWAIT) != 0)
            return -errno;
        ++*Moved;
    }
    return Rc;
}

// Takes queue Id's records into Tmp and removes it. Mode 0 first: a
// sender is refused from then on rather than posting into a queue about to
// go, so no record the kernel took is lost; root passes by its privilege.
int Empty(int Id, int Tmp, QueueChange *C)
{
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    Ds.msg_perm.mode = 0;
    if (msgctl(Id, IPC_SET, &Ds) != 0)
        return -errno;
    int Rc = Move(Id, Tmp, &C->Moved);
    if (Rc == 0 && msgctl(Id, IPC_RMID, nullptr) != 0)
        Rc = -errno;
    return Rc;
}

// Gives queue Id the permissions Want, room for at least Bytes.
int SetPerm(int Id, const QueuePerm &Want, unsigned long Bytes, QueueChange *C)
{
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    Ds.msg_qbytes = std::max<msglen_t>(Ds.msg_qbytes, Bytes);
    Ds.msg_perm.mode = static_cast<unsigned short>(Want.Mode);
    Ds.msg_perm.uid = Want.Uid;
    Ds.msg_perm.gid = Want.Gid;
    if (msgctl(Id, IPC_SET, &Ds) == 0)
        return 0;
    int Err = errno;
    // IPC_SET sends the room back as it is; above msgmnb only a process
    // with CAP_SYS_RESOURCE may, even when the room is left unchanged.
    struct msginfo Info;
    if (Err == EPERM && msgctl(0, IPC_INFO, reinterpret_cast<struct msqid_ds *>(&Info)) >= 0 &&
        Ds.msg_qbytes > static_cast<unsigned long>(Info.msgmnb)) {
        C->Room = Ds.msg_qbytes;
        C->Limit = static_cast<unsigned long>(Info.msgmnb);
    }
    return -Err;
}

// Replaces queue Id, made by another user, with one of the caller's: its
// creator may IPC_SET or IPC_RMID it whatever its owner and mode. A sender
// that makes a queue between removal and making gets there first: then that
// one is emptied too (IPC_EXCL tells), and round again.
int Replace(key_t Key, int Id, const struct msqid_ds &Old, const QueuePerm &Want, QueueChange *C)
{
    C->Replaced = true;
    C->Creator = Old.msg_perm.cuid;
    int Tmp = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (Tmp < 0)
        return -errno;
    int New = -1;
    int Rc = 0;
    for (int Round = 0; New < 0; ++Round) {
        if (Round == 100) {
            Rc = -EAGAIN; // another keeps making it: give up, records kept in Tmp
            break;
        }
        if (Id >= 0 && (Rc = Empty(Id, Tmp, C)) != 0)
            break;
        if ((New = msgget(Key, IPC_CREAT | IPC_EXCL | 0600)) >= 0)
            break;
        if (errno != EEXIST || ((Id = msgget(Key, 0)) < 0 && errno != ENOENT)) {
            Rc = -errno;
            break;
        }
    }
    unsigned long Ignored = 0;
    if (Rc == 0)
        Rc = Move(Tmp, New, &Ignored);
    if (Rc == 0)
        Rc = SetPerm(New, Want, Old.msg_qbytes, C);
    // On failure the records stay in Tmp rather than being lost with it,
    // and main says where.
    if (Rc == 0)
        (void)msgctl(Tmp, IPC_RMID, nullptr);
    else
        C->Spare = Tmp;
    return Rc;
}

} // namespace

int MakeKeyDir(KeyDirAt *At, DirVisit Visit, void *Ctx, bool *Made)
{
    // Open to the caller alone until it is known to be the one just made.
    // Named first, so that a failure names it.
    size_t Len = strlen(At->Path);
    int N = snprintf(At->Path + Len, sizeof At->Path - Len, "%s%s", Len == 1 ? "" : "/", At->DirName);
    if (N < 0 || static_cast<size_t>(N) >= sizeof At->Path - Len)
        return -ENAMETOOLONG;
    *Made = mkdirat(At->Fd, At->DirName, 0700) == 0;
    if (!*Made && errno != EEXIST)
        return -errno;
    int Fd = openat(At->Fd, At->DirName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return -errno;
    (void)close(At->Fd);
    At->Fd = Fd;
    At->Missing = false;
    // Senders of every user pass through it: a narrow umask must not shut
    // them out before the queue's own permissions are even asked. One made
    // meanwhile by someone else is judged by Visit like any other.
    int Rc = *Made ? ChmodDir(Fd, 0755) : 0;
    if (Rc != 0)
        return Rc;
    DirSeen D{At->Path, At->Via, {}, Fd};
    if (fstat(Fd, &D.St) != 0)
        return -errno;
    return Visit(D, Ctx);
}

int AddSearch(const DirSeen &D, mode_t Bit)
{
    return ChmodDir(D.Fd, (D.St.st_mode & 07777) | Bit);
}

int MakeKeyFile(const KeyDirAt &At, bool *Made, struct stat *St)
{
    *Made = false;
    int Fd = openat(At.Fd, At.Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd >= 0) {
        int Rc = fchmod(Fd, 0600) == 0 && fstat(Fd, St) == 0 ? 0 : -errno;
        (void)close(Fd);
        *Made = Rc == 0;
        return Rc;
    }
    // An existing one is used as it is, as gsm_MSQ uses it: its identity
    // is the queue's key. Its type is for main to judge.
    if (errno != EEXIST)
        return -errno;
    return fstatat(At.Fd, At.Name, St, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int SetQueue(const struct stat &KeyFile, const QueuePerm &Want, QueueChange *C)
{
    C->New = Want;
    C->Key = KeyOf(KeyFile);
    // Open to the caller alone until IPC_SET gives it the mode and ids
    // asked: never wider meanwhile, and readable for the IPC_STAT before it
    // whatever mode was asked.
    int Id = msgget(C->Key, IPC_CREAT | IPC_EXCL | 0600);
    C->Made = Id >= 0;
    if (!C->Made && errno == EEXIST)
        Id = msgget(C->Key, 0);
    struct msqid_ds Ds;
    if (Id < 0 || msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    C->Old = {static_cast<mode_t>(Ds.msg_perm.mode & 0777), Ds.msg_perm.uid, Ds.msg_perm.gid};
    // Replacing helps only where the caller is not that creator itself.
    uid_t Creator = Ds.msg_perm.cuid;
    if (Creator != 0 && Creator != Want.Uid && Creator != geteuid())
        return Replace(C->Key, Id, Ds, Want, C);
    return SamePerm(C->Old, Want) ? 0 : SetPerm(Id, Want, 0, C);
}

int QueueState(const struct stat &KeyFile, key_t *Key, struct msqid_ds *Ds)
{
    *Key = KeyOf(KeyFile);
    int Id = msgget(*Key, 0);
    if (Id < 0)
        return -errno;
    return msgctl(Id, IPC_STAT, Ds) == 0 ? 0 : -errno;
}
