// SPDX-License-Identifier: MIT
// gsm_MSQ_setup's arguments: its usage, the options and their values (see
// setup.h).
#include "setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>

namespace {

// The most records -r takes: a room the kernel still holds as an int.
constexpr unsigned long MaxRecords = 0x7fffffffUL / RecordBytes;
static_assert(MaxRecords == 4194303, "the usage error names the largest");

// 0 and the number, or -EINVAL when S is not all decimal digits or is
// larger than Max.
int ParseNumber(const char *S, unsigned long Max, unsigned long *Out)
{
    if (*S == '\0' || strspn(S, "0123456789") != strlen(S))
        return -EINVAL;
    errno = 0;
    unsigned long V = strtoul(S, nullptr, 10);
    if (errno != 0 || V > Max)
        return -EINVAL;
    *Out = V;
    return 0;
}

// A user's or a group's number, else its name in the database; a string of
// digits is always a number, never a name, and at most the largest valid id
// ((uid_t)-1 means "unchanged" to the kernel).
int ParseId(const char *S, bool Group, unsigned *Id)
{
    unsigned long V = 0;
    if (strspn(S, "0123456789") == strlen(S)) {
        int Rc = ParseNumber(S, 0xfffffffeUL, &V);
        *Id = static_cast<unsigned>(V);
        return Rc;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
    const struct passwd *Pw = Group ? nullptr : getpwnam(S);
    const struct group *Gr = Group ? getgrnam(S) : nullptr; // NOLINT(concurrency-mt-unsafe): one thread
    if (Pw == nullptr && Gr == nullptr)
        return -EINVAL;
    *Id = Group ? Gr->gr_gid : Pw->pw_uid;
    return 0;
}

// An octal mode of at most 0777, leading zeros allowed (00660 is 0660);
// -EINVAL otherwise.
int ParseMode(const char *S, mode_t *Mode)
{
    const char *Digits = S + strspn(S, "0");
    if (*S == '\0' || strspn(S, "01234567") != strlen(S) || strlen(Digits) > 3)
        return -EINVAL;
    *Mode = static_cast<mode_t>(strtoul(S, nullptr, 8));
    return 0;
}

// Why Mode breaks the rule (setup.h), as the tail of "mode 'ARG'";
// nullptr when it keeps it. A class's write without read comes first, as
// it shuts senders out; then others who may read, as they take commands.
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
    const ClassFault F[] = {JudgeClass(Mode >> 6), JudgeClass(Mode >> 3)};
    for (int I = 0; I < 2; ++I)
        if (F[I] == ClassFault::WriteOnly)
            return Tails[I][0];
    if (JudgeClass(Mode) == ClassFault::WriteOnly)
        return " lets others write but not read: gsm_MSQ asks for both, so those senders would be shut out";
    if ((Mode & S_IROTH) != 0)
        return " lets others read: any local process could take the commands before the consumer sees them";
    if ((Mode & 07) != 0)
        return " lets others in: only the owner and the group may have rights";
    for (int I = 0; I < 2; ++I)
        if (F[I] != ClassFault::None)
            return Tails[I][F[I] == ClassFault::ReadOnly ? 1 : 2];
    return (Mode & 0660) == 0 ? " lets nobody post: the owner, the group or both need read and write" : nullptr;
}

// 0, or -EINVAL with *E saying what was wrong with an option's value.
int OptionValue(int C, const char *Arg, Options *O, UsageError *E)
{
    if (C == 'g' && ParseId(Arg, true, &O->Want.Gid) != 0)
        *E = UsageError::Named("no such group", Arg);
    else if (C == 'u' && ParseId(Arg, false, &O->Want.Uid) != 0)
        *E = UsageError::Named("no such user", Arg);
    else if (C == 'm' && ParseMode(Arg, &O->Want.Mode) != 0)
        *E = UsageError::Named("invalid mode", Arg, ": an octal number up to 0777");
    else if (C == 'm' && ModeRefused(O->Want.Mode) != nullptr)
        *E = UsageError::Named("mode", Arg, ModeRefused(O->Want.Mode));
    else if (C == 'r' && (ParseNumber(Arg, MaxRecords, &O->Records) != 0 || O->Records == 0))
        *E = UsageError::Named("invalid number of records", Arg, ": a whole number from 1 to 4194303");
    else
        return 0;
    return -EINVAL;
}

} // namespace

ClassFault JudgeClass(mode_t Bits)
{
    using F = ClassFault;
    static const F Of[] = {F::None, F::Execute, F::WriteOnly, F::WriteOnly, F::ReadOnly, F::ReadOnly, F::None, F::Execute};
    return Of[Bits & 07];
}

// The only copy of the usage: --help prints it.
// --check is a form of its own: it takes no -g or -m; -u and -r name the
// owner and the room it is to find.
const char Usage[] = "usage: gsm_MSQ_setup [-g GROUP] [-u OWNER] [-m MODE] [-r RECORDS] [KEY_FILE]\n"
                     "       gsm_MSQ_setup -c|--check [-u OWNER] [-r RECORDS] [KEY_FILE]\n";
const char Help[] =
    "\n"
    "Makes the GSM command queue behind KEY_FILE (default " GSM_CMD_KEY_FILE "),\n"
    "and its key file and directory when missing, before anyone posts, so that\n"
    "only its owner and group may post; what it keeps, replaces or refuses is\n"
    "in gsm_MSQ_setup(8). Prints one line for each thing made or changed.\n"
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
    bool Sets = false; // -g or -m, which --check does not take
    int C;
    // One thread: getopt's shared state is this parse's alone.
    while ((C = getopt_long(argc, argv, ":g:u:m:r:chV", LongOptions, nullptr)) != -1) { // NOLINT(concurrency-mt-unsafe)
        Sets = Sets || C == 'g' || C == 'm';
        if (C == 'c' || C == 'h' || C == 'V') {
            (C == 'c' ? O->Check : C == 'h' ? O->Help : O->Version) = true;
        } else if (C == '?' || C == ':') {
            *E = UsageError::FromGetopt(C, optopt, argv[optind - 1]);
            return -EINVAL;
        } else if (OptionValue(C, optarg, O, E) != 0) {
            return -EINVAL;
        }
    }
    if (argc - optind > 1)
        *E = UsageError::Named("too many arguments");
    else if (optind < argc && argv[optind][0] == '\0')
        *E = UsageError::Named("invalid key file", "", ": the name is empty");
    else if (O->Check && Sets && !O->Help && !O->Version)
        *E = UsageError::Named("--check changes nothing: it takes no -g or -m");
    else {
        if (optind < argc)
            O->KeyFile = argv[optind];
        return 0;
    }
    return -EINVAL;
}
