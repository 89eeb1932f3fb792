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
 * something found, 2 a usage error. This file tells the user, with the
 * lines of setup_report.cpp (tool_words.h).
 * Paths and arguments are shown as gsm_MSQ_peek shows records, so a name
 * cannot play tricks on the terminal. Links with the C driver: stdio and
 * libc only.
 */
#include "setup.h"
#include "gsm_cmd.h"
#include "tool_words.h"

#include <cerrno>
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

// A directory on the way: refused when it breaks the rule (setup.h).
int MakeVisit(const DirSeen &D, void * /*Ctx*/)
{
    DirFault Why = JudgeDir(D, geteuid());
    if (Why == DirFault::None)
        return 0;
    SayRefused(Name, D, Why);
    return Refused;
}

const char *KindOf(mode_t Mode)
{
    if (S_ISLNK(Mode))
        return "a symbolic link";
    if (S_ISDIR(Mode))
        return "a directory";
    return "a special file";
}

// Walks to the key file's directory, judging each directory on the way,
// and makes that directory when it is missing: 0 with At->Fd open, or the
// exit status after saying why not. The whole way is judged before
// anything is made.
int ReachKeyDir(const Options &O, DirAt *At)
{
    int Rc = WalkToDir(O.KeyFile, MakeVisit, nullptr, At);
    if (Rc == 0 && At->Missing) {
        bool Made = false;
        Rc = MakeKeyDir(At, MakeVisit, nullptr, &Made);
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
    if (Rc == Refused)
        return 1;
    return Rc == 0 ? 0 : Fail(At->Path, "directory", Rc);
}

// The queue could not be set: what happened, and the ways out where
// another user's records wait.
int FailSet(const char *KeyFile, const QueueChange &C, int Err)
{
    char Tail[512];
    const unsigned Key = static_cast<unsigned>(C.Key);
    const unsigned Creator = static_cast<unsigned>(C.Creator);
    if (C.NotRegular)
        (void)snprintf(Tail, sizeof Tail, ": key file: not a regular file, so it is not used");
    else if (C.Key == -1)
        (void)snprintf(Tail, sizeof Tail, ": key file: %s", Reason(-Err));
    else if (C.Filled)
        (void)snprintf(Tail, sizeof Tail,
                       ": queue with key 0x%08x (id %d): made by uid %u, who could undo any lock, and %lu record%s "
                       "wait%s there, of unknown origin, so nothing is changed; take %s out with "
                       "'gsm_MSQ_peek -d > FILE' or remove the queue with 'ipcrm -q %d', then run again; or reboot",
                       Key, C.Id, Creator, C.Waiting, C.Waiting == 1 ? "" : "s", C.Waiting == 1 ? "s" : "",
                       C.Waiting == 1 ? "it" : "them", C.Id);
    else if (C.Contested)
        (void)snprintf(Tail, sizeof Tail,
                       ": queue with key 0x%08x: uid %u keeps making the queue at the key, so it is not locked",
                       Key, Creator);
    else if (C.Limit != 0)
        (void)snprintf(Tail, sizeof Tail,
                       ": queue with key 0x%08x: its room, %lu bytes, is above the system's limit msgmnb (%lu), "
                       "and only root may set a queue whose room exceeds it",
                       Key, C.Room, C.Limit);
    else if (Err == -ENOSPC)
        (void)snprintf(Tail, sizeof Tail,
                       ": queue with key 0x%08x: the system's table of queues is full (msgmni), so none can be made",
                       Key);
    else if (Err == -EACCES || Err == -EPERM)
        (void)snprintf(Tail, sizeof Tail, ": queue with key 0x%08x: not the caller's to open or change", Key);
    else
        (void)snprintf(Tail, sizeof Tail, ": queue with key 0x%08x: %s", Key, Reason(-Err));
    Say("", KeyFile, Tail);
    return 1;
}

int Apply(const Options &O)
{
    DirAt At;
    int Rc = ReachKeyDir(O, &At);
    if (Rc != 0)
        return FinishOutput(Name, Rc);
    QueueChange C;
    Rc = SetQueue(At, O.Want, &C);
    (void)close(At.Fd);
    if (C.KeyMade)
        Line("key file ", O.KeyFile, ": made, mode 0600\n");
    if (Rc != 0)
        Rc = FailSet(O.KeyFile, C, Rc);
    else if (C.Made || !SamePerm(C.Old, C.New))
        ShowQueue(C);
    return FinishOutput(Name, Rc);
}

// ---- checking --------------------------------------------------------

struct CheckCtx {
    int Found;
    uid_t Caller;
};

// Whoever may replace an entry of a directory on the way can put another
// key file in its place, and the next gsm_MSQ then makes a new queue, open
// to everyone, that the consumer never reads; a directory not every user
// may pass keeps their gsm_MSQ from the key file.
int CheckVisit(const DirSeen &D, void *P)
{
    CheckCtx &C = *static_cast<CheckCtx *>(P);
    DirFault Why = JudgeDir(D, C.Caller);
    if (Why != DirFault::None) {
        ShowFaultFound(D, Why);
        ++C.Found;
    }
    return 0;
}

int CheckKeyFile(const DirAt &At, const char *KeyFile, int *Found)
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
    if ((Mode & S_IROTH) != 0) {
        printf("queue 0x%08x: readable by others (mode %04o): any local process can take commands before the "
               "consumer sees them\n",
               static_cast<unsigned>(Key), static_cast<unsigned>(Mode));
        ++*Found;
    }
    // A run stopped between stopping another user's queue and removing it.
    if (Ds.msg_qbytes == 0) {
        printf("queue 0x%08x: stopped (room 0 bytes): nobody can post; gsm_MSQ_setup replaces it when empty\n",
               static_cast<unsigned>(Key));
        ++*Found;
    }
    // Linux lets a queue's creator change and remove it whatever its owner
    // and mode, and a creator never changes.
    // Only root's, or the caller's own, is sound.
    uid_t Creator = Ds.msg_perm.cuid;
    if (Creator != 0 && Creator != geteuid()) {
        printf("queue 0x%08x: made by uid %u, who may change or remove it whatever its owner and mode "
               "say: gsm_MSQ_setup replaces it when empty, and refuses it while records wait\n",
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

// The key file's directory is missing: gsm_MSQ makes nothing then.
void ShowKeyDirMissing(const char *KeyFile, const DirAt &At)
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
    CheckCtx C{0, geteuid()};
    struct stat KeySt;
    struct msqid_ds Ds {};
    key_t Key = -1;
    int QueueRc = stat(O.KeyFile, &KeySt) == 0 ? QueueState(KeySt, &Key, &Ds) : -errno;
    DirAt At;
    int Rc = WalkToDir(O.KeyFile, CheckVisit, &C, &At);
    if (Rc != 0)
        return FinishOutput(Name, Fail(At.Path, "directory", Rc));
    if (At.Missing) {
        ShowKeyDirMissing(O.KeyFile, At);
        (void)close(At.Fd);
        return FinishOutput(Name, 1);
    }
    Rc = CheckKeyFile(At, O.KeyFile, &C.Found);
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
