// SPDX-License-Identifier: MIT
/*
 * Locks the GSM command queue down before anyone posts: gsm_MSQ makes a
 * missing queue open to every local process (mode 0666), but uses an
 * existing one with the permissions it has. So this makes what is missing
 * (the key file's directory, the key file, the queue) and gives the queue
 * the mode, owner, group and room asked; an existing queue is set in place,
 * its identifier and records kept, unless another user made it. It works
 * only where no other user may change the way to the key file, since root
 * would otherwise make or change what that user chose. --check changes
 * nothing and reports what lets others post or keeps senders out, for a
 * device's health check. Here main decides what is said; the words are
 * setup_report.cpp's. Links with the C driver: stdio and libc only.
 */
#include "setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#ifndef CMDMSQ_VERSION
#define CMDMSQ_VERSION "unknown"
#endif

namespace {

// A visit's answer: refused, already said.
constexpr int Refused = 1;

// The walk failed: a key file whose last name is empty names no file.
int FailWalk(const Options &O, const DirAt &At, int Rc)
{
    return Rc == -EISDIR ? SayFailed(O.KeyFile, "key file", Rc) : SayFailed(At.Path, "directory", Rc);
}

// ---- making ----------------------------------------------------------

// A directory on the way that breaks the rule: refused while making (no
// Found), said and counted in *Found while checking. Whoever may replace an
// entry of a directory on the way can put another key file in its place,
// and the next gsm_MSQ then makes a new queue, open to everyone, that the
// consumer never reads; a directory not every user may pass keeps their
// gsm_MSQ from the key file.
int Judge(const DirSeen &D, void *Found)
{
    DirFault Why = JudgeDir(D, geteuid());
    if (Why == DirFault::None)
        return 0;
    if (Found == nullptr)
        return SayDir(D, Why, true);
    SayDir(D, Why, false);
    ++*static_cast<int *>(Found);
    return 0;
}

// Makes the missing last directory At->DirName in At->Fd with its final
// mode, 0755 (senders of every user pass through it), in one call (the
// umask is cleared), so a run killed right after it leaves nothing the next
// must mend; moves At into it, and judges it as the walk would: one made
// meanwhile by someone else (*Made false), or one a parent's default ACL
// gave other rights.
int MakeKeyDir(DirAt *At, bool *Made)
{
    // Named first, so that a failure names it.
    size_t Len = strlen(At->Path);
    int N = snprintf(At->Path + Len, sizeof At->Path - Len, "%s%s", Len == 1 ? "" : "/", At->DirName);
    if (N < 0 || static_cast<size_t>(N) >= sizeof At->Path - Len)
        return -ENAMETOOLONG;
    *Made = mkdirat(At->Fd, At->DirName, 0755) == 0;
    if (!*Made && errno != EEXIST)
        return -errno;
    int Fd = openat(At->Fd, At->DirName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return -errno;
    (void)close(At->Fd);
    At->Fd = Fd;
    At->Missing = false;
    DirSeen D{At->Path, At->Via, {}, Fd};
    return fstat(Fd, &D.St) != 0 ? -errno : Judge(D, nullptr);
}

// Walks to the key file's directory, judging each directory on the way
// (the whole way before anything is made), and makes that directory when
// it is missing: 0 with At->Fd open, or the exit status after saying why
// not.
int ReachKeyDir(const Options &O, DirAt *At)
{
    int Rc = WalkToDir(O.KeyFile, Judge, nullptr, At);
    bool Made = false;
    if (Rc == 0 && At->Missing) {
        Rc = MakeKeyDir(At, &Made);
        if (Made && Rc == 0)
            Tell(Line::Made, "directory", At->Path, 0755U);
    }
    if (Rc != 0 && At->Fd >= 0)
        (void)close(At->Fd);
    // Whoever may write its parent swapped it before it was opened:
    // nothing is done through what stands there now.
    if (Made && (Rc == -ENOTDIR || Rc == -ELOOP))
        return Tell(Line::Swapped, At->Path);
    return Rc == Refused ? 1 : Rc == 0 ? 0 : FailWalk(O, *At, Rc);
}

int Apply(const Options &O)
{
    // What is made has the mode asked, in the one call that makes it.
    (void)umask(0);
    DirAt At;
    int Rc = ReachKeyDir(O, &At);
    if (Rc != 0)
        return Rc;
    QueueChange C;
    Rc = SetQueue(At, O.Want, O.Records * RecordBytes, &C);
    (void)close(At.Fd);
    if (C.KeyMade)
        Tell(Line::Made, "key file", O.KeyFile, 0600U);
    if (Rc != 0)
        return SaySetFailed(O.KeyFile, C, Rc);
    ShowQueue(C, O.Records != 0);
    return 0;
}

// ---- checking --------------------------------------------------------

int CheckKeyFile(const DirAt &At, const char *KeyFile, int *Found)
{
    struct stat St;
    if (fstatat(At.Fd, At.Name, &St, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES && geteuid() != 0)
            return Tell(Line::KeyFileUnseen, KeyFile);
        return errno == ENOENT ? 0 : SayFailed(KeyFile, "key file", -errno);
    }
    const mode_t M = St.st_mode;
    if (S_ISREG(M))
        return 0;
    Tell(Line::KeyFileKind, KeyFile, S_ISLNK(M) ? "a symbolic link" : S_ISDIR(M) ? "a directory" : "a special file");
    ++*Found;
    return 0;
}

int CheckQueue(const Options &O, int Rc, key_t Key, const struct msqid_ds &Ds, int *Found)
{
    // A caller without the privilege is told what it could not see: root's
    // files kept from it are no fault of theirs.
    if ((Rc == -EACCES || Rc == -EPERM) && geteuid() != 0)
        return Key != -1 ? Tell(Line::QueueUnseen, static_cast<unsigned>(Key)) : 0;
    if (Rc == -ENOENT) {
        if (Key == -1)
            Tell(Line::KeyFileMissing, O.KeyFile);
        else
            Tell(Line::QueueMissing, static_cast<unsigned>(Key));
        ++*Found;
        return 0;
    }
    if (Rc != 0)
        return Key == -1 ? SayFailed(O.KeyFile, "key file", Rc) : SaySetFailed(O.KeyFile, QueueChange{Key}, Rc);
    *Found += ShowQueueFindings(Key, Ds, O.Records * RecordBytes, O.Want.Uid);
    return 0;
}

int Check(const Options &O)
{
    int Found = 0;
    struct stat KeySt;
    struct msqid_ds Ds {};
    key_t Key = -1;
    int QueueRc = stat(O.KeyFile, &KeySt) == 0 ? QueueState(KeySt, &Key, &Ds) : -errno;
    DirAt At;
    int Rc = WalkToDir(O.KeyFile, Judge, &Found, &At);
    if (Rc != 0)
        return FailWalk(O, At, Rc);
    if (At.Missing) {
        (void)close(At.Fd);
        Tell(Line::KeyDirMissing, O.KeyFile, At.Path, At.Path[1] != '\0' ? "/" : "", At.DirName);
        return 1;
    }
    Rc = CheckKeyFile(At, O.KeyFile, &Found);
    (void)close(At.Fd);
    if (Rc == 0)
        Rc = CheckQueue(O, QueueRc, Key, Ds, &Found);
    return Rc != 0 || Found != 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options O;
    UsageError E = UsageError::Named("");
    if (ParseArgs(argc, argv, &O, &E) != 0)
        return SayUsage(E);
    if (O.Help)
        return PrintText(Name, Usage, Help);
    if (O.Version)
        return PrintText(Name, "gsm_MSQ_setup " CMDMSQ_VERSION, "\n");
    return FinishOutput(Name, O.Check ? Check(O) : Apply(O));
}
