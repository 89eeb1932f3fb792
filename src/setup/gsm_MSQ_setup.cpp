// SPDX-License-Identifier: MIT
/*
 * Locks the GSM command queue down before anyone posts: gsm_MSQ makes a
 * missing queue open to every local process (mode 0666), but uses an
 * existing one with the permissions it has. So this makes what is missing
 * (the key file's directory, the key file, the queue) and gives the queue
 * the mode, owner and group asked; an existing queue is set in place, its
 * identifier and records kept, unless another user made it. It works only
 * where no other user may change the way to the key file, since root would
 * otherwise make or change what that user chose. --check changes nothing
 * and reports what lets others post, for a device's health check.
 *
 * Exit status: 0 done (or nothing found), 1 an error, a refusal or
 * something found, 2 a usage error. Only this file decides what a user is
 * told, with the lines of setup_report.cpp; the steps return 0 or -errno.
 * Paths and arguments are shown as gsm_MSQ_peek shows records, so a name
 * cannot play tricks on the terminal. Links with the C driver: stdio and
 * libc only.
 */
#include "setup.h"
#include "gsm_cmd.h"
#include "tool_words.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#ifndef CMDMSQ_VERSION
#define CMDMSQ_VERSION "unknown"
#endif

namespace {

constexpr char Name[] = "gsm_MSQ_setup";

// "gsm_MSQ_setup: " Before Arg After, on stderr; Arg is shown escaped.
void Say(const char *Before, const char *Arg, const char *After)
{
    fprintf(stderr, "%s: %s", Name, Before);
    PutPath(stderr, Arg);
    fprintf(stderr, "%s\n", After);
}

// An error of a step: the path, what it is and the reason.
int Fail(const char *Path, const char *What, int Err)
{
    char Tail[256];
    (void)snprintf(Tail, sizeof Tail, ": %s: %s", What, Reason(-Err));
    Say("", Path, Tail);
    return 1;
}

int FailQueue(const char *KeyFile, key_t Key, int Err)
{
    if (Key == -1)
        return Fail(KeyFile, "key file", Err);
    char What[64];
    (void)snprintf(What, sizeof What, "queue with key 0x%08x", static_cast<unsigned>(Key));
    return Fail(KeyFile, What, Err);
}

// ---- making ----------------------------------------------------------

constexpr int Refused = 1; // a visit's answer: refused, already said

// A directory of the caller's that the queue's writers may not pass, to
// be given the search bit they lack once the whole way is judged.
struct Mend {
    int Fd;
    struct stat St;
    char Path[PATH_MAX];
    char Via[PATH_MAX];
};

struct MakeCtx {
    const QueuePerm *Want;
    uid_t Caller;
    int Mends;
    struct Mend Noted[8];
};

// A directory on the way: refused when another user may change it, or
// when the queue's writers cannot pass it and it is not the caller's to
// open up; noted, to be given the search they lack, when it is.
int MakeVisit(const DirSeen &D, void *P)
{
    MakeCtx &Ctx = *static_cast<MakeCtx *>(P);
    Changer Who = WhoMayChange(D, Ctx.Caller);
    Denial Why = D.Entry == nullptr ? WhoMayNotPass(D, *Ctx.Want) : Denial{};
    mode_t Bit = Why.Bit;
    bool Kept = Bit != 0 || Why.Tag != 0;
    if (Who != Changer::Nobody || (Kept && D.St.st_uid != Ctx.Caller)) {
        SayRefused(Name, D, Who, Why);
        return Refused;
    }
    if (!Kept)
        return 0;
    if (Ctx.Mends == static_cast<int>(sizeof Ctx.Noted / sizeof Ctx.Noted[0]))
        return -ELOOP;
    struct Mend &M = Ctx.Noted[Ctx.Mends];
    if ((M.Fd = fcntl(D.Fd, F_DUPFD_CLOEXEC, 0)) < 0)
        return -errno;
    ++Ctx.Mends;
    M.St = D.St;
    (void)snprintf(M.Path, sizeof M.Path, "%s", D.Path);
    (void)snprintf(M.Via, sizeof M.Via, "%s", D.Via);
    return 0;
}

// Forgets the noted directories, changing none.
void DropMends(MakeCtx *Ctx)
{
    for (int I = 0; I < Ctx->Mends; ++I)
        (void)close(Ctx->Noted[I].Fd);
    Ctx->Mends = 0;
}

// Lets the queue's writers through directory M, the caller's: the search
// bit of each class the mode keeps out, and search in each ACL entry that
// keeps one out, judged again after each change.
int LetThrough(const struct Mend &M, const QueuePerm &Want)
{
    DirSeen D{M.Path, M.Via, M.St, M.Fd};
    for (int Round = 0; Round < 16; ++Round) {
        if (fstat(M.Fd, &D.St) != 0)
            return -errno;
        Denial Why = WhoMayNotPass(D, Want);
        int Rc = 0;
        if (Why.Tag != 0) {
            if ((Rc = AddAclSearch(M.Fd, Why.Tag, Why.Id)) == 0)
                ShowAclSearchAdded(D, Why);
        } else if (Why.Bit != 0) {
            if ((Rc = AddSearch(D, Why.Bit)) == 0)
                ShowSearchAdded(D, Why.Bit);
        } else {
            return 0;
        }
        if (Rc != 0)
            return Rc;
    }
    return -ELOOP;
}

// Gives each noted directory the search its writers lack: 0, or the exit status after
// saying why not. Closes them all.
int ApplyMends(MakeCtx *Ctx)
{
    int Rc = 0;
    for (int I = 0; I < Ctx->Mends; ++I) {
        const struct Mend &M = Ctx->Noted[I];
        int Err = Rc == 0 ? LetThrough(M, *Ctx->Want) : 0;
        if (Err != 0 && Rc == 0)
            Rc = Fail(M.Path, "directory", Err);
        (void)close(M.Fd);
    }
    Ctx->Mends = 0;
    return Rc;
}

const char *KindOf(mode_t Mode)
{
    if (S_ISLNK(Mode))
        return "a symbolic link";
    if (S_ISDIR(Mode))
        return "a directory";
    return "a special file";
}

// The walk, and the key file's directory made when it is missing: 0 with
// At open there, or the exit status after saying why not. Nothing on the
// way is changed before the whole way is judged: the search bits noted
// in Ctx are given afterwards.
int ReachKeyDir(const Options &O, KeyDirAt *At, MakeCtx *Ctx)
{
    int Rc = WalkToKeyDir(O.KeyFile, MakeVisit, Ctx, At);
    if (Rc == 0 && At->Missing) {
        bool Made = false;
        Rc = MakeKeyDir(At, MakeVisit, Ctx, &Made);
        if (Made && Rc == 0)
            Line("directory ", At->Path, ": made, mode 0755\n");
        // Whoever may write its parent swapped it before it was opened:
        // nothing is done through what stands there now.
        if (Made && (Rc == -ENOTDIR || Rc == -ELOOP)) {
            Say("", At->Path, ": directory: replaced meanwhile by something not a directory, so nothing is made there");
            Rc = Refused;
        }
    }
    if (Rc != 0 && At->Fd >= 0)
        (void)close(At->Fd);
    if (Rc != 0)
        DropMends(Ctx);
    if (Rc == Refused)
        return 1;
    return Rc == 0 ? 0 : Fail(At->Path, "directory", Rc);
}

// The queue could not be set: what happened, and where records wait when
// some do.
int FailSet(const char *KeyFile, const QueueChange &C, int Err)
{
    char Tail[320];
    const unsigned Key = static_cast<unsigned>(C.Key);
    switch (C.Why) {
    case Trouble::NotRegular:
        (void)snprintf(Tail, sizeof Tail, ": key file: replaced meanwhile by something not a regular file");
        break;
    case Trouble::KeysTaken:
        (void)snprintf(Tail, sizeof Tail,
                       ": another process keeps making queues at the key of each new key file, so none was put "
                       "in place");
        break;
    case Trouble::KeepsVanishing:
        (void)snprintf(Tail, sizeof Tail, ": queue with key 0x%08x: the queue was removed each time it was found",
                       Key);
        break;
    case Trouble::NotStoppable:
        (void)snprintf(Tail, sizeof Tail,
                       ": queue with key 0x%08x: made by uid %u and owned by uid %u: only they or root may stop its "
                       "writers, so it is left as it was",
                       Key, static_cast<unsigned>(C.Creator), static_cast<unsigned>(C.Owner));
        break;
    case Trouble::NoWorkDir:
        if (C.KeyMade) {
            (void)snprintf(Tail, sizeof Tail, ": key file: missing, and its directory is not the caller's to write");
            break;
        }
        (void)snprintf(Tail, sizeof Tail,
                       ": queue with key 0x%08x: made by uid %u: it must be made anew, and the key file's "
                       "directory is not the caller's to write",
                       Key, static_cast<unsigned>(C.Creator));
        break;
    case Trouble::ResumeHasNoQueue:
        (void)snprintf(Tail, sizeof Tail,
                       ": an earlier run stopped while moving records from the queue with key 0x%08x, and the "
                       "queue now at the key file is not the caller's to take them",
                       static_cast<unsigned>(C.ResumedKey));
        break;
    case Trouble::None:
        if (C.Limit != 0)
            (void)snprintf(Tail, sizeof Tail,
                           ": queue with key 0x%08x: its room, %lu bytes, is above the system's limit msgmnb "
                           "(%lu), and only root may set a queue whose room exceeds it",
                           Key, C.Room, C.Limit);
        else if (C.Key == -1)
            (void)snprintf(Tail, sizeof Tail, ": key file: %s", Reason(-Err));
        else if (Err == -EIDRM || Err == -EINVAL)
            (void)snprintf(Tail, sizeof Tail, ": queue with key 0x%08x: the queue was removed meanwhile", Key);
        else if (Err == -EACCES || Err == -EPERM)
            (void)snprintf(Tail, sizeof Tail, ": queue with key 0x%08x: not the caller's to open or change",
                           Key);
        else
            (void)snprintf(Tail, sizeof Tail, ": queue with key 0x%08x: %s", Key, Reason(-Err));
        break;
    }
    Say("", KeyFile, Tail);
    if (C.Left)
        fprintf(stderr, "%s: the records not yet moved wait in the old queue, its writers stopped; the next run "
                        "moves them\n", Name);
    return 1;
}

// The lines of a run that went through: what a stopped run left and this
// one finished, the key file made, the queue.
void ShowDone(const char *KeyFile, const QueueChange &C)
{
    if (C.Lost == 1)
        printf("an earlier run was stopped between taking a record from the queue 0x%08x and sending it on: "
               "that record is lost (this kernel cannot copy records out)\n",
               static_cast<unsigned>(C.ResumedKey));
    else if (C.Lost == 2)
        printf("an earlier run's new queue was removed while it moved records into it: those went with it, "
               "and the rest move again\n");
    if (C.Resumed)
        printf("queue 0x%08x: %lu record%s moved from the queue 0x%08x, which an earlier run was emptying when "
               "it stopped\n",
               static_cast<unsigned>(C.Key), C.Recovered, C.Recovered == 1 ? "" : "s",
               static_cast<unsigned>(C.ResumedKey));
    if (C.KeyMade)
        Line("key file ", KeyFile, ": made, mode 0600\n");
    if (C.Made || C.Replaced || !SamePerm(C.Old, C.New))
        ShowQueue(C);
}

// An existing key file must be a regular file: a link above all gsm_MSQ
// would follow. 0, or the exit status after saying why not.
int KeyFileKind(const KeyDirAt &At, const char *KeyFile)
{
    struct stat St;
    if (fstatat(At.Fd, At.Name, &St, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : Fail(KeyFile, "key file", -errno);
    if (S_ISREG(St.st_mode)) {
        DirSeen D{At.Path, At.Via, {}, At.Fd, At.Name, St};
        if (fstat(At.Fd, &D.St) != 0)
            return Fail(At.Path, "directory", -errno);
        Changer Who = WhoMayChange(D, geteuid());
        if (Who == Changer::Nobody)
            return 0;
        SayRefused(Name, D, Who);
        return 1;
    }
    char Tail[128];
    (void)snprintf(Tail, sizeof Tail, ": key file: not a regular file but %s, so it is not used",
                   KindOf(St.st_mode));
    Say("", KeyFile, Tail);
    return 1;
}

int Apply(const Options &O)
{
    KeyDirAt At;
    static MakeCtx Ctx;
    Ctx = {&O.Want, geteuid(), 0, {}};
    int Rc = ReachKeyDir(O, &At, &Ctx);
    if (Rc != 0)
        return FinishOutput(Name, Rc);
    if ((Rc = KeyFileKind(At, O.KeyFile)) != 0)
        DropMends(&Ctx);
    else
        Rc = ApplyMends(&Ctx);
    if (Rc != 0) {
        (void)close(At.Fd);
        return FinishOutput(Name, Rc);
    }
    // A caller who may not write the key file's directory makes no work
    // directory there; it can only set in place a queue it may change,
    // which one msgctl does whole.
    WorkDir W;
    if ((Rc = OpenWork(At.Fd, At.Name, &W)) != 0 && Rc != -EACCES) {
        (void)close(At.Fd);
        char Path[PATH_MAX + NAME_MAX + 2];
        (void)snprintf(Path, sizeof Path, "%s%s%s", At.Path, At.Path[1] != '\0' ? "/" : "", W.Name);
        if (Rc == -EEXIST)
            Say("", Path, ": work directory: taken by another user or open to others, so nothing is done; "
                          "remove it");
        else
            (void)Fail(Path, "work directory", Rc);
        return FinishOutput(Name, 1);
    }
    // One run at a time from here: a signal that asks politely waits until
    // the run is through, so no step is left half done by it.
    sigset_t Polite;
    sigset_t Was;
    (void)sigemptyset(&Polite);
    (void)sigaddset(&Polite, SIGHUP);
    (void)sigaddset(&Polite, SIGINT);
    (void)sigaddset(&Polite, SIGTERM);
    (void)sigaddset(&Polite, SIGQUIT);
    (void)sigprocmask(SIG_BLOCK, &Polite, &Was); // NOLINT(concurrency-mt-unsafe): one thread
    QueueChange C;
    Rc = SetQueue(At, W.Fd, O.Want, &C);
    CloseWork(At.Fd, &W);
    (void)close(At.Fd);
    if (Rc != 0)
        Rc = FailSet(O.KeyFile, C, Rc);
    else
        ShowDone(O.KeyFile, C);
    Rc = FinishOutput(Name, Rc);
    (void)sigprocmask(SIG_SETMASK, &Was, nullptr); // NOLINT(concurrency-mt-unsafe): one thread
    return Rc;
}

// ---- checking --------------------------------------------------------

struct CheckCtx {
    int Found;
    bool HaveQueue;
    QueuePerm Q; // the queue's, when there is one
    uid_t Caller;
};

// Whoever may replace an entry of a directory on the way can put another
// key file in its place, and the next gsm_MSQ then makes a new queue, open
// to everyone, that the consumer never reads; a directory the queue's
// writers cannot pass keeps their gsm_MSQ from the key file.
int CheckVisit(const DirSeen &D, void *P)
{
    CheckCtx &C = *static_cast<CheckCtx *>(P);
    Changer Who = WhoMayChange(D, C.Caller);
    if (Who != Changer::Nobody) {
        ShowChangerFound(D, Who);
        ++C.Found;
    }
    Denial Why = D.Entry == nullptr && C.HaveQueue ? WhoMayNotPass(D, C.Q) : Denial{};
    if (Why.Bit != 0 || Why.Tag != 0) {
        ShowNoSearchFound(D, Why);
        ++C.Found;
    }
    return 0;
}

int CheckKeyFile(const KeyDirAt &At, const char *KeyFile, int *Found)
{
    struct stat St;
    if (fstatat(At.Fd, At.Name, &St, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES && geteuid() != 0) {
            Line("key file ", KeyFile, ": the caller may not see it, so it and its queue are not checked\n");
            return 0;
        }
        return errno == ENOENT ? 0 : Fail(KeyFile, "key file", -errno);
    }
    if (!S_ISREG(St.st_mode)) {
        char Tail[128];
        (void)snprintf(Tail, sizeof Tail, ": not a regular file (%s)\n", KindOf(St.st_mode));
        Line("key file ", KeyFile, Tail);
        ++*Found;
    }
    // Its owner matters only where it may replace it: in a sticky
    // directory. Elsewhere the directory's rule keeps it in place.
    DirSeen D{At.Path, At.Via, {}, At.Fd, At.Name, St};
    if (fstat(At.Fd, &D.St) != 0)
        return Fail(At.Path, "directory", -errno);
    Changer Who = WhoMayChange(D, geteuid());
    if (Who != Changer::Nobody) {
        ShowChangerFound(D, Who);
        ++*Found;
    }
    return 0;
}

int CheckQueue(const Options &O, int Rc, key_t Key, const struct msqid_ds &Ds, int *Found)
{
    const char *KeyFile = O.KeyFile;
    // A caller without the privilege is told what it could not see: root's
    // files kept from it are no fault of theirs.
    if ((Rc == -EACCES || Rc == -EPERM) && geteuid() != 0) {
        if (Key != -1)
            printf("queue 0x%08x: the caller may not read its state, so who may post there is not checked\n",
                   static_cast<unsigned>(Key));
        return 0;
    }
    if (Rc == -ENOENT) {
        constexpr char Why[] = "the first gsm_MSQ will make it open to everyone (mode 0666)";
        if (Key == -1) {
            Line("queue for ", KeyFile, ": missing, and so is the key file: ");
            fputs(Why, stdout);
        } else {
            printf("queue 0x%08x: missing: %s", static_cast<unsigned>(Key), Why);
        }
        putchar('\n');
        ++*Found;
        return 0;
    }
    if (Rc != 0)
        return FailQueue(KeyFile, Key, Rc);
    mode_t Mode = Ds.msg_perm.mode & 0777;
    if ((Mode & S_IWOTH) != 0) {
        printf("queue 0x%08x: writable by others (mode %04o): any local process can post commands\n",
               static_cast<unsigned>(Key), static_cast<unsigned>(Mode));
        ++*Found;
    }
    // Linux lets a queue's creator change and remove it whatever its owner
    // and mode, and a creator never changes.
    // Only root's, or the caller's own, is sound.
    uid_t Creator = Ds.msg_perm.cuid;
    if (Creator != 0 && Creator != geteuid()) {
        printf("queue 0x%08x: made by uid %u, who may change or remove it whatever its owner and mode "
               "say: gsm_MSQ_setup makes it anew\n",
               static_cast<unsigned>(Key), static_cast<unsigned>(Creator));
        ++*Found;
    }
    // Its owner may open it to everyone whatever its mode says: root, the
    // owner asked with -u, or the caller's own.
    uid_t Owner = Ds.msg_perm.uid;
    if (Owner != 0 && Owner != geteuid() && !(O.OwnerAsked && Owner == O.Want.Uid)) {
        printf("queue 0x%08x: owned by uid %u, who may open it to everyone whatever its mode says\n",
               static_cast<unsigned>(Key), static_cast<unsigned>(Owner));
        ++*Found;
    }
    return 0;
}

// A work directory outlives only a run that stopped before it was through
// (or one at work now): records may wait in a queue whose writers it
// stopped.
void CheckWork(const KeyDirAt &At, int *Found)
{
    WorkDir W;
    struct stat St;
    if (snprintf(W.Name, sizeof W.Name, ".%s.setup", At.Name) >= static_cast<int>(sizeof W.Name) ||
        fstatat(At.Fd, W.Name, &St, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    char Path[PATH_MAX + NAME_MAX + 2];
    (void)snprintf(Path, sizeof Path, "%s%s%s", At.Path, At.Path[1] != '\0' ? "/" : "", W.Name);
    Line("work directory ", Path,
         ": a gsm_MSQ_setup run is at work, or stopped before it was through; the next run finishes its work\n");
    ++*Found;
}

// The key file's directory is missing: gsm_MSQ makes nothing then.
void ShowKeyDirMissing(const char *KeyFile, const KeyDirAt &At)
{
    Line("queue for ", KeyFile, ": missing, and so is the directory ");
    PutPath(stdout, At.Path);
    fputs(At.Path[1] != '\0' ? "/" : "", stdout);
    PutPath(stdout, At.DirName);
    fputs(": gsm_MSQ makes neither and drops every command until the directory exists; then the "
          "first gsm_MSQ makes the queue open to everyone (mode 0666)\n",
          stdout);
}

int Check(const Options &O)
{
    CheckCtx C{0, false, {}, geteuid()};
    // The queue first: who must reach the key file depends on its mode.
    struct stat KeySt;
    struct msqid_ds Ds {};
    key_t Key = -1;
    int QueueRc = stat(O.KeyFile, &KeySt) == 0 ? QueueState(KeySt, &Key, &Ds) : -errno;
    if (QueueRc == 0) {
        C.HaveQueue = true;
        C.Q = {static_cast<mode_t>(Ds.msg_perm.mode & 0777), Ds.msg_perm.uid, Ds.msg_perm.gid};
    }
    KeyDirAt At;
    int Rc = WalkToKeyDir(O.KeyFile, CheckVisit, &C, &At);
    if (Rc != 0)
        return FinishOutput(Name, Fail(At.Path, "directory", Rc));
    if (At.Missing) {
        ShowKeyDirMissing(O.KeyFile, At);
        (void)close(At.Fd);
        return FinishOutput(Name, 1);
    }
    Rc = CheckKeyFile(At, O.KeyFile, &C.Found);
    CheckWork(At, &C.Found);
    (void)close(At.Fd);
    if (Rc == 0)
        Rc = CheckQueue(O, QueueRc, Key, Ds, &C.Found);
    return FinishOutput(Name, Rc != 0 || C.Found != 0 ? 1 : 0);
}

} // namespace

int main(int argc, char **argv)
{
    Options O;
    UsageError E = UsageError::Named("");
    if (ParseArgs(argc, argv, &O, &E) != 0) {
        PutUsageError(stderr, Name, E, LongOptions);
        return 2;
    }
    if (O.Help)
        return PrintText(Name, Usage, Help);
    if (O.Version)
        return PrintText(Name, "gsm_MSQ_setup " CMDMSQ_VERSION, "\n");
    return O.Check ? Check(O) : Apply(O);
}
