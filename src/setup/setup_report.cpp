// SPDX-License-Identifier: MIT
// Every line gsm_MSQ_setup prints (see setup.h): what it made or changed on
// standard output, --check's findings, and on standard error why it failed
// or refused. Paths are shown escaped, as records are.
#include "setup.h"

#include "tool_words.h"

#include <cerrno>
#include <cstdio>

namespace {

unsigned U(unsigned long V)
{
    return static_cast<unsigned>(V);
}

// Whether Why lets another user replace what lies below the directory,
// rather than keep senders from the key file.
bool Changes(DirFault Why)
{
    return Why == DirFault::Others || Why == DirFault::Group || Why == DirFault::Owner;
}

// The start of an error line about the queue of KeyFile.
void SayQueue(const char *KeyFile, const QueueChange &C)
{
    Say(stderr, "%s: %P: queue with key 0x%08x", Name, KeyFile, U(static_cast<unsigned>(C.Key)));
}

} // namespace

void ShowMade(const char *What, const char *Path, mode_t Mode)
{
    Say(stdout, "%s %P: made, mode %04o\n", What, Path, U(Mode));
}

void ShowQueue(const QueueChange &C, bool RoomAsked)
{
    const QueuePerm &New = C.New;
    const QueuePerm &Old = C.Old;
    Say(stdout, "queue 0x%08x:", U(static_cast<unsigned>(C.Key)));
    if (C.Made) {
        Say(stdout, " %s, mode %04o, owner %u, group %u", C.Replaced ? "made anew" : "made", U(New.Mode),
            U(New.Uid), U(New.Gid));
        if (RoomAsked)
            Say(stdout, ", room %lu bytes", C.NewRoom);
        if (C.Replaced)
            Say(stdout, ": uid %u made the old one, which was empty, and could have undone any lock", U(C.Creator));
        putchar('\n');
        return;
    }
    const char *Sep = " ";
    if (Old.Mode != New.Mode) {
        Say(stdout, "%smode %04o -> %04o", Sep, U(Old.Mode), U(New.Mode));
        Sep = ", ";
    }
    if (Old.Uid != New.Uid) {
        Say(stdout, "%sowner %u -> %u", Sep, U(Old.Uid), U(New.Uid));
        Sep = ", ";
    }
    if (Old.Gid != New.Gid) {
        Say(stdout, "%sgroup %u -> %u", Sep, U(Old.Gid), U(New.Gid));
        Sep = ", ";
    }
    if (C.OldRoom != C.NewRoom)
        Say(stdout, "%sroom %lu -> %lu bytes", Sep, C.OldRoom, C.NewRoom);
    putchar('\n');
}

int SayFailed(const char *Path, const char *What, int Err)
{
    Say(stderr, "%s: %P: %s: %s\n", Name, Path, What, Reason(-Err));
    return 1;
}

int SaySetFailed(const char *KeyFile, const QueueChange &C, int Err)
{
    const unsigned long N = C.Waiting;
    if (C.Fault == SetFault::NotRegular) {
        Say(stderr, "%s: %P: key file: not a regular file, so it is not used\n", Name, KeyFile);
        return 1;
    }
    if (C.Key == -1)
        return SayFailed(KeyFile, "key file", Err);
    SayQueue(KeyFile, C);
    switch (C.Fault) {
    case SetFault::Filled:
    case SetFault::LeftStopped:
        Say(stderr, " (id %d): made by uid %u, who could undo any lock, and %lu record%s wait%s there, of unknown origin, ",
            C.Id, U(C.Creator), N, N == 1 ? "" : "s", N == 1 ? "s" : "");
        if (C.Fault == SetFault::LeftStopped)
            Say(stderr, "and it could not be put back as it was (%s), so it is left stopped: nobody can post; ",
                Reason(-Err));
        else
            Say(stderr, "so nothing is changed; ");
        Say(stderr, "take %s out with 'gsm_MSQ_peek -d > FILE' or remove the queue with 'ipcrm -q %d', then run "
                    "again; or reboot\n",
            N == 1 ? "it" : "them", C.Id);
        break;
    case SetFault::Contested:
        if (C.Creator != NoUid)
            Say(stderr, ": uid %u keeps making the queue at the key, so it is not locked\n", U(C.Creator));
        else
            Say(stderr, ": another process keeps making and removing the queue at the key, so it is not locked\n");
        break;
    case SetFault::OverLimit:
        Say(stderr, ": its room, %lu bytes, is above the system's limit msgmnb (%lu), and only a process with "
                    "CAP_SYS_RESOURCE may set a queue whose room exceeds it\n",
            C.NewRoom, C.Limit);
        break;
    default:
        if (Err == -ENOSPC)
            Say(stderr, ": the system's table of queues is full (msgmni), so none can be made\n");
        else if (Err == -EACCES || Err == -EPERM)
            Say(stderr, ": not the caller's to open or change\n");
        else
            Say(stderr, ": %s\n", Reason(-Err));
    }
    return 1;
}

int SayRefused(const DirSeen &D, DirFault Why)
{
    Say(stderr, "%s: ", Name);
    PutDir(stderr, D);
    fputs(": ", stderr);
    PutDirFault(stderr, D, Why);
    fputs(Changes(Why) ? ": another user could swap what lies below it, so nothing is made or changed there\n"
                       : ": senders of some users could not reach the key file, so nothing is made or changed "
                         "there\n",
          stderr);
    return 1;
}

int SaySwapped(const char *Path)
{
    Say(stderr, "%s: %P: directory: replaced meanwhile by something not a directory, so nothing is made there\n",
        Name, Path);
    return 1;
}

int SayUsage(const UsageError &E)
{
    PutUsageError(stderr, Name, E, LongOptions);
    return 2;
}

void ShowDirFound(const DirSeen &D, DirFault Why)
{
    PutDir(stdout, D);
    fputs(": ", stdout);
    PutDirFault(stdout, D, Why);
    fputs(Changes(Why) ? ": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n"
                       : ": senders of some users may not reach the key file, so their commands are dropped\n",
          stdout);
}

void ShowKeyDirMissing(const char *KeyFile, const DirAt &At)
{
    Say(stdout, "queue for %P: missing, and so is the directory %P%s%P: gsm_MSQ makes neither and drops every "
                "command until the directory exists; then the first gsm_MSQ makes the queue open to everyone "
                "(mode 0666)\n",
        KeyFile, At.Path, At.Path[1] != '\0' ? "/" : "", At.DirName);
}

void ShowKeyFileUnseen(const char *KeyFile)
{
    Say(stdout, "key file %P: the caller may not see it, so it and its queue are not checked\n", KeyFile);
}

void ShowKeyFileKind(const char *KeyFile, mode_t Mode)
{
    const char *Kind = S_ISLNK(Mode) ? "a symbolic link" : S_ISDIR(Mode) ? "a directory" : "a special file";
    Say(stdout, "key file %P: not a regular file (%s)\n", KeyFile, Kind);
}

void ShowQueueUnseen(key_t Key)
{
    Say(stdout, "queue 0x%08x: the caller may not read its state, so who may post there is not checked\n",
        U(static_cast<unsigned>(Key)));
}

void ShowQueueMissing(const char *KeyFile, key_t Key)
{
    if (Key == -1)
        Say(stdout, "queue for %P: missing, and so is the key file: ", KeyFile);
    else
        Say(stdout, "queue 0x%08x: missing: ", U(static_cast<unsigned>(Key)));
    Say(stdout, "the first gsm_MSQ will make it open to everyone (mode 0666)\n");
}

void ShowQueueFound(key_t Key, const struct msqid_ds &Ds, unsigned long Asked, Finding F)
{
    const unsigned Mode = U(Ds.msg_perm.mode & 0777);
    const unsigned long Room = Ds.msg_qbytes;
    Say(stdout, "queue 0x%08x: ", U(static_cast<unsigned>(Key)));
    const bool Owner = F == Finding::OwnerBits;
    switch (F) {
    case Finding::OthersWrite:
        Say(stdout, "writable by others (mode %04o): any local process can post commands\n", Mode);
        break;
    case Finding::OthersRead:
        Say(stdout, "readable by others (mode %04o): any local process can take commands before the consumer sees "
                    "them\n",
            Mode);
        break;
    case Finding::OthersOther:
        Say(stdout, "others have rights (mode %04o): only the owner and the group should\n", Mode);
        break;
    case Finding::Stopped:
        Say(stdout, "stopped (room 0 bytes): nobody can post; gsm_MSQ_setup gives it its room back, or makes it "
                    "anew when another user made it and it is empty\n");
        break;
    case Finding::OwnerBits:
    case Finding::GroupBits: {
        static const char *const Tails[] = {
            "", "may write but not read (mode %04o): gsm_MSQ asks for both, so those senders' commands are dropped\n",
            "may read but not write (mode %04o): it can take commands, and its own are dropped\n",
            "may execute (mode %04o): a queue knows only read and write\n"};
        Say(stdout, Owner ? "the owner " : "the group ");
        Say(stdout, Tails[static_cast<int>(JudgeClass(Mode >> (Owner ? 6 : 3)))], Mode);
        break;
    }
    case Finding::Nobody:
        Say(stdout, "neither the owner nor the group may read and write (mode %04o): every command is dropped\n",
            Mode);
        break;
    case Finding::SmallRoom:
        Say(stdout, "room %lu bytes, less than one record (512 bytes): every post is dropped\n", Room);
        break;
    case Finding::BelowAsked:
        Say(stdout, "room %lu bytes, less than the %lu records asked (%lu bytes): posts are dropped once %lu wait\n",
            Room, Asked / RecordBytes, Asked, Room / RecordBytes);
        break;
    case Finding::Creator:
        Say(stdout, "made by uid %u, who may change or remove it whatever its owner and mode say: gsm_MSQ_setup "
                    "replaces it when empty, and refuses it while records wait\n",
            U(Ds.msg_perm.cuid));
        break;
    case Finding::OwnedBy:
        Say(stdout, "owned by uid %u, who may open it to everyone whatever its mode says\n", U(Ds.msg_perm.uid));
        break;
    }
}
