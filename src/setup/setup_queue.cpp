// SPDX-License-Identifier: MIT
// The key file and the queue (see setup.h). No record ever moves between
// queues and no run leaves anything for the next: the key file stays as it
// is (its identity is the key), and the queue at that key is judged by who
// made it, since Linux lets a queue's creator change and remove it whatever
// its owner and mode say. Root's, the caller's or the owner's asked: set in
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

// The key file At names, made empty with its final mode in its one call
// (main clears the umask) when missing; one another process made between
// the look and the create is found, and judged, as one that was there.
// -EINVAL when it is not a regular file.
int MakeKeyFile(const DirAt &At, struct stat *St, bool *Made)
{
    *Made = false;
    if (fstatat(At.Fd, At.Name, St, AT_SYMLINK_NOFOLLOW) != 0) {
        int Fd = errno == ENOENT ? openat(At.Fd, At.Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                                 : -1;
        if (Fd >= 0) {
            int Rc = fstat(Fd, St) == 0 ? 0 : -errno;
            (void)close(Fd);
            *Made = Rc == 0;
            return Rc;
        }
        if (errno != EEXIST || fstatat(At.Fd, At.Name, St, AT_SYMLINK_NOFOLLOW) != 0)
            return -errno;
    }
    return S_ISREG(St->st_mode) ? 0 : -EINVAL;
}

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

// Gives queue Id, whose state is Ds, the permissions Want and the room
// asked, else its own, unless that holds not even one record (a stopped
// queue, one shrunk by hand); 0 at once when it has them all.
int SetPerm(int Id, struct msqid_ds Ds, const QueuePerm &Want, unsigned long Room, QueueChange *C)
{
    C->NewRoom = Room != 0 ? Room : Ds.msg_qbytes < RecordBytes ? NewRoom() : Ds.msg_qbytes;
    const QueuePerm &O = C->Old;
    if (!C->Made && O.Mode == Want.Mode && O.Uid == Want.Uid && O.Gid == Want.Gid && C->NewRoom == C->OldRoom)
        return 0;
    Ds.msg_qbytes = C->NewRoom;
    Ds.msg_perm.mode = static_cast<unsigned short>(Want.Mode);
    Ds.msg_perm.uid = Want.Uid;
    Ds.msg_perm.gid = Want.Gid;
    if (msgctl(Id, IPC_SET, &Ds) == 0)
        return 0;
    // Above msgmnb only a process with CAP_SYS_RESOURCE may set a room,
    // even one left unchanged.
    int Err = errno;
    if (Err == EPERM && Ds.msg_qbytes > NewRoom())
        C->Limit = NewRoom();
    return -Err;
}

// Removes another user's queue Id, whose state Was showed empty: stopped
// first (mode 0 and a room of 0 bytes: msgsnd checks the room for
// everyone, root too), seen empty, then removed. A record that came before
// the stop took effect: its writers back as they were, and refused
// (-ENOTEMPTY); a queue that cannot be put back so is left stopped, with
// the reason it could not.
int RemoveEmpty(int Id, const struct msqid_ds &Was, QueueChange *C)
{
    struct msqid_ds Ds = Was;
    Ds.msg_qbytes = 0;
    // A caller other than root keeps the owner's read, to see it empty.
    Ds.msg_perm.mode = geteuid() == 0 ? 0 : 0600;
    Ds.msg_perm.uid = geteuid();
    if (msgctl(Id, IPC_SET, &Ds) != 0 || msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    if (Ds.msg_qnum == 0)
        return msgctl(Id, IPC_RMID, nullptr) == 0 ? 0 : -errno;
    struct msqid_ds Back = Was;
    int Rc = msgctl(Id, IPC_SET, &Back) == 0 ? -ENOTEMPTY : -errno;
    // Removed meanwhile, records and all, by whoever may: judged again.
    if (!Gone(-Rc))
        C->Waiting = Ds.msg_qnum;
    return Rc;
}

} // namespace

bool Trusted(uid_t Uid, uid_t Owner)
{
    return Uid == 0 || Uid == geteuid() || Uid == Owner;
}

int SetQueue(const DirAt &At, const QueuePerm &Want, unsigned long Room, QueueChange *C)
{
    C->New = Want;
    struct stat St;
    int Rc = MakeKeyFile(At, &St, &C->KeyMade);
    if (Rc != 0)
        return Rc;
    C->Key = KeyOf(St);
    for (int Round = 0; Round < MaxRounds; ++Round) {
        // Mode 0 until it has the permissions asked: nobody posts into a
        // queue not yet locked.
        struct msqid_ds Ds {};
        int Id = msgget(C->Key, IPC_CREAT | IPC_EXCL);
        C->Made = Id >= 0;
        if (C->Made)
            return SetPerm(C->Id = Id, Ds, Want, Room, C);
        if (errno != EEXIST || (Id = msgget(C->Key, 0)) < 0 || msgctl(Id, IPC_STAT, &Ds) != 0) {
            if (Gone(errno))
                continue;
            return -errno;
        }
        C->Id = Id;
        C->Old = {static_cast<mode_t>(Ds.msg_perm.mode & 0777), Ds.msg_perm.uid, Ds.msg_perm.gid};
        C->OldRoom = C->NewRoom = Ds.msg_qbytes;
        if (Trusted(Ds.msg_perm.cuid, Want.Uid))
            return SetPerm(Id, Ds, Want, Room, C);
        C->Creator = Ds.msg_perm.cuid; // never root's, whom setup trusts
        C->Waiting = Ds.msg_qnum;
        Rc = Ds.msg_qnum != 0 ? -ENOTEMPTY : RemoveEmpty(Id, Ds, C);
        if (Rc != 0 && !Gone(-Rc))
            return Rc;
        C->Replaced = C->Replaced || Rc == 0;
    }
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
