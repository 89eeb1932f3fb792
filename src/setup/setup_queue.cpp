// SPDX-License-Identifier: MIT
// Setting the queue (see setup.h). No record ever moves between queues and
// no run leaves anything for the next: the key file stays as it is (its
// identity is the key), and the queue at that key is judged by who made it,
// since Linux lets a queue's creator change and remove it whatever its
// owner and mode say. Root's, the caller's or the owner's asked: set in
// place, its records kept. Another user's, empty: stopped, seen empty,
// removed, and made again at the same key. Another user's that holds
// records: refused, nothing changed. A queue that appears at the key
// meanwhile is judged again by the same rules, a few times. Each step 0 or
// a negated errno.
#include "setup.h"

#include "CmdMSQ.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Rounds of judging the queue at the key: each that ends with a queue
// removed (another user's, empty) costs one.
constexpr int MaxRounds = 8;

// ftok's key, from the key file's state rather than from its path looked
// up once more: the same bits glibc and musl take.
key_t KeyOf(const struct stat &St)
{
    return static_cast<key_t>((static_cast<unsigned>(MSQ_PROJECT_ID & 0xff) << 24) |
                              ((static_cast<unsigned>(St.st_dev) & 0xffU) << 16) |
                              (static_cast<unsigned>(St.st_ino) & 0xffffU));
}

// The queue was removed between finding it and acting on it.
bool Gone(int Err)
{
    return Err == ENOENT || Err == EIDRM || Err == EINVAL;
}

// The room a new queue gets: the system's msgmnb.
unsigned long NewRoom()
{
    struct msginfo Info {};
    return msgctl(0, IPC_INFO, reinterpret_cast<struct msqid_ds *>(&Info)) >= 0
               ? static_cast<unsigned long>(Info.msgmnb)
               : 16384;
}

// Gives queue Id, whose state is Ds, the permissions Want; a room of 0
// (a stopped queue) back to what a new queue has.
int SetPerm(int Id, struct msqid_ds Ds, const QueuePerm &Want, QueueChange *C)
{
    if (Ds.msg_qbytes == 0)
        Ds.msg_qbytes = NewRoom();
    Ds.msg_perm.mode = static_cast<unsigned short>(Want.Mode);
    Ds.msg_perm.uid = Want.Uid;
    Ds.msg_perm.gid = Want.Gid;
    if (msgctl(Id, IPC_SET, &Ds) == 0)
        return 0;
    int Err = errno;
    // IPC_SET sends the room back as it is; above msgmnb only a process
    // with CAP_SYS_RESOURCE may, even when the room is left unchanged.
    unsigned long Limit = NewRoom();
    if (Err == EPERM && Ds.msg_qbytes > Limit) {
        C->Room = Ds.msg_qbytes;
        C->Limit = Limit;
    }
    return -Err;
}

// The key file At names, made (empty, mode 0600) when missing: its state.
int KeyFile(const DirAt &At, struct stat *St, QueueChange *C)
{
    if (fstatat(At.Fd, At.Name, St, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return -errno;
        int Fd = openat(At.Fd, At.Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (Fd < 0)
            return -errno;
        int Rc = fchmod(Fd, 0600) == 0 && fstat(Fd, St) == 0 ? 0 : -errno;
        (void)close(Fd);
        C->KeyMade = Rc == 0;
        return Rc;
    }
    if (!S_ISREG(St->st_mode)) {
        C->NotRegular = true;
        return -EINVAL;
    }
    return 0;
}

// Removes another user's queue Id, whose state Was showed empty: stopped
// first (mode 0 and a room of 0 bytes: msgsnd checks the room for
// everyone, root too), seen empty, then removed. A record that came before
// the stop took effect: its writers back as they were, and refused.
int RemoveEmpty(int Id, const struct msqid_ds &Was, QueueChange *C)
{
    struct msqid_ds Ds = Was;
    Ds.msg_qbytes = 0;
    // A caller other than root keeps the owner's read, to see it empty.
    Ds.msg_perm.mode = geteuid() == 0 ? 0 : 0600;
    Ds.msg_perm.uid = geteuid();
    if (msgctl(Id, IPC_SET, &Ds) != 0 || msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    if (Ds.msg_qnum != 0) {
        struct msqid_ds Back = Was;
        (void)msgctl(Id, IPC_SET, &Back);
        C->Filled = true;
        C->Waiting = Ds.msg_qnum;
        return -ENOTEMPTY;
    }
    return msgctl(Id, IPC_RMID, nullptr) == 0 ? 0 : -errno;
}

} // namespace

int SetQueue(const DirAt &At, const QueuePerm &Want, QueueChange *C)
{
    C->New = Want;
    struct stat St;
    int Rc = KeyFile(At, &St, C);
    if (Rc != 0)
        return Rc;
    C->Key = KeyOf(St);
    for (int Round = 0; Round < MaxRounds; ++Round) {
        // Mode 0 until it has the permissions asked: nobody posts into a
        // queue not yet locked.
        int Id = msgget(C->Key, IPC_CREAT | IPC_EXCL);
        if (Id >= 0) {
            C->Id = Id;
            C->Made = true;
            struct msqid_ds Ds {};
            return SetPerm(Id, Ds, Want, C);
        }
        struct msqid_ds Ds;
        if (errno != EEXIST || (Id = msgget(C->Key, 0)) < 0 || msgctl(Id, IPC_STAT, &Ds) != 0) {
            if (Gone(errno))
                continue;
            return -errno;
        }
        C->Id = Id;
        C->Old = {static_cast<mode_t>(Ds.msg_perm.mode & 0777), Ds.msg_perm.uid, Ds.msg_perm.gid};
        uid_t Creator = Ds.msg_perm.cuid;
        if (Creator == 0 || Creator == geteuid() || Creator == Want.Uid)
            return SamePerm(C->Old, Want) && Ds.msg_qbytes != 0 ? 0 : SetPerm(Id, Ds, Want, C);
        C->Creator = Creator;
        if (Ds.msg_qnum != 0) {
            C->Filled = true;
            C->Waiting = Ds.msg_qnum;
            return -ENOTEMPTY;
        }
        if ((Rc = RemoveEmpty(Id, Ds, C)) != 0 && !Gone(-Rc))
            return Rc;
        C->Replaced = true;
    }
    C->Contested = true;
    return -EAGAIN;
}

int QueueState(const struct stat &KeyFile, key_t *Key, struct msqid_ds *Ds)
{
    *Key = KeyOf(KeyFile);
    int Id = msgget(*Key, 0);
    if (Id < 0)
        return -errno;
    return msgctl(Id, IPC_STAT, Ds) == 0 ? 0 : -errno;
}
