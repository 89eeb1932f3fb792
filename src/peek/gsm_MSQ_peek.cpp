// SPDX-License-Identifier: MIT
/*
 * Answers "is my command still waiting, and is anyone reading?" for the GSM
 * command queue behind KEY_FILE: its state, then every waiting record in
 * order, copied out with MSG_COPY so that nothing is taken. It creates
 * nothing. Only --drain changes anything: it takes the waiting records out,
 * each once its line was read. --metrics and --stuck serve monitors.
 * Only this file words what a user reads and sets the exit status; the
 * parts (peek.h) return facts and -errno. The C++ runtime is not needed
 * (the tool links with the C driver): stdio, malloc, no static objects
 * with constructors.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include "gsm_cmd.h"
#include "peek.h"
#include "tool_words.h"

#ifndef CMDMSQ_VERSION
#define CMDMSQ_VERSION "unknown"
#endif

namespace {

constexpr char Prog[] = "gsm_MSQ_peek";

// The only copy of the usage: --help prints it.
constexpr char Usage[] =
    "usage: gsm_MSQ_peek [-j|--json] [-d|--drain [-n|--count N]] [KEY_FILE]\n"
    "       gsm_MSQ_peek -m|--metrics [-o|--output FILE] [KEY_FILE]\n"
    "       gsm_MSQ_peek -s|--stuck SECONDS [KEY_FILE]\n";
constexpr char Help[] =
    "\n"
    "Shows the GSM command queue behind KEY_FILE (default " GSM_CMD_KEY_FILE "):\n"
    "its state, then every waiting record, oldest first, without taking any out.\n"
    "Creates nothing. Bytes outside printable ASCII are shown as \\xNN.\n"
    "\n"
    "  -j, --json     print one JSON document instead\n"
    "  -d, --drain    take the waiting records out, showing each before it is\n"
    "                 taken (clears a stuck queue); into a pipe, a UNIX stream\n"
    "                 socket or a terminal, each is taken only once its line was\n"
    "                 read; a signal that would end it (SIGINT, SIGTERM, ...)\n"
    "                 stops it between records, then ends it\n"
    "  -n, --count N  with --drain: take at most N records\n"
    "  -m, --metrics  print the state alone for Prometheus (text exposition\n"
    "                 format); a missing key file or queue is\n"
    "                 gsm_msq_queue_present 0, not an error\n"
    "  -o, --output FILE\n"
    "                 with --metrics: replace FILE whole (mode 0644) instead; a\n"
    "                 regular file or none, in directories only root or the\n"
    "                 caller may write\n"
    "  -s, --stuck SECONDS\n"
    "                 exit 1 with a line saying why when records wait and none\n"
    "                 was received for more than SECONDS, 0 when none is stuck\n"
    "                 (or no queue was made), 3 when it cannot tell\n"
    "  -h, --help     print this help\n"
    "  -V, --version  print the version\n"
    "  --             end of options\n"
    "\n"
    "Exit status: 0 shown; 1 key file or queue missing (but for --metrics and\n"
    "--stuck), permission denied, another system error, output that cannot be\n"
    "written, or --stuck finding records stuck; 2 usage error; 3 --stuck cannot\n"
    "tell (key file missing, permission denied, another error). A drain stopped\n"
    "by a signal ends by that signal.\n";

const struct option LongOptions[] = {
    {"json", no_argument, nullptr, 'j'},    {"drain", no_argument, nullptr, 'd'},
    {"count", required_argument, nullptr, 'n'},
    {"metrics", no_argument, nullptr, 'm'}, {"output", required_argument, nullptr, 'o'},
    {"stuck", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

struct Options {
    bool Json = false, Drain = false, Metrics = false, Help = false, Version = false;
    unsigned long Count = 0; // 0: no bound but the records waiting at the start
    unsigned long Stuck = 0; // 0: not asked
    const char *Output = nullptr; // nullptr: standard output
    const char *KeyFile = GSM_CMD_KEY_FILE;
};

// A whole number from 1 on, in decimal: 0, or -EINVAL.
int ParseCount(const char *S, unsigned long *N)
{
    if (*S < '0' || *S > '9')
        return -EINVAL;
    char *End = nullptr;
    errno = 0;
    *N = strtoul(S, &End, 10);
    return errno != 0 || *End != '\0' || *N == 0 ? -EINVAL : 0;
}

// 0, or -EINVAL with *E saying what was wrong. Options may come in any
// order until "--"; a lone "-" is a path like any other.
int ParseArgs(int argc, char **argv, Options *O, UsageError *E)
{
    opterr = 0; // main says what went wrong, in one place
    const char *CountArg = nullptr;
    const char *StuckArg = nullptr;
    int C;
    // One thread: getopt's shared state is this parse's alone.
    while ((C = getopt_long(argc, argv, ":jdn:mo:s:hV", LongOptions, nullptr)) != -1) { // NOLINT(concurrency-mt-unsafe)
        switch (C) {
        case 'j': O->Json = true; break;
        case 'd': O->Drain = true; break;
        case 'n': CountArg = optarg; break;
        case 'm': O->Metrics = true; break;
        case 'o': O->Output = optarg; break;
        case 's': StuckArg = optarg; break;
        case 'h': O->Help = true; break;
        case 'V': O->Version = true; break;
        default:
            *E = UsageError::FromGetopt(C, optopt, argv[optind - 1]);
            return -EINVAL;
        }
    }
    const bool Stuck = StuckArg != nullptr;
    // In order: the first that holds is the one said.
    const struct {
        bool Holds;
        UsageError Says;
    } Wrong[] = {
        {argc - optind > 1, UsageError::Named("too many arguments")},
        {CountArg != nullptr && ParseCount(CountArg, &O->Count) != 0, UsageError::Named("invalid count", CountArg)},
        {CountArg != nullptr && !O->Drain, UsageError::Named("--count takes records out: it needs --drain")},
        {Stuck && ParseCount(StuckArg, &O->Stuck) != 0, UsageError::Named("invalid seconds", StuckArg)},
        {O->Metrics && (O->Json || O->Drain || Stuck),
         UsageError::Named("--metrics goes alone: not with --json, --drain or --stuck")},
        {Stuck && (O->Json || O->Drain), UsageError::Named("--stuck goes alone: not with --json or --drain")},
        {O->Output != nullptr && !O->Metrics, UsageError::Named("--output writes the metrics: it needs --metrics")},
        {O->Output != nullptr && *O->Output == '\0',
         UsageError::Named("invalid output file", O->Output, ": an empty path names no file")},
    };
    for (const auto &W : Wrong) {
        // cppcheck-suppress useStlAlgorithm ; no <algorithm> in a C-driver link
        if (W.Holds) {
            *E = W.Says;
            return -EINVAL;
        }
    }
    if (optind < argc)
        O->KeyFile = argv[optind];
    return 0;
}

// Where the tool's lines for people go: standard error, or during a drain
// a buffer written at its end, so that no write to it holds a stop back.
FILE *Err = stderr;

// Each failure in one line, the key file's path escaped.
int Fail(const Queue &Q, const Failure &F)
{
    const char *Why = QueueReason(F.Err);
    auto Key = static_cast<unsigned>(Q.Key);
    if (F.Where == Phase::Output)
        Say(Err, "%s: standard output: %s\n", Prog, Why);
    else if (F.Where == Phase::KeyFile)
        Say(Err, "%s: %P: key file: %s\n", Prog, Q.KeyFile, Why);
    else if (F.Where == Phase::Queue && F.Err == -ENOENT)
        Say(Err, "%s: %P: no queue with key 0x%08x: nothing has posted since the key file was made, or it was "
                 "removed\n", Prog, Q.KeyFile, Key);
    else if (F.Where == Phase::Queue)
        Say(Err, "%s: %P: queue with key 0x%08x: %s\n", Prog, Q.KeyFile, Key, Why);
    else if (F.Where == Phase::Record)
        Say(Err, "%s: %P: record %ld: %s\n", Prog, Q.KeyFile, F.Position, Why);
    else if (F.Err == -EIDRM)
        Say(Err, "%s: %P: queue %d with key 0x%08x was removed\n", Prog, Q.KeyFile, Q.Id, Key);
    else
        Say(Err, "%s: %P: queue %d with key 0x%08x: %s\n", Prog, Q.KeyFile, Q.Id, Key, Why);
    return 1;
}

int List(const Queue &Q, bool Json)
{
    Listing L;
    Failure F = TakeListing(Q.Id, &L);
    // A listing needs the state its records were copied under, and a queue
    // that is gone has none: an earlier pass is never shown instead.
    if (F.Failed() && (F.Where == Phase::State || F.Err == -EIDRM)) {
        FreeListing(&L);
        return Fail(Q, F);
    }
    Sink S = {stdout, Json, false, 0};
    PutState(&S, Q, SeenOf(L.Shown.Before, !L.CanCopy ? -1 : L.Stable ? 1 : 0));
    PutBegin(&S, L.CanCopy);
    for (size_t At = 0, I = 0; I < L.Shown.Count; ++I)
        PutRecord(&S, static_cast<long>(I), RecordAt(L.Shown, &At), L.Limit);
    PutEnd(&S, L.CanCopy, 0, F.Err, 0);
    int Out = Flush(stdout);
    if (!L.CanCopy)
        fprintf(Err, "%s: this kernel cannot copy records out (MSG_COPY): showing the state alone\n", Prog);
    else if (!L.Stable && !F.Failed())
        fprintf(Err, "%s: the queue kept changing while it was listed: showing the last listing, which may not "
                     "match the state\n", Prog);
    FreeListing(&L);
    if (Out != 0)
        return Fail(Q, Failure::At(Phase::Output, Out));
    return F.Failed() ? Fail(Q, F) : 0;
}

// A record taken whose line did not get out is shown here, as text, so
// that none taken goes unreported.
void PutUnshown(const Drainer &D)
{
    if (!D.Unshown)
        return;
    fprintf(Err, "%s: taken, but its line did not reach standard output:\n", Prog);
    Sink E = {Err, false, true, 0};
    PutCorrection(&E, D.LeftAt, D.Left);
}

const char *Plural(long N)
{
    return N == 1 ? "" : "s";
}

// The drain's end: its closing line, then its words for people. A stop
// signal (also one during the closing write) ends it by that signal, its
// closing line written only as far as the output takes it at once.
int DrainEnd(const Queue &Q, Drainer *D, Failure F)
{
    if (F.Where == Phase::Output) {
        PutUnshown(*D);
        fprintf(Err, "%s: standard output: %s: %sdrain stopped after %ld record%s, the rest left waiting\n", Prog,
                Reason(-F.Err), D->CutBack ? "cut back to its last whole line, " : "", D->Taken, Plural(D->Taken));
        return 1;
    }
    bool Closed = false; // a closing line under way when the stop came
    if (F.Where != Phase::Stopped && StopSig == 0) {
        PutEnd(&D->S, true, D->Taken, F.Err, 0);
        int Out = Push(D, true);
        if (Out != -EINTR)
            return F.Failed() ? Fail(Q, F) : Out != 0 ? Fail(Q, Failure::At(Phase::Output, Out)) : 0;
        // Nothing of it out yet: the closing line says the stop instead.
        Closed = D->Sent > 0;
        if (!Closed) {
            rewind(D->Buf);
            D->Len = 0;
        }
    }
    if (!Closed)
        PutEnd(&D->S, true, D->Taken, 0, StopSig);
    if (Push(D, false) != 0)
        PutUnshown(*D);
    fprintf(Err, "%s: interrupted by %s: drain stopped after %ld record%s, the rest left waiting\n", Prog,
            SignalName(StopSig), D->Taken, Plural(D->Taken));
    return 128 + StopSig;
}

// Why the drain refuses its output before it takes anything.
void PutRefusal(int Why, int Holder)
{
    if (Why == -ESOCKTNOSUPPORT)
        fprintf(Err, "%s: standard output is a socket whose peer may discard what it has not read, unknown to "
                     "this tool: nothing taken; drain into a file, a pipe or a UNIX stream socket\n", Prog);
    else
        fprintf(Err, "%s: standard output is a pipe that this tool holds open for reading too (descriptor %d), "
                     "so it could never learn that its reader went away: nothing taken\n", Prog, Holder);
}

int DrainAndShow(const Queue &Q, bool Json, unsigned long Count)
{
    Channel Out;
    int Rc = OpenChannel(&Out, STDOUT_FILENO);
    if (Rc != 0)
        return Fail(Q, Failure::At(Phase::Output, Rc));
    int Holder = -1;
    if ((Rc = Unfit(Out, &Holder)) != 0) {
        PutRefusal(Rc, Holder);
        CloseChannel(&Out);
        return 1;
    }
    struct msqid_ds Ds;
    if ((Rc = CatchStops()) != 0 || (Rc = ReadState(Q.Id, &Ds)) != 0) {
        CloseChannel(&Out);
        return Fail(Q, Failure::At(Phase::State, Rc));
    }
    Drainer D = {};
    D.Id = Q.Id;
    D.Out = &Out;
    D.Buf = open_memstream(&D.Text, &D.Len);
    D.S = {D.Buf, Json, true, 0};
    // The records waiting now bound the drain, so that a sender that never
    // stops cannot keep it going; --count bounds it further.
    int Status;
    if (D.Buf == nullptr) {
        Status = Fail(Q, Failure::At(Phase::Output, -ENOMEM));
    } else {
        const unsigned long Max = Count != 0 && Count < Ds.msg_qnum ? Count : Ds.msg_qnum;
        PutState(&D.S, Q, SeenOf(Ds, -1));
        PutBegin(&D.S, true);
        Status = DrainEnd(Q, &D, Drain(&D, Max));
        (void)fclose(D.Buf);
    }
    free(D.Text);
    Release(&D.Copy);
    Release(&D.Again);
    Release(&D.Raw);
    CloseChannel(&Out);
    return Status;
}

// The metrics into Path, replaced whole.
int MetricsToFile(const char *Path, const Seen &L, const char *KeyFile)
{
    char *Text = nullptr;
    size_t Len = 0;
    FILE *M = open_memstream(&Text, &Len);
    if (M == nullptr)
        return Fail(Queue{Path, 0, -1}, Failure::At(Phase::Output, -ENOMEM));
    PutMetrics(M, KeyFile, CMDMSQ_VERSION, L);
    FileFault F = {};
    int Rc = fclose(M) != 0 ? -ENOMEM : WriteMetricsFile(Path, Text, Len, &F);
    free(Text);
    if (Rc == 0)
        return 0;
    if (F.Why != DirFault::None) {
        const DirSeen D = {F.Dir, F.Via, F.St, -1};
        Say(Err, "%s: %P: ", Prog, Path);
        PutDir(Err, D);
        fputs(": ", Err);
        PutDirFault(Err, D, F.Why);
        fputs(": not written\n", Err);
        return 1;
    }
    const mode_t T = F.St.st_mode & S_IFMT;
    const char *What = T == S_IFLNK ? "a symbolic link" : T == S_IFDIR ? "a directory" : T == S_IFIFO ? "a FIFO"
                       : T == S_IFCHR || T == S_IFBLK ? "a device" : "a socket";
    if (Rc == -EEXIST)
        Say(Err, "%s: %P: not a regular file (%s): left as it is\n", Prog, Path, What);
    else if (Rc == -EISDIR && F.Step == nullptr)
        Say(Err, "%s: %P: names a directory, not a file\n", Prog, Path);
    else
        Say(Err, "%s: %P: %s: %s\n", Prog, Path, F.Step, Reason(-Rc));
    return 1;
}

// One line on standard output when the consumer looks stuck, and status 1.
// The kernel keeps no record's age, only the last send, the last receive
// and the queue's last change (made, or IPC_SET): a queue never received
// from counts from that change, never longer than the truth. A clock set
// back is never stuck.
int ReportStall(const Queue &Q, const Seen &L, unsigned long Seconds)
{
    if (!L.Present || L.Ds.msg_qnum == 0)
        return FinishOutput(Prog, 0);
    const bool Never = L.Ds.msg_rtime == 0;
    const long long Quiet = static_cast<long long>(time(nullptr)) -
                            static_cast<long long>(Never ? L.Ds.msg_ctime : L.Ds.msg_rtime);
    if (Quiet <= 0 || static_cast<unsigned long long>(Quiet) <= Seconds)
        return FinishOutput(Prog, 0);
    auto N = static_cast<unsigned long>(L.Ds.msg_qnum);
    Say(stdout, "%s: %P: stuck: %lu record%s waiting, ", Prog, Q.KeyFile, N, N == 1 ? "" : "s");
    if (Never)
        fprintf(stdout, "none ever received, the queue made or set %lld s ago\n", Quiet);
    else
        fprintf(stdout, "none received for %lld s\n", Quiet);
    return FinishOutput(Prog, 1);
}

// --stuck's own status when it cannot tell.
constexpr int CannotTell = 3;

// --metrics and --stuck: the state alone, read once; a queue not made is a
// fact for them, not a failure; for --stuck a missing key file is not.
int Watch(const Options &O)
{
    Queue Q;
    Seen L;
    Failure F = LookAt(O.KeyFile, &Q, &L);
    if (O.Stuck != 0 && !F.Failed() && !L.Present && Q.Key == -1)
        F = Failure::At(Phase::KeyFile, -ENOENT);
    if (F.Failed())
        return O.Stuck != 0 ? (Fail(Q, F), CannotTell) : Fail(Q, F);
    if (O.Stuck != 0)
        return ReportStall(Q, L, O.Stuck);
    if (O.Output != nullptr)
        return MetricsToFile(O.Output, L, O.KeyFile);
    PutMetrics(stdout, O.KeyFile, CMDMSQ_VERSION, L);
    return FinishOutput(Prog, 0);
}

} // namespace

int main(int argc, char **argv)
{
    // A reader gone must give EPIPE, and a file over the size limit EFBIG,
    // said with status 1, not a silent death by SIGPIPE or SIGXFSZ.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    Options O;
    UsageError E = UsageError::Named("");
    if (ParseArgs(argc, argv, &O, &E) != 0) {
        PutUsageError(stderr, Prog, E, LongOptions);
        return 2;
    }
    if (O.Help)
        return PrintText(Prog, Usage, Help);
    if (O.Version)
        return PrintText(Prog, "gsm_MSQ_peek " CMDMSQ_VERSION, "\n");
    if (O.Metrics || O.Stuck != 0)
        return Watch(O);
    Queue Q;
    Failure F = OpenQueue(O.KeyFile, &Q);
    if (F.Failed())
        return Fail(Q, F);
    if (!O.Drain)
        return List(Q, O.Json);
    // The drain's words wait in a buffer, written at its end without
    // holding a stop back (standard error may be a full pipe, or a
    // terminal held by ^S).
    char *Words = nullptr;
    size_t Len = 0;
    Err = open_memstream(&Words, &Len);
    if (Err == nullptr) {
        Err = stderr;
        return Fail(Q, Failure::At(Phase::Output, -ENOMEM));
    }
    int Status = DrainAndShow(Q, O.Json, O.Count);
    (void)fclose(Err);
    Channel E2;
    size_t Done = 0;
    if (Len > 0 && OpenChannel(&E2, STDERR_FILENO) == 0)
        (void)WriteAll(E2, Words, Len, StopSig == 0, &Done);
    free(Words);
    // A stop that came even after the drain's end is not swallowed.
    if (StopSig != 0)
        DieBy(StopSig);
    return Status;
}
