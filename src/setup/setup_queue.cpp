// SPDX-License-Identifier: MIT
// Setting the queue (see setup.h). A queue root or the owner asked
// made is set in place. Any other is replaced without a fight over its key:
// a new key file is made in the work directory, where nobody else sees it,
// its queue made there with IPC_EXCL, and only then is the file renamed
// over the old one, so the key senders find is already the caller's queue.
// The old queue's writers are stopped, its records move over while the new
// key file is still hidden, and it is removed once that file is in place.
// The work directory keeps a link to the replaced key file and the old
// queue's count until then, so the next run finishes a stopped one with
// no record lost or doubled.
// Each step 0 or a negated errno.
#include "setup.h"

#include "CmdMSQ.h"
#include "msg_max.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#ifndef MSG_COPY
#define MSG_COPY 040000
#endif

namespace {

// Names in the work directory.
constexpr char NewName[] = "new";     // the key file being made
constexpr char SpentName[] = "spent"; // one whose key another process held
constexpr char OldName[] = "old";     // the key file replaced, its queue not yet emptied
constexpr char CountName[] = "count"; // the old queue's records once stopped

// Rounds of new key files whose key another process already holds.
constexpr int MaxRounds = 16;

// ftok's key, from the key file's state rather than from its path looked
// up once more: the same bits glibc and musl take.
key_t KeyOf(const struct stat &St)
{
    return static_cast<key_t>((static_cast<unsigned>(MSQ_PROJECT_ID & 0xff) << 24) |
                              ((static_cast<unsigned>(St.st_dev) & 0xffU) << 16) |
                              (static_cast<unsigned>(St.st_ino) & 0xffffU));
}

bool Gone(int Err)
{
    return Err == EIDRM || Err == EINVAL;
}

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

// Stops the writers of queue Id, whatever their privilege: room 0 takes no
// record, and mode 0 lets nobody but root in (the owner's bits where the
// caller is not root, who must still read it). *Was is its state before.
int Stop(int Id, struct msqid_ds *Was)
{
    if (msgctl(Id, IPC_STAT, Was) != 0)
        return -errno;
    struct msqid_ds Ds = *Was;
    Ds.msg_qbytes = 0;
    Ds.msg_perm.mode = geteuid() == 0 ? 0 : 0600;
    Ds.msg_perm.uid = geteuid();
    return msgctl(Id, IPC_SET, &Ds) == 0 ? 0 : -errno;
}

// Sends a record back to the stopped queue Id, at its end: its room is
// opened for that record alone.
void PutBack(int Id, const void *Rec, size_t Size)
{
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return;
    unsigned long Room = Ds.msg_qbytes;
    Ds.msg_qbytes = Ds.msg_cbytes + Size;
    if (msgctl(Id, IPC_SET, &Ds) != 0)
        return;
    (void)msgsnd(Id, Rec, Size, IPC_NOWAIT);
    Ds.msg_qbytes = Room;
    (void)msgctl(Id, IPC_SET, &Ds);
}

// The buffer for any record of From: no record is larger than the system
// takes, nor than all of From's together (msgmax may have been lowered
// since it was sent). The tool's only allocation, made once a move.
long *RecordBuffer(const struct msqid_ds &F, size_t *Size)
{
    *Size = MsgMax();
    if (F.msg_cbytes > *Size)
        *Size = F.msg_cbytes;
    return static_cast<long *>(malloc(sizeof(long) + *Size));
}

// Moves every record of From to the end of To, oldest first, whatever its
// size. Each is copied, sent, and only then taken from From: a run
// stopped between the send and the taking leaves it in both, which the
// count kept in the work directory tells apart (see Settle). A kernel
// without MSG_COPY has the record taken first, and one refused by To goes
// back to the end of From. *Sent false says it was To that failed.
int Move(int From, int To, unsigned long *Moved, bool *Sent = nullptr)
{
    struct msqid_ds F;
    struct msqid_ds T;
    if (msgctl(From, IPC_STAT, &F) != 0 || msgctl(To, IPC_STAT, &T) != 0)
        return -errno;
    // Room for all of them; without the privilege to exceed msgmnb they
    // move while they fit.
    (void)Grow(To, T.msg_cbytes + F.msg_cbytes);
    size_t Size = 0;
    long *Rec = RecordBuffer(F, &Size);
    if (Rec == nullptr)
        return -ENOMEM;
    bool Copy = true; // while the kernel copies
    int Rc = 0;
    for (;;) {
        // A copy refused for a record above today's msgmax: that one taken.
        bool Took = !Copy;
        ssize_t N = Copy ? msgrcv(From, Rec, Size, 0, IPC_NOWAIT | MSG_COPY) : -1;
        if (Copy && N < 0 && (errno == ENOSYS || errno == EINVAL)) {
            Copy = errno != ENOSYS;
            Took = true;
        }
        if (Took)
            N = msgrcv(From, Rec, Size, 0, IPC_NOWAIT);
        if (N < 0) {
            Rc = errno == ENOMSG ? 0 : -errno;
            break;
        }
        if (msgsnd(To, Rec, static_cast<size_t>(N), IPC_NOWAIT) != 0) {
            Rc = -errno;
            if (Sent != nullptr)
                *Sent = false;
            if (Took)
                PutBack(From, Rec, static_cast<size_t>(N));
            break;
        }
        ++*Moved;
        if (!Took && msgrcv(From, Rec, Size, 0, IPC_NOWAIT | MSG_NOERROR) < 0) {
            Rc = -errno;
            break;
        }
    }
    free(Rec);
    return Rc;
}

// Gives queue Id the permissions Want, room for at least Bytes.
int SetPerm(int Id, const QueuePerm &Want, unsigned long Bytes, QueueChange *C)
{
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -errno;
    if (Ds.msg_qbytes < Bytes)
        Ds.msg_qbytes = Bytes;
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

// The queue whose key is that of file Name in Dir, and its state: its id,
// or -1 when there is none (or no such file).
int QueueOfFile(int Dir, const char *Name, struct stat *St, struct msqid_ds *Ds)
{
    if (fstatat(Dir, Name, St, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    int Id = msgget(KeyOf(*St), 0);
    return Id >= 0 && msgctl(Id, IPC_STAT, Ds) == 0 ? Id : -1;
}

// A key file a stopped run made but never put in place, and its queue,
// which nobody could name and which so holds nothing: both go.
void DropUnused(int Work, const char *Name)
{
    struct stat St;
    struct msqid_ds Ds;
    int Id = QueueOfFile(Work, Name, &St, &Ds);
    if (Id >= 0 && Ds.msg_perm.cuid == geteuid() && Ds.msg_qnum == 0)
        (void)msgctl(Id, IPC_RMID, nullptr);
    (void)unlinkat(Work, Name, 0);
}

// Keeps the number of records the stopped old queue holds, before any
// moves: from then on nobody but this tool changes it (see Settle).
int WriteCount(int Work, int Old)
{
    struct msqid_ds Ds;
    if (msgctl(Old, IPC_STAT, &Ds) != 0)
        return -errno;
    char Text[32];
    int Len = snprintf(Text, sizeof Text, "%lu\n", static_cast<unsigned long>(Ds.msg_qnum));
    int Fd = openat(Work, CountName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0)
        return -errno;
    int Rc = write(Fd, Text, static_cast<size_t>(Len)) == Len ? 0 : -EIO;
    (void)close(Fd);
    return Rc;
}

// The count a run kept; false when it kept none (or was stopped while
// writing it), and so moved nothing.
bool ReadCount(int Work, unsigned long *Count)
{
    int Fd = openat(Work, CountName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return false;
    char Text[32];
    ssize_t N = read(Fd, Text, sizeof Text - 1);
    (void)close(Fd);
    if (N < 2 || Text[N - 1] != '\n')
        return false;
    Text[N] = '\0';
    char *End = nullptr;
    *Count = strtoul(Text, &End, 10);
    return *End == '\n';
}

// A run stopped in the middle of a record's move: the new queue, which
// nobody else can reach before its key file is in place, holds exactly the
// records sent, and the old one the count less those taken. One more sent
// than taken is the head of the old queue already sent: it is taken now.
// One fewer is a record taken but never sent, which only a kernel without
// MSG_COPY risks: it is said.
void Settle(int From, int To, unsigned long Count, QueueChange *C)
{
    struct msqid_ds F;
    struct msqid_ds T;
    if (msgctl(From, IPC_STAT, &F) != 0 || msgctl(To, IPC_STAT, &T) != 0 || F.msg_qnum > Count)
        return;
    unsigned long Taken = Count - F.msg_qnum;
    if (T.msg_qnum == Taken + 1) {
        long Head[2]; // its type, and as much of its text as fits: it is dropped
        (void)msgrcv(From, Head, sizeof Head - sizeof Head[0], 0, IPC_NOWAIT | MSG_NOERROR);
    } else if (T.msg_qnum + 1 == Taken) {
        C->Lost = 1;
    }
}

// The rest of a replacement, whether this run began it or a stopped one
// did: the records of Old (-1: none) move into New, whose key file New
// names in the work directory; New is given the permissions asked (root's
// before anyone can post; another caller's last, as it may need the
// owner's bits until then); its key file goes in place; Old is removed.
int Finish(const KeyDirAt &At, int Work, int Old, int New, const struct stat &NewSt, const QueuePerm &Want,
           unsigned long Bytes, unsigned long *Moved, QueueChange *C)
{
    int Rc = 0;
    if (Old >= 0) {
        bool Sent = true;
        Rc = Move(Old, New, Moved, &Sent);
        // The old one removed meanwhile (only its creator may): whatever it
        // held went with it, and the lock is put in place all the same.
        if (Rc != 0 && !(Sent && Gone(-Rc))) {
            C->Left = true;
            return Rc;
        }
    }
    bool Root = geteuid() == 0;
    if (Root && (Rc = SetPerm(New, Want, Bytes, C)) != 0)
        return Rc;
    if (renameat(Work, NewName, At.Fd, At.Name) != 0)
        return -errno;
    C->Key = KeyOf(NewSt);
    // Its key file out of the way of senders first, so that none makes a
    // queue open to everyone at its key.
    if (Old >= 0 && msgctl(Old, IPC_RMID, nullptr) != 0 && !Gone(errno))
        return -errno;
    (void)unlinkat(Work, CountName, 0);
    if (unlinkat(Work, OldName, 0) != 0 && errno != ENOENT)
        return -errno;
    return Root ? 0 : SetPerm(New, Want, Bytes, C);
}

// Finishes what a stopped run left in the work directory. Its link to the
// key file it replaces names the queue it was emptying. While that file is
// still in place, the new queue is out of everyone's reach: a run that
// kept its count goes on moving; one that did not had moved nothing, and
// this run starts over. Once the file was replaced, every record had
// moved: the old queue goes, with any record its creator sent since.
int Resume(const KeyDirAt &At, int Work, QueueChange *C)
{
    DropUnused(Work, SpentName);
    struct stat Old;
    struct stat Live;
    struct stat New;
    struct msqid_ds OldDs;
    struct msqid_ds LiveDs;
    struct msqid_ds NewDs;
    if (fstatat(Work, OldName, &Old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return -errno;
        DropUnused(Work, NewName);
        return unlinkat(Work, CountName, 0) == 0 || errno == ENOENT ? 0 : -errno;
    }
    int From = QueueOfFile(Work, OldName, &Old, &OldDs);
    bool Swapped = fstatat(At.Fd, At.Name, &Live, AT_SYMLINK_NOFOLLOW) != 0 || Live.st_dev != Old.st_dev ||
                   Live.st_ino != Old.st_ino;
    if (!Swapped) {
        unsigned long Count = 0;
        int To = QueueOfFile(Work, NewName, &New, &NewDs);
        if (To >= 0 && NewDs.msg_perm.cuid == geteuid() && ReadCount(Work, &Count)) {
            C->Resumed = true;
            C->ResumedKey = KeyOf(Old);
            if (From >= 0)
                Settle(From, To, Count, C);
            return Finish(At, Work, From, To, New, C->New, 0, &C->Recovered, C);
        }
        // Its new queue removed (only root may) took what had moved.
        if (To < 0 && fstatat(Work, CountName, &New, AT_SYMLINK_NOFOLLOW) == 0)
            C->Lost = 2;
        DropUnused(Work, NewName);
        (void)unlinkat(Work, CountName, 0);
        return unlinkat(Work, OldName, 0) == 0 ? 0 : -errno;
    }
    if (From >= 0) {
        C->Resumed = true;
        C->ResumedKey = KeyOf(Old);
        int To = QueueOfFile(At.Fd, At.Name, &Live, &LiveDs);
        // The live queue gone meanwhile (only root may remove it): made
        // again at the key file that run put in place, which is the
        // caller's; the permissions asked follow below.
        if (To < 0 && fstatat(At.Fd, At.Name, &Live, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(Live.st_mode) &&
            Live.st_uid == geteuid() &&
            (To = msgget(KeyOf(Live), IPC_CREAT | IPC_EXCL | 0600)) >= 0 && msgctl(To, IPC_STAT, &LiveDs) != 0)
            To = -1;
        if (To < 0 || LiveDs.msg_perm.cuid != geteuid()) {
            C->Why = Trouble::ResumeHasNoQueue;
            C->Spare = From;
            return -ENOENT;
        }
        bool Sent = true;
        int Rc = Move(From, To, &C->Recovered, &Sent);
        if (Rc != 0 && (!Sent || !Gone(-Rc))) {
            C->Spare = From;
            return Rc;
        }
        if (msgctl(From, IPC_RMID, nullptr) != 0 && !Gone(errno))
            return -errno;
    }
    (void)unlinkat(Work, CountName, 0);
    return unlinkat(Work, OldName, 0) == 0 ? 0 : -errno;
}

// Makes a new key file in the work directory and its queue with IPC_EXCL:
// the queue's id, *St the file's state. Another process that holds the key
// (nobody can see the file, but anyone may guess) costs a round: that file
// is kept aside meanwhile, so the next one is another inode.
int MakeNew(int Work, struct stat *St, QueueChange *C)
{
    for (int Round = 0; Round < MaxRounds; ++Round) {
        int Fd = openat(Work, NewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (Fd < 0)
            return -errno;
        int Rc = fchmod(Fd, 0600) == 0 && fstat(Fd, St) == 0 ? 0 : -errno;
        (void)close(Fd);
        if (Rc != 0)
            return Rc;
        // Open to the caller alone until it is given the permissions asked.
        int Id = msgget(KeyOf(*St), IPC_CREAT | IPC_EXCL | 0600);
        if (Id >= 0 || errno != EEXIST)
            return Id >= 0 ? Id : -errno;
        if (renameat(Work, NewName, Work, SpentName) != 0)
            return -errno;
    }
    C->Why = Trouble::KeysTaken;
    return -EEXIST;
}

// Puts a new key file and queue in place of the key file At names (none
// when OldId is -1), with the records of the old queue OldId, and removes
// that queue. The work directory links the old key file once its queue is
// stopped, and keeps that queue's count from before any record
// moves: what the next run needs to finish this one exactly.
int Swap(const KeyDirAt &At, int Work, int OldId, const QueuePerm &Want, QueueChange *C)
{
    if (Work < 0) {
        C->Why = Trouble::NoWorkDir;
        return -EACCES;
    }
    struct stat St {};
    int New = MakeNew(Work, &St, C);
    (void)unlinkat(Work, SpentName, 0);
    if (New < 0) {
        (void)unlinkat(Work, NewName, 0);
        return New;
    }
    struct msqid_ds Was {};
    Was.msg_qbytes = 0;
    int Rc = 0;
    bool Stopped = false;
    bool Linked = false;
    if (OldId >= 0) {
        // A run stopped before the link leaves the old queue stopped where
        // senders find it: the next replaces it all the same.
        Rc = Stop(OldId, &Was);
        Stopped = Rc == 0;
        if (Rc == -EPERM)
            C->Why = Trouble::NotStoppable;
        if (Rc == 0) {
            Linked = linkat(At.Fd, At.Name, Work, OldName, 0) == 0;
            Rc = Linked ? 0 : -errno;
        }
        if (Rc == 0)
            Rc = WriteCount(Work, OldId);
    }
    if (Rc != 0) {
        // Nothing of this run's stays behind.
        if (Stopped)
            (void)msgctl(OldId, IPC_SET, &Was); // its writers back as they were
        (void)unlinkat(Work, CountName, 0);
        if (Linked)
            (void)unlinkat(Work, OldName, 0);
        (void)unlinkat(Work, NewName, 0);
        (void)msgctl(New, IPC_RMID, nullptr);
        return Rc;
    }
    C->Key = KeyOf(St);
    return Finish(At, Work, OldId, New, St, Want, Was.msg_qbytes, &C->Moved, C);
}

} // namespace

int SetQueue(const KeyDirAt &At, int Work, const QueuePerm &Want, QueueChange *C)
{
    C->New = Want;
    int Rc = Work >= 0 ? Resume(At, Work, C) : 0;
    if (Rc != 0)
        return Rc;
    // A queue removed between finding it and reading its state is looked
    // for again, a few times.
    for (int Round = 0; Round < MaxRounds; ++Round) {
        struct stat St;
        if (fstatat(At.Fd, At.Name, &St, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return -errno;
            C->KeyMade = C->Made = true;
            C->Old = {0600, geteuid(), getegid()};
            return Swap(At, Work, -1, Want, C);
        }
        if (!S_ISREG(St.st_mode)) {
            C->Why = Trouble::NotRegular;
            return -EINVAL;
        }
        C->Key = KeyOf(St);
        // Only the caller can replace this key file: a queue made here
        // with IPC_EXCL is the caller's, from the start.
        int Id = msgget(C->Key, IPC_CREAT | IPC_EXCL | 0600);
        if (Id >= 0) {
            C->Made = true;
            C->Old = {0600, geteuid(), getegid()};
            return SetPerm(Id, Want, 0, C);
        }
        if (errno != EEXIST)
            return -errno;
        struct msqid_ds Ds;
        if ((Id = msgget(C->Key, 0)) < 0 || msgctl(Id, IPC_STAT, &Ds) != 0) {
            if (errno == ENOENT || Gone(errno))
                continue;
            return -errno;
        }
        C->Old = {static_cast<mode_t>(Ds.msg_perm.mode & 0777), Ds.msg_perm.uid, Ds.msg_perm.gid};
        // Linux lets a queue's creator change and remove it whatever its
        // owner and mode: replacing helps only where that is another user.
        uid_t Creator = Ds.msg_perm.cuid;
        if (Creator != 0 && Creator != Want.Uid && Creator != geteuid()) {
            C->Replaced = true;
            C->Creator = Creator;
            C->Owner = Ds.msg_perm.uid;
            return Swap(At, Work, Id, Want, C);
        }
        return SamePerm(C->Old, Want) ? 0 : SetPerm(Id, Want, 0, C);
    }
    C->Why = Trouble::KeepsVanishing;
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
