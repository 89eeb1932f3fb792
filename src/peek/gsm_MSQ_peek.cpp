// SPDX-License-Identifier: MIT
/*
 * Answers "is my command still waiting, and is anyone reading?" for the GSM
 * command queue behind KEY_FILE: the queue's state, then every waiting record
 * in order, copied out with MSG_COPY so that nothing is taken. It never
 * creates the key file or the queue. Only --drain changes anything: it takes
 * the waiting records out, the explicit way to clear a stuck queue.
 * For monitors, --metrics gives the state in Prometheus's text format
 * (--output: into a file replaced whole) and --stuck answers by its exit
 * status whether the consumer looks stuck; for both a missing key file or
 * queue is a queue absent, not an error.
 *
 * Unlike gsm_MSQ this is a tool for people, so it talks: exit 0 when shown,
 * 1 with a line on stderr when the key file or the queue is missing, access
 * is denied, a system call fails or the output cannot be written, 2 on a
 * usage error, named; a drain that a signal stopped ends by that signal.
 *
 * The run reads as gather, then render: the queue side (peek_queue,
 * peek_snapshot, peek_drain) gathers, the rendering (peek_render) writes,
 * and this file words the rest and sets the exit status (tool_words.h).
 *
 * The C++ runtime is not needed (the tool links with the C driver): stdio,
 * malloc, and no static objects with constructors.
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
#include "peek_drain.h"
#include "peek_file.h"
#include "peek_metrics.h"
#include "peek_output.h"
#include "peek_queue.h"
#include "peek_render.h"
#include "peek_snapshot.h"
#include "peek_stop.h"
#include "peek_stuck.h"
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
    "                 taken (clears a stuck queue); into a pipe or a UNIX stream\n"
    "                 socket, each is taken only once the reader has read its\n"
    "                 line; a signal that would end it (SIGINT, SIGTERM, ...)\n"
    "                 stops it between records, then ends it\n"
    "  -n, --count N  with --drain: take at most N records\n"
    "  -m, --metrics  print the state alone for Prometheus (text exposition\n"
    "                 format); a missing key file or queue is\n"
    "                 gsm_msq_queue_present 0, not an error\n"
    "  -o, --output FILE\n"
    "                 with --metrics: replace FILE whole (mode 0644) instead\n"
    "  -s, --stuck SECONDS\n"
    "                 exit 1 with a line saying why when records wait and none\n"
    "                 was received for more than SECONDS; 0 otherwise, also\n"
    "                 when the key file or the queue is missing\n"
    "  -h, --help     print this help\n"
    "  -V, --version  print the version\n"
    "  --             end of options\n"
    "\n"
    "Exit status: 0 shown; 1 key file or queue missing (but for --metrics and\n"
    "--stuck), permission denied, another system error, output that cannot be\n"
    "written, or --stuck finding records stuck; 2 usage error. A drain stopped\n"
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
    bool Json;
    bool Drain;
    bool Metrics;
    bool Help;
    bool Version;
    unsigned long Count; // 0: no bound but the records waiting at the start
    unsigned long Stuck; // 0: not asked
    const char *Output;  // nullptr: standard output
    const char *KeyFile;

    static constexpr Options Defaults()
    {
        return {false, false, false, false, false, 0, 0, nullptr, GSM_CMD_KEY_FILE};
    }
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
    if (argc - optind > 1) {
        *E = UsageError::Named("too many arguments");
        return -EINVAL;
    }
    if (CountArg != nullptr && ParseCount(CountArg, &O->Count) != 0) {
        *E = UsageError::Named("invalid count", CountArg);
        return -EINVAL;
    }
    if (CountArg != nullptr && !O->Drain) {
        *E = UsageError::Named("--count takes records out: it needs --drain");
        return -EINVAL;
    }
    if (StuckArg != nullptr && ParseCount(StuckArg, &O->Stuck) != 0) {
        *E = UsageError::Named("invalid seconds", StuckArg);
        return -EINVAL;
    }
    if (O->Metrics && (O->Json || O->Drain || StuckArg != nullptr)) {
        *E = UsageError::Named("--metrics goes alone: not with --json, --drain or --stuck");
        return -EINVAL;
    }
    if (StuckArg != nullptr && (O->Json || O->Drain)) {
        *E = UsageError::Named("--stuck goes alone: not with --json or --drain");
        return -EINVAL;
    }
    if (O->Output != nullptr && !O->Metrics) {
        *E = UsageError::Named("--output writes the metrics: it needs --metrics");
        return -EINVAL;
    }
    if (optind < argc)
        O->KeyFile = argv[optind];
    return 0;
}

// "gsm_MSQ_peek: KEY_FILE: ", the path escaped.
void PutWhere(const Queue &Q)
{
    fprintf(stderr, "%s: ", Prog);
    PutPath(stderr, Q.KeyFile);
    fputs(": ", stderr);
}

int Fail(const Queue &Q, const Failure &F)
{
    const char *Why = QueueReason(F.Err);
    if (F.Where == Phase::Output) {
        fprintf(stderr, "%s: standard output: %s\n", Prog, Why);
        return 1;
    }
    PutWhere(Q);
    auto Key = static_cast<unsigned>(Q.Key);
    switch (F.Where) {
    case Phase::KeyFile: fprintf(stderr, "key file: %s\n", Why); break;
    case Phase::Queue:
        if (F.Err == -ENOENT)
            fprintf(stderr, "no queue with key 0x%08x: nothing has posted since the key file "
                            "was made, or it was removed\n", Key);
        else
            fprintf(stderr, "queue with key 0x%08x: %s\n", Key, Why);
        break;
    case Phase::Record: fprintf(stderr, "record %ld: %s\n", F.Position, Why); break;
    default:
        if (F.Err == -EIDRM)
            fprintf(stderr, "queue %d with key 0x%08x was removed\n", Q.Id, Key);
        else
            fprintf(stderr, "queue %d with key 0x%08x: %s\n", Q.Id, Key, Why);
        break;
    }
    return 1;
}

int List(const Queue &Q, bool Json)
{
    Snapshot Snap = Snapshot::Empty();
    Failure F = TakeSnapshot(Q.Id, &Snap);
    // A listing needs the state its records were copied under, and a queue
    // that is gone has no listing: an earlier pass is never shown instead.
    if (F.Failed() && (F.Where == Phase::State || F.Err == -EIDRM)) {
        FreeSnapshot(&Snap);
        return Fail(Q, F);
    }
    Sink S = Sink::To(stdout, Json, false);
    PutSnapshot(&S, Q, Snap, F.Err);
    int Out = Flush(stdout);
    if (!Snap.CanCopy)
        fprintf(stderr, "%s: this kernel cannot copy records out (MSG_COPY): "
                        "showing the state alone\n", Prog);
    else if (!Snap.Stable && !F.Failed())
        fprintf(stderr, "%s: the queue kept changing while it was listed: "
                        "showing the last listing, which may not match the state\n", Prog);
    FreeSnapshot(&Snap);
    if (Out != 0)
        return Fail(Q, Failure::At(Phase::Output, Out));
    return F.Failed() ? Fail(Q, F) : 0;
}

// A record taken whose line did not get out is shown on standard error, in
// the text form, so that none is lost.
void PutUnshown(const Drainer &D)
{
    fprintf(stderr, "%s: taken, but its line did not reach standard output:\n", Prog);
    Sink E = Sink::To(stderr, false, true);
    if (D.Left.Instead)
        PutCorrection(&E, D.Left.Position, Correction::TakenInstead(D.Left.Held));
    else
        PutRecord(&E, D.Left.Position, D.Left.Held, D.Copy.Limit);
}

// The drain stopped on its output.
int OutputStopped(const Drainer &D, int Err)
{
    if (D.Left.Any)
        PutUnshown(D);
    fprintf(stderr, "%s: standard output: %s: %sdrain stopped after %ld record%s, "
                    "the rest left waiting\n",
            Prog, Reason(-Err), D.Out->CutBack ? "cut back to its last whole line, " : "", D.Taken,
            D.Taken == 1 ? "" : "s");
    return 1;
}

// The drain stopped on a signal: its closing line says so, written as far
// as the output takes it without waiting, and the caller then sees the
// tool die by that signal (main raises it).
void Interrupted(Sink *S, const Drainer &D)
{
    PutEnd(S, D.Taken, 0, D.Signal);
    if (WriteOut(D.Out, false) != 0 && D.Left.Any)
        PutUnshown(D);
    fprintf(stderr, "%s: interrupted by %s: drain stopped after %ld record%s, the rest left waiting\n",
            Prog, SignalName(D.Signal), D.Taken, D.Taken == 1 ? "" : "s");
}

// Why the drain refuses its output before it writes or takes anything, or
// nullptr.
const char *Refusal(const Output &To)
{
    switch (FitnessOf(To)) {
    case Fitness::Blind:
        return "standard output is a socket whose peer may discard what it has not read, unknown to "
               "this tool: nothing taken; drain into a file, a pipe or a UNIX stream socket";
    case Fitness::ReadsItself:
        return "standard output is a pipe that this tool holds open for reading too, so it could never "
               "learn that its reader went away: nothing taken";
    case Fitness::SharesStderr:
        return "standard error is the same pipe as standard output: a record taken whose line did not "
               "get out could be shown nowhere: nothing taken; send standard error elsewhere";
    default: return nullptr;
    }
}

// Closes the drain's output and says when its pipe could not be given back
// its size; Status stays what it was.
int Closed(Output *To, int Status)
{
    const Output Was = *To;
    if (int Rc = CloseOutput(To); Rc != 0)
        fprintf(stderr, "%s: standard output: the pipe stays at %d bytes: setting back its size of %d "
                        "bytes: %s\n", Prog, Was.PipeSet, Was.PipeWas, Reason(-Rc));
    return Status;
}

// The status, or the signal that stopped the drain in *Sig.
int DrainAndShow(const Queue &Q, bool Json, unsigned long Count, int *Sig)
{
    Output To;
    // Standard output first: a closed one must not be taken for the
    // signals' descriptor.
    int Rc = OpenOutput(&To, STDOUT_FILENO);
    if (Rc != 0)
        return Closed(&To, Fail(Q, Failure::At(Phase::Output, Rc)));
    if (const char *Why = Refusal(To); Why != nullptr) {
        fprintf(stderr, "%s: %s\n", Prog, Why);
        return Closed(&To, 1);
    }
    const StopSignals Stop = StopSignals::Block();
    To.Wake = Stop.Fd;
    struct msqid_ds Ds;
    Rc = ReadState(Q.Id, &Ds);
    if (Rc != 0)
        return Closed(&To, Fail(Q, Failure::At(Phase::State, Rc)));
    // The records waiting now bound the drain, so that a sender that never
    // stops cannot keep it going; --count bounds it further.
    unsigned long Max = Ds.msg_qnum;
    if (Count != 0 && Count < Max)
        Max = Count;
    Sink S = Sink::To(To.F, Json, true);
    PutState(&S, Q, Ds, Stability::NotListed);
    PutBegin(&S);
    Drainer D = {Q.Id, &To, &S, &Stop};
    Failure F = Drain(&D, Max);
    int Status = 0;
    if (F.Where == Phase::Output) {
        Status = OutputStopped(D, F.Err);
    } else if (F.Where == Phase::Stopped) {
        Interrupted(&S, D);
        *Sig = D.Signal;
        Status = 128 + D.Signal;
    } else {
        PutEnd(&S, D.Taken, F.Err);
        // Nothing is taken after the closing line: it needs no reader.
        int Out = WriteOut(&To, true);
        if (F.Failed())
            Status = Fail(Q, F);
        else if (Out != 0 && Out != -EINTR)
            Status = Fail(Q, Failure::At(Phase::Output, Out));
    }
    FreeDrainer(&D);
    return Closed(&To, Status);
}

// "gsm_MSQ_peek: FILE: ", the path escaped.
void PutFileWhere(const char *Path)
{
    fprintf(stderr, "%s: ", Prog);
    PutPath(stderr, Path);
    fputs(": ", stderr);
}

// The metrics into Path, replaced whole: a reader sees the old file or
// the new one.
int MetricsToFile(const Look &L, const char *Path)
{
    Replacement R = Replacement::None();
    int Rc = BeginReplacement(Path, &R);
    if (Rc == 0) {
        PutMetrics(R.F, L);
        Rc = CommitReplacement(&R);
    }
    const bool Unsafe = R.Unsafe;
    EndReplacement(&R);
    if (Rc == 0)
        return 0;
    PutFileWhere(Path);
    if (Unsafe)
        fputs("its directory may be changed by another user: not written\n", stderr);
    else
        fprintf(stderr, "%s\n", Reason(-Rc));
    return 1;
}

// One line on standard output when the consumer looks stuck, and status 1.
int ReportStall(const Queue &Q, const Look &L, unsigned long Seconds)
{
    const Stall S = JudgeStall(L, static_cast<long long>(time(nullptr)), Seconds);
    if (!S.Stuck)
        return 0;
    fprintf(stdout, "%s: ", Prog);
    PutPath(stdout, Q.KeyFile);
    fprintf(stdout, ": stuck: %lu record%s waiting, ", S.Records, S.Records == 1 ? "" : "s");
    if (S.NeverReceived)
        fprintf(stdout, "none ever received, the queue made or set %lld s ago\n", S.Quiet);
    else
        fprintf(stdout, "none received for %lld s\n", S.Quiet);
    return FinishOutput(Prog, 1);
}

// --metrics and --stuck: the state alone, read once; a queue that is not
// there is a fact for them, not a failure.
int Watch(const Options &O)
{
    Queue Q;
    Look L;
    Failure F = LookAt(O.KeyFile, &Q, &L);
    if (F.Failed())
        return Fail(Q, F);
    if (O.Stuck != 0)
        return ReportStall(Q, L, O.Stuck);
    if (O.Output != nullptr)
        return MetricsToFile(L, O.Output);
    PutMetrics(stdout, L);
    return FinishOutput(Prog, 0);
}
} // namespace

int main(int argc, char **argv)
{
    // A reader that went away must give EPIPE, and a file over the size
    // limit EFBIG, said on stderr with status 1 (and in a drain with the
    // record in hand still waiting), not a silent death by SIGPIPE or
    // SIGXFSZ.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    Options O = Options::Defaults();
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
    int Sig = 0;
    int Status = DrainAndShow(Q, O.Json, O.Count, &Sig);
    if (Sig != 0)
        DieBy(Sig);
    return Status;
}
