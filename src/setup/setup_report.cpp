// SPDX-License-Identifier: MIT
// The lines gsm_MSQ_setup prints (see setup.h): what it made or
// changed on standard output, --check's findings, and the wording of a
// refusal. Paths are shown escaped, as records are.
#include "setup.h"

#include "tool_words.h"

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

} // namespace

void Line(const char *What, const char *Path, const char *Tail)
{
    fputs(What, stdout);
    PutPath(stdout, Path);
    fputs(Tail, stdout);
}

void ShowQueue(const QueueChange &C)
{
    const QueuePerm &New = C.New;
    const QueuePerm &Old = C.Old;
    printf("queue 0x%08x:", U(static_cast<unsigned>(C.Key)));
    if (C.Made || C.Replaced) {
        printf(" %s, mode %04o, owner %u, group %u", C.Replaced ? "made anew" : "made", U(New.Mode), U(New.Uid),
               U(New.Gid));
        if (C.Replaced)
            printf(": uid %u made the old one, which was empty, and could have undone any lock", U(C.Creator));
        putchar('\n');
        return;
    }
    const char *Sep = " ";
    if (Old.Mode != New.Mode) {
        printf("%smode %04o -> %04o", Sep, U(Old.Mode), U(New.Mode));
        Sep = ", ";
    }
    if (Old.Uid != New.Uid) {
        printf("%sowner %u -> %u", Sep, U(Old.Uid), U(New.Uid));
        Sep = ", ";
    }
    if (Old.Gid != New.Gid)
        printf("%sgroup %u -> %u", Sep, U(Old.Gid), U(New.Gid));
    putchar('\n');
}

void ShowFaultFound(const DirSeen &D, DirFault Why)
{
    PutDir(stdout, D);
    fputs(": ", stdout);
    PutDirFault(stdout, D, Why);
    fputs(Changes(Why) ? ": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n"
                       : ": senders of some users may not reach the key file, so their commands are dropped\n",
          stdout);
}

void SayRefused(const char *Prog, const DirSeen &D, DirFault Why)
{
    fprintf(stderr, "%s: ", Prog);
    PutDir(stderr, D);
    fputs(": ", stderr);
    PutDirFault(stderr, D, Why);
    fputs(Changes(Why) ? ": another user could swap what lies below it, so nothing is made or changed there\n"
                       : ": senders of some users could not reach the key file, so nothing is made or changed "
                         "there\n",
          stderr);
}
