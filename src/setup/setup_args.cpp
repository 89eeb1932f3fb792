// SPDX-License-Identifier: MIT
// gsm_MSQ_setup's arguments: its usage, the options and their values (see
// setup.h).
#include "setup.h"
#include "gsm_cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>

namespace {

// 0 and the number, or -EINVAL when S is not all decimal digits or is
// larger than the largest valid id ((uid_t)-1 means "unchanged" to the
// kernel).
int ParseId(const char *S, unsigned long *Out)
{
    if (*S == '\0')
        return -EINVAL;
    for (const char *P = S; *P; ++P)
        if (*P < '0' || *P > '9')
            return -EINVAL;
    errno = 0;
    unsigned long V = strtoul(S, nullptr, 10);
    if (errno != 0 || V > 0xfffffffeUL)
        return -EINVAL;
    *Out = V;
    return 0;
}

// A number, else a name that Find looks up; a string of digits is always
// a number, never a name.
template <typename Id, typename Finder>
int ParseIdOrName(const char *S, Id *Out, Finder Find)
{
    unsigned long V = 0;
    int Rc = ParseId(S, &V);
    if (Rc == 0) {
        *Out = static_cast<Id>(V);
        return 0;
    }
    if (*S == '\0' || strspn(S, "0123456789") == strlen(S))
        return Rc;
    return Find(S, Out) ? 0 : -EINVAL;
}

// Why Mode breaks the rule (setup.h), as the tail of "mode 'ARG'"; nullptr
// when it keeps it. A class's write without read comes first, as it shuts
// senders out; then others who may read, as they take commands.
const char *ModeRefused(mode_t Mode)
{
    static const char *const Tails[][3] = {
        {" lets the owner write but not read: gsm_MSQ asks for both, so those senders would be shut out",
         " lets the owner read but not write: it could take commands but never post one",
         " gives the owner execute: a queue knows only read and write"},
        {" lets the group write but not read: gsm_MSQ asks for both, so those senders would be shut out",
         " lets the group read but not write: its members could take commands but never post one",
         " gives the group execute: a queue knows only read and write"},
    };
    const ClassFault Owner = JudgeClass(Mode >> 6);
    const ClassFault Group = JudgeClass(Mode >> 3);
    if (Owner == ClassFault::WriteOnly || Group == ClassFault::WriteOnly)
        return Tails[Owner == ClassFault::WriteOnly ? 0 : 1][0];
    if ((Mode & 06) == 02)
        return " lets others write but not read: gsm_MSQ asks for both, so those senders would be shut out";
    if ((Mode & S_IROTH) != 0)
        return " lets others read: any local process could take the commands before the consumer sees them";
    if ((Mode & 07) != 0)
        return " lets others in: only the owner and the group may have rights";
    for (int I = 0; I < 2; ++I) {
        const ClassFault F = I == 0 ? Owner : Group;
        if (F != ClassFault::None)
            return Tails[I][F == ClassFault::ReadOnly ? 1 : 2];
    }
    return (Mode & 0660) == 0 ? " lets nobody post: the owner, the group or both need read and write" : nullptr;
}

// An octal mode of at most 0777, leading zeros allowed; -EINVAL otherwise.
int ParseMode(const char *S, mode_t *Mode)
{
    if (*S == '\0')
        return -EINVAL;
    // Leading zeros are octal's own: 00660 is 0660. What follows them is
    // at most three digits, so no value overflows.
    const char *Digits = S + strspn(S, "0");
    if (strlen(Digits) > 3)
        return -EINVAL;
    unsigned long V = 0;
    for (const char *P = S; *P; ++P) {
        if (*P < '0' || *P > '7')
            return -EINVAL;
        V = V * 8 + static_cast<unsigned long>(*P - '0');
    }
    *Mode = static_cast<mode_t>(V);
    return 0;
}

// A number, or a name from the user or group database; -EINVAL when
// neither. A string of digits is always a number.
int ParseUser(const char *S, uid_t *Uid)
{
    return ParseIdOrName(S, Uid, [](const char *Name, uid_t *Out) {
        const struct passwd *Pw = getpwnam(Name); // NOLINT(concurrency-mt-unsafe): one thread
        if (Pw != nullptr)
            *Out = Pw->pw_uid;
        return Pw != nullptr;
    });
}

int ParseGroup(const char *S, gid_t *Gid)
{
    return ParseIdOrName(S, Gid, [](const char *Name, gid_t *Out) {
        const struct group *Gr = getgrnam(Name); // NOLINT(concurrency-mt-unsafe): one thread
        if (Gr != nullptr)
            *Out = Gr->gr_gid;
        return Gr != nullptr;
    });
}

static_assert(MaxRecords == 4194303, "the usage error names the largest");

// A number of records from 1 to MaxRecords; -EINVAL otherwise.
int ParseRecords(const char *S, unsigned long *Records)
{
    unsigned long V = 0;
    if (ParseId(S, &V) != 0 || V == 0 || V > MaxRecords)
        return -EINVAL;
    *Records = V;
    return 0;
}

// 0, or -EINVAL with *E saying what was wrong with an option's value.
int OptionValue(int C, const char *Arg, Options *O, UsageError *E)
{
    O->Asked = O->Asked || C == 'g' || C == 'm';
    if (C == 'g' && ParseGroup(Arg, &O->Want.Gid) != 0)
        *E = UsageError::Named("no such group", Arg);
    else if (C == 'u' && ParseUser(Arg, &O->Want.Uid) != 0)
        *E = UsageError::Named("no such user", Arg);
    else if (C == 'm' && ParseMode(Arg, &O->Want.Mode) != 0)
        *E = UsageError::Named("invalid mode", Arg, ": an octal number up to 0777");
    else if (C == 'm' && ModeRefused(O->Want.Mode) != nullptr)
        *E = UsageError::Named("mode", Arg, ModeRefused(O->Want.Mode));
    else if (C == 'r' && ParseRecords(Arg, &O->Records) != 0)
        *E = UsageError::Named("invalid number of records", Arg, ": a whole number from 1 to 4194303");
    else
        return 0;
    return -EINVAL;
}

} // namespace

ClassFault JudgeClass(mode_t Bits)
{
    switch (Bits & 07) {
    case 0:
    case 06: return ClassFault::None;
    case 02:
    case 03: return ClassFault::WriteOnly;
    case 04:
    case 05: return ClassFault::ReadOnly;
    default: return ClassFault::Execute;
    }
}

// The only copy of the usage: --help prints it.
// --check is a form of its own: it takes no -g or -m; -u and -r name the
// owner and the room it is to find.
const char Usage[] = "usage: gsm_MSQ_setup [-g GROUP] [-u OWNER] [-m MODE] [-r RECORDS] [KEY_FILE]\n"
                     "       gsm_MSQ_setup -c|--check [-u OWNER] [-r RECORDS] [KEY_FILE]\n";
const char Help[] =
    "\n"
    "Makes the GSM command queue behind KEY_FILE (default " GSM_CMD_KEY_FILE ")\n"
    "before anyone posts, so that only its owner and group may post: the key\n"
    "file's directory (mode 0755) and the key file (0600) when missing, then the\n"
    "queue with MODE, OWNER and GROUP. A queue root, the caller or OWNER made\n"
    "is set in place, its records kept; an empty one another user made is\n"
    "made anew at the same key; one of another user's that holds records is\n"
    "refused, nothing changed. Refuses to work below a directory another user\n"
    "may change. Prints one line for each thing made or changed.\n"
    "\n"
    "  -g, --group=GROUP  the queue's group, name or number (default: the caller's)\n"
    "  -u, --owner=OWNER  the queue's owner, name or number (default: the caller's)\n"
    "  -m, --mode=MODE    the queue's permissions, octal (default 0660): the owner\n"
    "                     and the group each read and write, or neither; others\n"
    "                     nothing (0660, 0600 or 0060)\n"
    "  -r, --records=N    room for N records of 512 bytes (default: the queue's\n"
    "                     own, or the system's msgmnb for a new one)\n"
    "  -c, --check        change nothing; print each thing that lets others post\n"
    "                     or take commands, or keeps senders out\n"
    "                     (with -g or -m it is a usage error; the queue should be\n"
    "                     root's or the caller's, or owned by -u's OWNER, with\n"
    "                     room for -r's N records)\n"
    "  -h, --help         print this help\n"
    "  -V, --version      print the version\n"
    "  --                 end of options\n"
    "\n"
    "Exit status: 0 done, or --check found nothing; 1 an error, a refusal, or\n"
    "--check found something; 2 usage error.\n";

const struct option LongOptions[] = {
    {"group", required_argument, nullptr, 'g'}, {"owner", required_argument, nullptr, 'u'},
    {"mode", required_argument, nullptr, 'm'},  {"records", required_argument, nullptr, 'r'},
    {"check", no_argument, nullptr, 'c'},       {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},     {nullptr, 0, nullptr, 0},
};

int ParseArgs(int argc, char **argv, Options *O, UsageError *E)
{
    opterr = 0; // main says what went wrong, in one place
    int C;
    // One thread: getopt's shared state is this parse's alone.
    while ((C = getopt_long(argc, argv, ":g:u:m:r:chV", LongOptions, nullptr)) != -1) { // NOLINT(concurrency-mt-unsafe)
        if (C == 'c' || C == 'h' || C == 'V') {
            (C == 'c' ? O->Check : C == 'h' ? O->Help : O->Version) = true;
        } else if (C == 'g' || C == 'u' || C == 'm' || C == 'r') {
            if (OptionValue(C, optarg, O, E) != 0)
                return -EINVAL;
        } else {
            *E = UsageError::FromGetopt(C, optopt, argv[optind - 1]);
            return -EINVAL;
        }
    }
    if (argc - optind > 1)
        *E = UsageError::Named("too many arguments");
    else if (optind < argc && argv[optind][0] == '\0')
        *E = UsageError::Named("invalid key file", "", ": the name is empty");
    else if (O->Check && O->Asked && !O->Help && !O->Version)
        *E = UsageError::Named("--check changes nothing: it takes no -g or -m");
    else {
        if (optind < argc)
            O->KeyFile = argv[optind];
        return 0;
    }
    return -EINVAL;
}
