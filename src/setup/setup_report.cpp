// SPDX-License-Identifier: MIT
// Every line gsm_MSQ_setup prints (see setup.h): what it made or changed on
// standard output, --check's findings, and on standard error why it failed
// or refused. Paths are shown escaped, as records are.
#include "setup.h"

#include <cerrno>
#include <cstdio>

namespace {

// A line Tell says: an error (on standard error, after "PROG: ") or not,
// and its words and the arguments they take.
struct Words {
    // Decides three things in Tell: the stream, whether the program's name comes first, and the
    // value returned.
    bool Error;
    // The arguments given to Tell must match these conversions in number, order and type, as they
    // pass through a va_list. The comment beside an entry gives their order.
    const char *Fmt;
};
// Tell uses Line's integer value as the index here, so an entry added, removed or moved must
// change in the enum too. Otherwise a call picks another line's format and reads its arguments as
// the wrong types.
const Words Lines[] = { // as Line lists them
    {false, "%s %P: made, mode %04o\n"}, // what, path, mode
    {true, "%P: directory: replaced meanwhile by something not a directory, so nothing is made there\n"},
    // key file, the directory's parent, "/" unless that is "/", the directory
    {false, "queue for %P: missing, and so is the directory %P%s%P: gsm_MSQ makes neither and drops every "
            "command until the directory exists; then the first gsm_MSQ makes the queue open to everyone "
            "(mode 0666)\n"},
    {false, "key file %P: the caller may not see it, so it and its queue are not checked\n"},
    {false, "key file %P: not a regular file (%s)\n"}, // key file, what it is
    {false, "queue 0x%08x: the caller may not read its state, so who may post there is not checked\n"}, // key
    {false, "queue 0x%08x: missing: the first gsm_MSQ will make it open to everyone (mode 0666)\n"},   // key
    {false, "queue for %P: missing, and so is the key file: the first gsm_MSQ will make it open to everyone "
            "(mode 0666)\n"}, // key file
};

} // namespace

// Returns 1 for an error line and 0 for any other, so a caller can use the result as its exit
// status.
int Tell(Line L, ...) // NOLINT(cert-dcl50-cpp)
{
    const Words &W = Lines[static_cast<int>(L)];
    FILE *F = W.Error ? stderr : stdout;
    if (W.Error)
        Say(F, "%s: ", Name);
    va_list Ap;
    va_start(Ap, L);
    VSay(F, W.Fmt, Ap);
    va_end(Ap);
    return W.Error ? 1 : 0;
}

// A queue made in this run gets one full line and an existing one only its differences. RoomAsked
// matters just for the first kind, since a changed room is listed among the differences anyway.
void ShowQueue(const QueueChange &C, bool RoomAsked)
{
    const QueuePerm &New = C.New;
    const QueuePerm &Old = C.Old;
    // Must come before the comparison below: for a queue made anew, Old still describes the one
    // that was removed, and for a first one SetQueue never filled it in.
    if (C.Made) {
        Say(stdout, "queue 0x%08x: %s, mode %04o, owner %u, group %u", static_cast<unsigned>(C.Key),
            C.Replaced ? "made anew" : "made", New.Mode, New.Uid, New.Gid);
        if (RoomAsked)
            Say(stdout, ", room %lu bytes", C.NewRoom);
        // Creator was stored by SetQueue in the round that found the other user's queue, and it
        // outlasts the removal.
        if (C.Replaced)
            Say(stdout, ": uid %u made the old one, which was empty, and could have undone any lock", C.Creator);
        putchar('\n');
        return;
    }
    // Only what changed, each old -> new.
    const struct {
        const char *Fmt;
        // One wide type for modes, ids and sizes lets a single loop print every row, which is why
        // the formats say %lo and %lu.
        unsigned long Old, New;
    } Changes[] = {
        {"%smode %04lo -> %04lo", Old.Mode, New.Mode},
        {"%sowner %lu -> %lu", Old.Uid, New.Uid},
        {"%sgroup %lu -> %lu", Old.Gid, New.Gid},
        {"%sroom %lu -> %lu bytes", C.OldRoom, C.NewRoom},
    };
    // Picks the separator and tells whether anything was printed. With the mode going from 0666 to
    // 0660 and the group from 0 to 100, the line reads "queue 0x...: mode 0666 -> 0660, group 0 ->
    // 100".
    bool First = true;
    for (const auto &Ch : Changes)
        if (Ch.Old != Ch.New) {
            if (First)
                Say(stdout, "queue 0x%08x:", static_cast<unsigned>(C.Key));
            Say(stdout, Ch.Fmt, First ? " " : ", ", Ch.Old, Ch.New);
            First = false;
        }
    // A queue that already had everything asked prints nothing at all, not even an empty line.
    if (!First)
        putchar('\n');
}

// Err is a negated errno, as the setup steps return it, so it is negated again for Reason.
int SayFailed(const char *Path, const char *What, int Err)
{
    Say(stderr, "%s: %P: %s: %s\n", Name, Path, What, Reason(-Err));
    return 1;
}

int SaySetFailed(const char *KeyFile, const QueueChange &C, int Err)
{
    // SetQueue stores the key only once it has the key file, so a key of -1 is read as a failure
    // before that. There -EINVAL is MakeKeyFile's answer for something not a regular file.
    if (C.Key == -1 && Err == -EINVAL) {
        Say(stderr, "%s: %P: key file: not a regular file, so it is not used\n", Name, KeyFile);
        return 1;
    }
    if (C.Key == -1)
        return SayFailed(KeyFile, "key file", Err);
    Say(stderr, "%s: %P: queue with key 0x%08x", Name, KeyFile, static_cast<unsigned>(C.Key));
    // Not zero only when another user's queue held records, seen at first or after the stop. This
    // is tested before the error codes, because Err may then be whatever kept the queue from being
    // restored.
    const unsigned long N = C.Waiting;
    if (N != 0) {
        Say(stderr, " (id %d): made by uid %u, who could undo any lock, and %lu record%s wait%s there, of unknown origin, ",
            C.Id, C.Creator, N, N == 1 ? "" : "s", N == 1 ? "s" : "");
        // -ENOTEMPTY means the queue was never touched or was put back. Any other error comes from
        // the msgctl that should have restored it.
        if (Err != -ENOTEMPTY)
            Say(stderr, "and it could not be put back as it was (%s), so it is left stopped: nobody can post; ",
                Reason(-Err));
        else
            Say(stderr, "so nothing is changed; ");
        Say(stderr, "take %s out with 'gsm_MSQ_peek -d > FILE' or remove the queue with 'ipcrm -q %d', then run "
                    "again; or reboot\n",
            N == 1 ? "it" : "them", C.Id);
    } else if (Err == -EAGAIN && C.Creator != 0) {
        // All rounds were used up, and at least one met a queue of an untrusted user. Root is
        // always trusted, so a Creator of 0 can stand for "none met".
        Say(stderr, ": uid %u keeps making the queue at the key, so it is not locked\n", C.Creator);
    } else if (Err == -EAGAIN) {
        Say(stderr, ": another process keeps making and removing the queue at the key, so it is not locked\n");
    } else if (Err == -EPERM && C.Limit != 0) {
        // SetPerm sets Limit only when the room explains the EPERM, so this case has to precede
        // the general one for EPERM below.
        Say(stderr, ": its room, %lu bytes, is above the system's limit msgmnb (%lu), and only a process with "
                    "CAP_SYS_RESOURCE may set a queue whose room exceeds it\n",
            C.NewRoom, C.Limit);
    } else if (Err == -ENOSPC) {
        Say(stderr, ": the system's table of queues is full (msgmni), so none can be made\n");
    } else if (Err == -EACCES || Err == -EPERM) {
        Say(stderr, ": not the caller's to open or change\n");
    } else {
        Say(stderr, ": %s\n", Reason(-Err));
    }
    return 1;
}

// Serves both a run that refuses, on standard error with 1 returned, and a check's finding, on
// standard output with 0.
int SayDir(const DirSeen &D, DirFault Why, bool Refused)
{
    // Whether Why lets another user replace what lies below the directory,
    // rather than keep senders from the key file; refused or found.
    static const char *const Tails[2][2] = {
        {": senders of some users may not reach the key file, so their commands are dropped\n",
         ": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n"},
        {": senders of some users could not reach the key file, so nothing is made or changed there\n",
         ": another user could swap what lies below it, so nothing is made or changed there\n"},
    };
    // Picks the column of Tails, while Refused picks the row. A fault not named here counts as one
    // that keeps senders out.
    const bool Changes = Why == DirFault::Others || Why == DirFault::Group || Why == DirFault::Owner;
    FILE *F = Refused ? stderr : stdout;
    if (Refused)
        Say(F, "%s: ", Name);
    PutDir(F, D);
    Say(F, ": ");
    PutDirFault(F, D, Why);
    Say(F, Tails[Refused ? 1 : 0][Changes ? 1 : 0]);
    return Refused ? 1 : 0;
}

// Returns 2, the exit status the help text gives for a usage error.
int SayUsage(const UsageError &E)
{
    PutUsageError(stderr, Name, E, LongOptions);
    return 2;
}

// Prints each finding and returns how many there were, 0 meaning none. Asked is in bytes; at 0 it
// can never exceed the room, so that row stays silent.
int ShowQueueFindings(key_t Key, const struct msqid_ds &Ds, unsigned long Asked, uid_t Owner)
{
    const mode_t Mode = Ds.msg_perm.mode & 0777;
    const unsigned long Room = Ds.msg_qbytes;
    // What a class's bits break of the mode's rule, as ClassFault lists it.
    static const char *const Bits[] = {
        "", "may write but not read (mode %04lo): gsm_MSQ asks for both, so those senders' commands are dropped\n",
        "may read but not write (mode %04lo): it can take commands, and its own are dropped\n",
        "may execute (mode %04lo): a queue knows only read and write\n"};
    // JudgeClass looks at the low three bits only, so the shift is enough. Mode 0620 gives 6 for
    // the owner, which is no fault, and 2 for the group, which is write without read.
    const ClassFault OwnerBits = JudgeClass(Mode >> 6);
    const ClassFault GroupBits = JudgeClass(Mode >> 3);
    // Linux lets a queue's creator change and remove it whatever its owner
    // and mode, and its owner open it to everyone.
    const struct {
        // Rows are tested independently, so one queue can give several lines: mode 0666 is
        // reported as writable and as readable by others. The row for others' rights matches
        // execute alone, as the two before it cover the rest.
        bool Found;
        const char *Who, *Fmt;
        // Values for Fmt in order; those a row leaves out are zero. With 512-byte records, a room
        // of 1024 and 2048 bytes asked, the room row says 4 records were asked and posts are
        // dropped once 2 wait.
        unsigned long V[4];
    } Rows[] = { // in the order they are said
        {(Mode & S_IWOTH) != 0, "", "writable by others (mode %04lo): any local process can post commands\n", {Mode}},
        {(Mode & S_IROTH) != 0, "",
         "readable by others (mode %04lo): any local process can take commands before the consumer sees them\n",
         {Mode}},
        {(Mode & 07) == S_IXOTH, "", "others have rights (mode %04lo): only the owner and the group should\n", {Mode}},
        // A run killed once it stopped another user's queue leaves it so.
        {Room == 0, "",
         "stopped (room 0 bytes): nobody can post; gsm_MSQ_setup gives it its room back, or makes it anew when "
         "another user made it and it is empty\n",
         {}},
        {OwnerBits != ClassFault::None, "the owner ", Bits[static_cast<int>(OwnerBits)], {Mode}},
        {GroupBits != ClassFault::None, "the group ", Bits[static_cast<int>(GroupBits)], {Mode}},
        {(Mode & 0660) == 0, "",
         "neither the owner nor the group may read and write (mode %04lo): every command is dropped\n", {Mode}},
        {Room != 0 && Room < RecordBytes, "",
         "room %lu bytes, less than one record (512 bytes): every post is dropped\n", {Room}},
        {Room >= RecordBytes && Room < Asked, "",
         "room %lu bytes, less than the %lu records asked (%lu bytes): posts are dropped once %lu wait\n",
         {Room, Asked / RecordBytes, Asked, Room / RecordBytes}},
        {!Trusted(Ds.msg_perm.cuid, Owner), "",
         "made by uid %lu, who may change or remove it whatever its owner and mode say: gsm_MSQ_setup replaces it "
         "when empty, and refuses it while records wait\n",
         {Ds.msg_perm.cuid}},
        {!Trusted(Ds.msg_perm.uid, Owner), "",
         "owned by uid %lu, who may open it to everyone whatever its mode says\n", {Ds.msg_perm.uid}},
    };
    int N = 0;
    for (const auto &R : Rows)
        if (R.Found) {
            Say(stdout, "queue 0x%08x: %s", static_cast<unsigned>(Key), R.Who);
            // All four values are passed whatever the row, and a format uses only as many as it
            // has conversions.
            Say(stdout, R.Fmt, R.V[0], R.V[1], R.V[2], R.V[3]);
            ++N;
        }
    return N;
}
