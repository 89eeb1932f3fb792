// SPDX-License-Identifier: MIT
/*
 * Locks the GSM command queue down before anyone posts: gsm_MSQ makes a
 * missing queue open to every local process (mode 0666), but uses an
 * existing one with the permissions it has. So this makes what is missing
 * (the key file's directory, the key file, the queue) and gives the queue
 * the mode, owner and group asked; an existing queue is set in place, its
 * identifier and records kept. --check changes nothing and reports what
 * lets others post, for a device's health check.
 *
 * Exit status: 0 done (or nothing found), 1 an error or something found,
 * 2 a usage error. Only this file decides what a user is told; the steps
 * (gsm_MSQ_setup_steps.cpp) return 0 or -errno. Paths and arguments are
 * shown as gsm_MSQ_peek shows records, so a name cannot play tricks on the
 * terminal. Links with the C driver: stdio and libc only.
 */
#include "gsm_MSQ_setup.h"
#include "gsm_cmd.h"
#include "tool_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <getopt.h>
#include <unistd.h>

#ifndef CMDMSQ_VERSION
#define CMDMSQ_VERSION "unknown"
#endif

namespace {

constexpr char Name[] = "gsm_MSQ_setup";
// The only copy of the usage: --help prints it.
// --check is a form of its own: it takes no -g, -u or -m.
constexpr char Usage[] = "usage: gsm_MSQ_setup [-g GROUP] [-u OWNER] [-m MODE] [KEY_FILE]\n"
                         "       gsm_MSQ_setup -c|--check [KEY_FILE]\n";
constexpr char Help[] =
    "\n"
    "Makes the GSM command queue behind KEY_FILE (default " GSM_CMD_KEY_FILE ")\n"
    "before anyone posts, so that only its owner and group may post: the key\n"
    "file's directory (mode 0755) and the key file (0600) when missing, then the\n"
    "queue with MODE, OWNER and GROUP. An existing queue is set in place, its\n"
    "records kept. Prints one line for each thing made or changed.\n"
    "\n"
    "  -g, --group=GROUP  the queue's group, name or number (default: the caller's)\n"
    "  -u, --owner=OWNER  the queue's owner, name or number (default: the caller's)\n"
    "  -m, --mode=MODE    the queue's permissions, octal (default 0660); a class\n"
    "                     that may write must also read: gsm_MSQ asks for both\n"
    "  -c, --check        change nothing; print each thing that lets others post\n"
    "                     (alone: with -g, -u or -m it is a usage error)\n"
    "  -h, --help         print this help\n"
    "  -V, --version      print the version\n"
    "  --                 end of options\n"
    "\n"
    "Exit status: 0 done, or --check found nothing; 1 an error, or --check found\n"
    "something; 2 usage error.\n";
constexpr mode_t DefaultMode = 0660;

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

// ---- options ---------------------------------------------------------

struct Options {
    QueuePerm Want = {DefaultMode, geteuid(), getegid()};
    bool Asked = false; // -g, -u or -m given
    bool Check = false;
    bool Help = false;
    bool Version = false;
    const char *KeyFile = GSM_CMD_KEY_FILE;
};

// Why a mode is refused, after the quoted mode; one thread, so one buffer.
const char *RefusedTail(mode_t WriteBit)
{
    static char Tail[160];
    const char *Who = WriteBit == S_IWUSR ? "the owner" : WriteBit == S_IWGRP ? "the group" : "others";
    (void)snprintf(Tail, sizeof Tail,
                   " lets %s write but not read: gsm_MSQ asks for both, so those senders "
                   "would be shut out",
                   Who);
    return Tail;
}

// 0, or -EINVAL with *E saying what was wrong with an option's value.
int OptionValue(int C, const char *Arg, Options *O, UsageError *E)
{
    O->Asked = true;
    if (C == 'g' && ParseGroup(Arg, &O->Want.Gid) != 0)
        *E = UsageError::Named("no such group", Arg);
    else if (C == 'u' && ParseUser(Arg, &O->Want.Uid) != 0)
        *E = UsageError::Named("no such user", Arg);
    else if (C == 'm' && ParseMode(Arg, &O->Want.Mode) != 0)
        *E = UsageError::Named("invalid mode", Arg, ": an octal number up to 0777");
    else if (C == 'm' && WriterWithoutRead(O->Want.Mode) != 0)
        *E = UsageError::Named("mode", Arg, RefusedTail(WriterWithoutRead(O->Want.Mode)));
    else
        return 0;
    return -EINVAL;
}

const struct option LongOptions[] = {
    {"group", required_argument, nullptr, 'g'}, {"owner", required_argument, nullptr, 'u'},
    {"mode", required_argument, nullptr, 'm'},  {"check", no_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// 0, or -EINVAL with *E saying what was wrong. Options may come in any
// order until "--"; a lone "-" is a path like any other.
int ParseArgs(int argc, char **argv, Options *O, UsageError *E)
{
    opterr = 0; // main says what went wrong, in one place
    int C;
    // One thread: getopt's shared state is this parse's alone.
    while ((C = getopt_long(argc, argv, ":g:u:m:chV", LongOptions, nullptr)) != -1) { // NOLINT(concurrency-mt-unsafe)
        switch (C) {
        case 'c': O->Check = true; break;
        case 'h': O->Help = true; break;
        case 'V': O->Version = true; break;
        case 'g':
        case 'u':
        case 'm':
            if (OptionValue(C, optarg, O, E) != 0)
                return -EINVAL;
            break;
        default:
            *E = UsageError::FromGetopt(C, optopt, argv[optind - 1]);
            return -EINVAL;
        }
    }
    if (argc - optind > 1) {
        *E = UsageError::Named("too many arguments");
        return -EINVAL;
    }
    if (optind < argc)
        O->KeyFile = argv[optind];
    if (O->Check && O->Asked && !O->Help && !O->Version) {
        *E = UsageError::Named("--check changes nothing: it takes no -g, -u or -m");
        return -EINVAL;
    }
    return 0;
}

// ---- making ----------------------------------------------------------

// On stdout: What, the path shown escaped, then Tail (which ends the line).
void Line(const char *What, const char *Path, const char *Tail)
{
    fputs(What, stdout);
    PutPath(stdout, Path);
    fputs(Tail, stdout);
}

// "queue KEY: made, ..." or only what changed, old -> new.
void ShowQueue(const QueueChange &C)
{
    const QueuePerm &New = C.New;
    printf("queue 0x%08x:", static_cast<unsigned>(C.Key));
    if (C.Made) {
        printf(" made, mode %04o, owner %u, group %u\n", static_cast<unsigned>(New.Mode),
               static_cast<unsigned>(New.Uid), static_cast<unsigned>(New.Gid));
        return;
    }
    const QueuePerm &Old = C.Old;
    const char *Sep = " ";
    if (Old.Mode != New.Mode) {
        printf("%smode %04o -> %04o", Sep, static_cast<unsigned>(Old.Mode), static_cast<unsigned>(New.Mode));
        Sep = ", ";
    }
    if (Old.Uid != New.Uid) {
        printf("%sowner %u -> %u", Sep, static_cast<unsigned>(Old.Uid), static_cast<unsigned>(New.Uid));
        Sep = ", ";
    }
    if (Old.Gid != New.Gid)
        printf("%sgroup %u -> %u", Sep, static_cast<unsigned>(Old.Gid), static_cast<unsigned>(New.Gid));
    putchar('\n');
}

int Apply(const Options &O)
{
    char Dir[4096];
    int Rc = KeyDirOf(O.KeyFile, Dir, sizeof Dir);
    if (Rc != 0)
        return FinishOutput(Name, Fail(O.KeyFile, "key file", Rc));
    bool Made = false;
    if ((Rc = MakeDir(Dir, &Made)) != 0)
        return FinishOutput(Name, Fail(Dir, "directory", Rc));
    if (Made)
        Line("directory ", Dir, ": made, mode 0755\n");
    if ((Rc = MakeKeyFile(O.KeyFile, &Made)) != 0)
        return FinishOutput(Name, Fail(O.KeyFile, "key file", Rc));
    if (Made)
        Line("key file ", O.KeyFile, ": made, mode 0600\n");
    QueueChange C;
    if ((Rc = SetQueue(O.KeyFile, O.Want, &C)) != 0)
        return FinishOutput(Name, FailQueue(O.KeyFile, C.Key, Rc));
    if (C.Made || !SamePerm(C.Old, C.New))
        ShowQueue(C);
    return FinishOutput(Name, 0);
}

// ---- checking --------------------------------------------------------

// Each directory from the key file's up to "/": whoever may replace an
// entry in one can put another key file in its place, and the next gsm_MSQ
// then makes a new queue, open to everyone, that the consumer never reads.
int CheckDirs(const char *KeyFile, int *Found)
{
    char Dir[4096];
    int Rc = AbsoluteKeyDir(KeyFile, Dir, sizeof Dir);
    if (Rc != 0)
        return Fail(KeyFile, "key file's directory", Rc);
    for (bool More = true; More; More = UpOneDir(Dir)) {
        struct stat St;
        if (stat(Dir, &St) != 0) {
            if (errno == ENOENT)
                continue; // gsm_MSQ makes nothing there; the queue line says so
            return Fail(Dir, "directory", -errno);
        }
        mode_t Bit = OpenDirBit(St);
        if (Bit == 0)
            continue;
        char Who[64];
        if (Bit == S_IWOTH)
            (void)snprintf(Who, sizeof Who, "others");
        else if (Bit == S_IWGRP)
            (void)snprintf(Who, sizeof Who, "group %u", static_cast<unsigned>(St.st_gid));
        else
            (void)snprintf(Who, sizeof Who, "its owner, uid %u", static_cast<unsigned>(St.st_uid));
        char Tail[256];
        (void)snprintf(Tail, sizeof Tail,
                       ": writable by %s (mode %04o) without the sticky bit: the key file can be "
                       "replaced, and the next gsm_MSQ makes a new queue open to everyone\n",
                       Who, static_cast<unsigned>(St.st_mode & 07777));
        Line("directory ", Dir, Tail);
        ++*Found;
    }
    return 0;
}

const char *KindOf(mode_t Mode)
{
    if (S_ISLNK(Mode))
        return "a symbolic link";
    if (S_ISDIR(Mode))
        return "a directory";
    return "a special file";
}

int CheckKeyFile(const char *KeyFile, int *Found)
{
    struct stat St;
    if (lstat(KeyFile, &St) != 0)
        return errno == ENOENT ? 0 : Fail(KeyFile, "key file", -errno);
    char Tail[128];
    if (!S_ISREG(St.st_mode)) {
        (void)snprintf(Tail, sizeof Tail, ": not a regular file (%s)\n", KindOf(St.st_mode));
        Line("key file ", KeyFile, Tail);
        ++*Found;
    }
    if (St.st_uid != geteuid()) {
        (void)snprintf(Tail, sizeof Tail, ": owned by uid %u, not by the caller (uid %u)\n",
                       static_cast<unsigned>(St.st_uid), static_cast<unsigned>(geteuid()));
        Line("key file ", KeyFile, Tail);
        ++*Found;
    }
    return 0;
}

int CheckQueue(const char *KeyFile, int *Found)
{
    key_t Key = -1;
    struct msqid_ds Ds;
    int Rc = QueueState(KeyFile, &Key, &Ds);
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
    return 0;
}

int Check(const Options &O)
{
    int Found = 0;
    int Rc = CheckDirs(O.KeyFile, &Found);
    if (Rc == 0)
        Rc = CheckKeyFile(O.KeyFile, &Found);
    if (Rc == 0)
        Rc = CheckQueue(O.KeyFile, &Found);
    return FinishOutput(Name, Rc != 0 || Found != 0 ? 1 : 0);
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
