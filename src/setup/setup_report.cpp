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
bool Changes(Fault Why)
{
    return Why == Fault::Others || Why == Fault::Group || Why == Fault::Owner;
}

} // namespace

void Line(const char *What, const char *Path, const char *Tail)
{
    fputs(What, stdout);
    PutPath(stdout, Path);
    fputs(Tail, stdout);
}

void PutDir(FILE *F, const DirSeen &D)
{
    fputs("directory ", F);
    PutPath(F, D.Path);
    if (D.Via[0] == '\0')
        return;
    fputs(" (reached through the link ", F);
    PutPath(F, D.Via);
    fputs(")", F);
}

void PutFault(FILE *F, const DirSeen &D, Fault Why)
{
    unsigned Mode = U(D.St.st_mode & 07777);
    switch (Why) {
    case Fault::Others: fprintf(F, "writable by others (mode %04o)", Mode); break;
    case Fault::Group:
        fprintf(F, "writable by group %u or an ACL entry (mode %04o)", U(D.St.st_gid), Mode);
        break;
    case Fault::Owner:
        fprintf(F, "owned by uid %u (mode %04o), who may change it whatever its mode says", U(D.St.st_uid), Mode);
        break;
    case Fault::NoSearch: fprintf(F, "mode %04o: not every user may pass through it", Mode); break;
    case Fault::AclSearch: fputs("an ACL entry keeps some user from passing through it", F); break;
    case Fault::AclUnread: fputs("its ACL cannot be read whole", F); break;
    case Fault::None: break;
    }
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

void ShowFaultFound(const DirSeen &D, Fault Why)
{
    PutDir(stdout, D);
    fputs(": ", stdout);
    PutFault(stdout, D, Why);
    fputs(Changes(Why) ? ": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n"
                       : ": senders of some users may not reach the key file, so their commands are dropped\n",
          stdout);
}

void SayRefused(const char *Prog, const DirSeen &D, Fault Why)
{
    fprintf(stderr, "%s: ", Prog);
    PutDir(stderr, D);
    fputs(": ", stderr);
    PutFault(stderr, D, Why);
    fputs(Changes(Why) ? ": another user could swap what lies below it, so nothing is made or changed there\n"
                       : ": senders of some users could not reach the key file, so nothing is made or changed "
                         "there\n",
          stderr);
}
