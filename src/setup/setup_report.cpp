// SPDX-License-Identifier: MIT
// The lines gsm_MSQ_setup prints (see setup.h): what it made or
// changed on standard output, --check's findings, and the wording of a
// refusal. Paths are shown escaped, as records are.
#include "setup.h"

#include "tool_words.h"

#include <cstdio>

namespace {

// Turns what the walk and the queue change found into messages, with findings and changes going to
// standard output and refusals to stderr. The directory messages are assembled from shared pieces:
// PutDir names the directory, PutChanger or PutEntry gives the reason, and the calling function
// adds the consequence and the newline. PutChanger may read the ACL again through D.Fd, so that
// descriptor must still be open when a message is printed. U narrows ids and modes to the unsigned
// that %u and %o expect.
unsigned U(unsigned long V)
{
    return static_cast<unsigned>(V);
}

} // namespace

void Line(const char *What, const char *Path, const char *Tail)
{
    fputs(What, stdout);
    PutPath(stdout, Path);
    fputs(Tail, stdout);
}

// Via holds the link followed last and stays set for the directories below it, so after several
// links only the latest is named.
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

// Who must be WhoMayChange's answer for this same D: the entry cases read D.Entry and D.EntrySt,
// and a value without its own branch, Nobody included, ends in the ACL wording.
void PutChanger(FILE *F, const DirSeen &D, Changer Who)
{
    // The mask drops the file type but keeps the sticky bit: 041777 is shown as 1777.
    unsigned Mode = U(D.St.st_mode & 07777);
    if (Who == Changer::Others)
        fprintf(F, "writable by others (mode %04o) without the sticky bit", Mode);
    else if (Who == Changer::Group)
        fprintf(F, "writable by group %u (mode %04o) without the sticky bit", U(D.St.st_gid), Mode);
    else if (Who == Changer::Owner)
        fprintf(F, "owned by uid %u (mode %04o), who may change it whatever its mode says", U(D.St.st_uid),
                Mode);
    else if (Who == Changer::EntryOwner || Who == Changer::LinkOwner) {
        fprintf(F, "sticky (mode %04o), but its %s ", Mode, S_ISLNK(D.EntrySt.st_mode) ? "link" : "entry");
        PutPath(F, D.Entry);
        if (Who == Changer::EntryOwner)
            fprintf(F, " is owned by uid %u, who may replace it", U(D.EntrySt.st_uid));
        else
            fprintf(F, " is owned by uid %u, not by the directory's owner, so the kernel follows it for that "
                       "user alone",
                    U(D.EntrySt.st_uid));
    } else {
        // WhoMayChange hands back only the kind of writer, so the ACL is read again to find the id
        // to print.
        Acl A;
        unsigned Id = 0;
        if (ReadAcl(D.Fd, &A) == 0)
            (void)AclWriter(A, 0, &Id);
        fprintf(F, "its ACL lets %s %u write (mode %04o) without the sticky bit",
                Who == Changer::AclUser ? "uid" : "group", Id, Mode);
    }
}

namespace {

// "user:1000:--x", an ACL entry as it is commonly written.
void PutEntry(FILE *F, const Denial &Why)
{
    const char *Tag = Why.Tag == 0x01 || Why.Tag == 0x02 ? "user" : Why.Tag == 0x20 ? "other" : "group";
    fprintf(F, "%s:", Tag);
    // Only named users and groups carry an id; the owner's entry leaves it empty. Tag 0x08 with Id
    // 50 and Perm 5 gives "group:50:r-x".
    if (Why.Tag == 0x02 || Why.Tag == 0x08)
        fprintf(F, "%u", Why.Id);
    fprintf(F, ":%c%c%c", (Why.Perm & 4) != 0 ? 'r' : '-', (Why.Perm & 2) != 0 ? 'w' : '-',
            (Why.Perm & 1) != 0 ? 'x' : '-');
}

} // namespace

void ShowQueue(const QueueChange &C)
{
    const QueuePerm &New = C.New;
    const QueuePerm &Old = C.Old;
    printf("queue 0x%08x:", U(static_cast<unsigned>(C.Key)));
    // A new queue is described whole, since a comparison with Old says nothing useful about it.
    if (C.Made || C.Replaced) {
        printf(" %s, mode %04o, owner %u, group %u", C.Made ? "made" : "made anew", U(New.Mode), U(New.Uid),
               U(New.Gid));
        if (C.Replaced)
            printf(": uid %u made the old one and could have undone any lock; %lu record%s moved",
                   U(C.Creator), C.Moved, C.Moved == 1 ? "" : "s");
        putchar('\n');
        return;
    }
    // Sep becomes a comma once a field is printed: a changed mode and group give " mode 0600 ->
    // 0660, group 0 -> 50".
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

void ShowChangerFound(const DirSeen &D, Changer Who)
{
    PutDir(stdout, D);
    fputs(": ", stdout);
    PutChanger(stdout, D, Who);
    fputs(": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n", stdout);
}

void ShowAclSearchAdded(const DirSeen &D, const Denial &Why)
{
    PutDir(stdout, D);
    fputs(": the ACL entry ", stdout);
    PutEntry(stdout, Why);
    // Why stays as it was found, and the copy gains the search bit: Perm 4 becomes 5, so r-- turns
    // into r-x.
    Denial Now = Why;
    Now.Perm |= 1;
    fputs(" -> ", stdout);
    PutEntry(stdout, Now);
    fputs(", so the queue's writers reach the key file\n", stdout);
}

void ShowNoSearchFound(const DirSeen &D, const Denial &Why)
{
    PutDir(stdout, D);
    // Tag 0 means that the mode bits, not an ACL entry, deny the search.
    if (Why.Tag != 0) {
        fputs(": ", stdout);
        fputs("the ACL entry ", stdout);
        PutEntry(stdout, Why);
        fputs(" keeps writers of the queue from passing through it to the key file, so their commands are "
              "dropped\n",
              stdout);
        return;
    }
    printf(": mode %04o: the queue's writers may not pass through it to the key file, so their "
           "commands are dropped\n",
           U(D.St.st_mode & 07777));
}

// D.St must date from before the change, as the new mode is worked out here the way AddSearch does
// it: 0750 with Bit 0001 shows 0751.
void ShowSearchAdded(const DirSeen &D, mode_t Bit)
{
    PutDir(stdout, D);
    printf(": mode %04o -> %04o, so the queue's writers reach the key file\n", U(D.St.st_mode & 07777),
           U((D.St.st_mode & 07777) | Bit));
}

void SayRefused(const char *Prog, const DirSeen &D, Changer Who, const Denial &Why)
{
    fprintf(stderr, "%s: ", Prog);
    PutDir(stderr, D);
    fputs(": ", stderr);
    // Why counts only when Who is Nobody, so a directory that others may change is reported as
    // that first.
    if (Who != Changer::Nobody) {
        PutChanger(stderr, D, Who);
        fputs(": another user could swap what lies below it, so nothing is made or changed there\n", stderr);
        return;
    }
    if (Why.Tag != 0) {
        fputs("the ACL entry ", stderr);
        PutEntry(stderr, Why);
        fputs(" keeps writers of the queue from passing through it to the key file, and setup does not "
              "change ACLs\n",
              stderr);
        return;
    }
    fprintf(stderr,
            "mode %04o, owned by uid %u: the queue's writers may not pass through it to the key file, "
            "and it is not the caller's to change\n",
            U(D.St.st_mode & 07777), U(D.St.st_uid));
}
