/*
 * Answers "is my command still waiting, and is anyone reading?" for the GSM
 * command queue behind KEY_FILE: the queue's state, then every waiting record
 * in order, copied out with MSG_COPY so that nothing is taken. It never
 * creates the key file or the queue. Only --drain changes anything: it takes
 * every waiting record out, the explicit way to clear a stuck queue.
 *
 * Unlike gsm_MSQ this is a tool for people, so it talks: exit 0 when shown,
 * 1 with one line on stderr when the key file or the queue is missing, access
 * is denied, a system call fails or the output cannot be written, 2 with the
 * usage on a usage error.
 *
 * The run reads in one pass: parse the options, open the queue, read a
 * snapshot (or drain), render it, report. Only main decides what a user is
 * told and the exit status; the rest returns 0 or -errno.
 *
 * The C++ runtime is not needed (the tool links with the C driver): stdio,
 * malloc, a renderer that is a table of function pointers, and no static
 * objects with constructors.
 */
#include "CmdMSQ.h"
#include "gsm_cmd.h"
#include "peek_escape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <getopt.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

#ifndef CMDMSQ_VERSION
#define CMDMSQ_VERSION "unknown"
#endif

namespace {

// The only copy of the usage: the usage error and --help both print it.
constexpr char Usage[] = "usage: gsm_MSQ_peek [-j|--json] [-d|--drain] [KEY_FILE]\n";
constexpr char Help[] =
    "\n"
    "Shows the GSM command queue behind KEY_FILE (default " GSM_CMD_KEY_FILE "):\n"
    "its state, then every waiting record, oldest first, without taking any out.\n"
    "Creates nothing. Bytes outside printable ASCII are shown as \\xNN.\n"
    "\n"
    "  -j, --json     print one JSON document instead\n"
    "  -d, --drain    take every waiting record out, showing each before it is\n"
    "                 taken (clears a stuck queue)\n"
    "  -h, --help     print this help\n"
    "  -V, --version  print the version\n"
    "  --             end of options\n"
    "\n"
    "Exit status: 0 shown; 1 key file or queue missing, permission denied,\n"
    "another system error, or output that cannot be written; 2 usage error.\n";
constexpr char TryHelp[] = "Try 'gsm_MSQ_peek --help'.\n";

// How often the listing starts again while the queue keeps changing under
// it. A consumer takes a record in microseconds; five changes in a row mean
// a queue that is busy, and the last listing is then shown as such.
constexpr int ListingPasses = 5;

// The message limit is read from the kernel; this stands in only when the
// kernel will not say. Default kernels allow 8192.
constexpr size_t FallbackLimit = 65536;

// Raw receives of a record too large for the module: the queue's bytes in
// use may grow between the look and the receive, so a few tries, and a cut
// receive only after them.
constexpr int RawTries = 3;

// The tool has one thread, so strerror's shared buffer cannot be overwritten
// under it.
const char *Reason(int Err)
{
    return strerror(Err); // NOLINT(concurrency-mt-unsafe)
}

// ---- options ---------------------------------------------------------

struct Options {
    bool Json = false;
    bool Drain = false;
    bool Help = false;
    bool Version = false;
    const char *KeyFile = GSM_CMD_KEY_FILE;
};

// 0, or -EINVAL for a usage error. Options may come in any order until
// "--"; a lone "-" is a path like any other.
int ParseArgs(int argc, char **argv, Options *O)
{
    static const struct option Long[] = {
        {"json", no_argument, nullptr, 'j'},    {"drain", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},    {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // main says what went wrong, in one place
    int C;
    // One thread: getopt's shared state is this parse's alone.
    while ((C = getopt_long(argc, argv, "jdhV", Long, nullptr)) != -1) { // NOLINT(concurrency-mt-unsafe)
        switch (C) {
        case 'j': O->Json = true; break;
        case 'd': O->Drain = true; break;
        case 'h': O->Help = true; break;
        case 'V': O->Version = true; break;
        default: return -EINVAL;
        }
    }
    if (argc - optind > 1)
        return -EINVAL;
    if (optind < argc)
        O->KeyFile = argv[optind];
    return 0;
}

// ---- the queue -------------------------------------------------------

// What failed, for main to word the message.
enum class Step { None, KeyFile, Queue, State, Record, Output };

struct Queue {
    const char *KeyFile;
    key_t Key;
    int Id;
};

// ftok and msgget without IPC_CREAT: looking must not create anything.
int OpenQueue(const char *KeyFile, Queue *Q, Step *Where)
{
    Q->KeyFile = KeyFile;
    Q->Id = -1;
    Q->Key = ftok(KeyFile, MSQ_PROJECT_ID);
    if (Q->Key == -1) {
        *Where = Step::KeyFile;
        return -errno;
    }
    Q->Id = msgget(Q->Key, 0);
    if (Q->Id < 0) {
        *Where = Step::Queue;
        return -errno;
    }
    return 0;
}

int ReadState(int Id, struct msqid_ds *Ds)
{
    return msgctl(Id, IPC_STAT, Ds) < 0 ? -errno : 0;
}

// What a consumer or a sender changes: count, bytes, last send and receive.
bool SameState(const struct msqid_ds &A, const struct msqid_ds &B)
{
    return A.msg_qnum == B.msg_qnum && A.msg_cbytes == B.msg_cbytes &&
           A.msg_lspid == B.msg_lspid && A.msg_lrpid == B.msg_lrpid &&
           A.msg_stime == B.msg_stime && A.msg_rtime == B.msg_rtime;
}

// The largest record the kernel accepts now (msgmax, per IPC namespace). A
// record sent before the limit was lowered may be larger: it cannot be
// copied, though a plain receive still takes it.
size_t MessageLimit()
{
    struct msginfo Info;
    memset(&Info, 0, sizeof Info);
    if (msgctl(0, IPC_INFO, reinterpret_cast<struct msqid_ds *>(&Info)) >= 0 && Info.msgmax > 0)
        return static_cast<size_t>(Info.msgmax);
    return FallbackLimit;
}

// Room for one record as msgrcv writes it: the type word, then Cap bytes.
struct RecordBuffer {
    void *Mem = nullptr;
    size_t Cap = 0;
};

// Grows B to hold a record of Cap bytes; 0 or -ENOMEM.
int Reserve(RecordBuffer *B, size_t Cap)
{
    if (B->Mem != nullptr && B->Cap >= Cap)
        return 0;
    void *Mem = realloc(B->Mem, sizeof(long) + Cap);
    if (Mem == nullptr)
        return -ENOMEM;
    B->Mem = Mem;
    B->Cap = Cap;
    return 0;
}

long TypeOf(const RecordBuffer &B)
{
    long T;
    memcpy(&T, B.Mem, sizeof T);
    return T;
}

const char *TextOf(const RecordBuffer &B)
{
    return static_cast<const char *>(B.Mem) + sizeof(long);
}

// Copies the record at Position (0: oldest) without taking it: its size, or
// -errno (-ENOMSG past the last record, -ENOSYS when the kernel was built
// without MSG_COPY, -E2BIG for a record over the message limit).
long CopyRecord(int Id, long Position, RecordBuffer *B)
{
    ssize_t N = msgrcv(Id, B->Mem, B->Cap, Position, IPC_NOWAIT | MSG_COPY);
    return N < 0 ? -errno : static_cast<long>(N);
}

// ---- records as shown ------------------------------------------------

// One record as the renderers show it. Text/Len is what is shown: the bytes
// up to the first zero.
struct Shown {
    long Type;
    long Size;       // bytes of the record; -1 when unknown (taken by the module uncopied)
    const char *Text;
    size_t Len;
    bool Copyable;   // false: over the message limit, nothing but its position is known
    bool Raw;        // --drain: too large for the module, taken with a raw msgrcv
    bool Truncated;  // --drain: larger than every buffer tried, cut to Size bytes
};

Shown FromCopy(const RecordBuffer &B, long Size)
{
    const char *Text = TextOf(B);
    return {TypeOf(B), Size, Text, strnlen(Text, static_cast<size_t>(Size)), true,
            Size > MSQ_MESSAGE_SIZE, false};
}

// ---- the snapshot ----------------------------------------------------

// Every waiting record, held until a pass shows that the state did not move
// while they were copied. The tool may use the heap; the module may not.
struct Snapshot {
    struct msqid_ds Ds;  // read just before the records shown were copied
    Shown *Recs = nullptr;
    size_t Count = 0, RecCap = 0;
    char *Bytes = nullptr; // the texts of Recs, one after the other
    size_t Used = 0, ByteCap = 0;
    size_t Limit = 0;
    bool CanCopy = true; // false: the kernel lacks MSG_COPY
    bool Stable = false;
    Step Where = Step::None;
    long FailedAt = 0;   // the position whose copy failed
};

void FreeSnapshot(Snapshot *S)
{
    free(S->Recs);
    free(S->Bytes);
}

int Keep(Snapshot *S, const Shown &R)
{
    if (S->Count == S->RecCap) {
        size_t Cap = S->RecCap == 0 ? 16 : 2 * S->RecCap;
        void *Mem = realloc(S->Recs, Cap * sizeof *S->Recs);
        if (Mem == nullptr)
            return -ENOMEM;
        S->Recs = static_cast<Shown *>(Mem);
        S->RecCap = Cap;
    }
    if (S->Used + R.Len > S->ByteCap) {
        size_t Cap = S->ByteCap == 0 ? 4096 : S->ByteCap;
        while (Cap < S->Used + R.Len)
            Cap *= 2;
        void *Mem = realloc(S->Bytes, Cap);
        if (Mem == nullptr)
            return -ENOMEM;
        S->Bytes = static_cast<char *>(Mem);
        S->ByteCap = Cap;
    }
    // Offsets for now: the byte store may still move.
    Shown Copy = R;
    if (R.Len > 0)
        memcpy(S->Bytes + S->Used, R.Text, R.Len);
    Copy.Text = nullptr;
    S->Recs[S->Count++] = Copy;
    S->Used += R.Len;
    return 0;
}

// The texts' addresses, once the byte store has stopped moving.
void Settle(Snapshot *S)
{
    size_t At = 0;
    for (size_t I = 0; I < S->Count; ++I) {
        S->Recs[I].Text = S->Bytes + At;
        At += S->Recs[I].Len;
    }
}

// One pass: every record from position 0 until the kernel says there is no
// more. 0, or -errno with S->FailedAt.
int CopyAll(int Id, Snapshot *S, RecordBuffer *B)
{
    S->Count = S->Used = 0;
    for (long Position = 0;; ++Position) {
        long Size = CopyRecord(Id, Position, B);
        if (Size == -ENOMSG)
            return 0;
        if (Size == -ENOSYS && Position == 0) {
            S->CanCopy = false;
            return 0;
        }
        int Rc;
        if (Size == -E2BIG)
            Rc = Keep(S, Shown{0, -1, nullptr, 0, false, false, false});
        else if (Size < 0)
            Rc = static_cast<int>(Size);
        else
            Rc = Keep(S, FromCopy(*B, Size));
        if (Rc != 0) {
            S->FailedAt = Position;
            return Rc;
        }
    }
}

// State, records, state again, until the two states agree: then the state
// shown is the one the records were copied under. A queue that never holds
// still gets the last pass, marked unstable. 0, or -errno with S->Where.
int TakeSnapshot(int Id, Snapshot *S)
{
    S->Limit = MessageLimit();
    RecordBuffer B;
    int Rc = Reserve(&B, S->Limit);
    for (int Pass = 0; Rc == 0 && Pass < ListingPasses && !S->Stable; ++Pass) {
        struct msqid_ds After;
        if ((Rc = ReadState(Id, &S->Ds)) != 0) {
            S->Where = Step::State;
            break;
        }
        if ((Rc = CopyAll(Id, S, &B)) != 0) {
            S->Where = Step::Record;
            break;
        }
        if ((Rc = ReadState(Id, &After)) != 0) {
            S->Where = Step::State;
            break;
        }
        S->Stable = !S->CanCopy || SameState(S->Ds, After);
    }
    if (Rc == -ENOMEM && S->Where == Step::None)
        S->Where = Step::State;
    free(B.Mem);
    Settle(S);
    return Rc;
}

// ---- rendering -------------------------------------------------------

// Where output goes and what has gone there: JSON needs the commas, text
// the total taken.
struct Sink {
    FILE *F;
    bool Drain;         // records are being taken, not listed
    bool Listed = true; // false: the records could not be listed at all
    long Items = 0;     // records (and corrections) written
    long Taken = 0;     // records --drain has taken
};

enum class Stability { Stable, Unstable, NotListed };

// One renderer per output format. A table of function pointers rather than
// virtual functions: the tool links without the C++ runtime.
struct Renderer {
    void (*State)(Sink *, const Queue &, const struct msqid_ds &, Stability);
    void (*NoCopy)(Sink *);
    void (*Begin)(Sink *);
    void (*Record)(Sink *, long Position, const Shown &, size_t Limit);
    // --drain took another record than the one just shown: Taken, or
    // nothing (nullptr) when the queue was empty by then.
    void (*Instead)(Sink *, long Position, const Shown *Taken);
    // Err: the error that stopped the listing or the drain, or 0.
    void (*End)(Sink *, int Err);
};

// "pid 812 at 2026-12-16 12:03:26 +0000, running", or "never".
void PutEvent(FILE *F, pid_t Pid, time_t When)
{
    if (Pid == 0 && When == 0) {
        fputs("never", F);
        return;
    }
    char Stamp[64] = "?";
    struct tm Tm;
    if (localtime_r(&When, &Tm) != nullptr)
        (void)strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H:%M:%S %z", &Tm);
    fprintf(F, "pid %d at %s", static_cast<int>(Pid), Stamp);
    // The pid may belong to another pid namespace (then it reads 0) or have
    // been reused since; "running" means only that such a process exists.
    if (Pid > 0)
        fputs(kill(Pid, 0) == 0 || errno == EPERM ? ", running" : ", gone", F);
}

void TextState(Sink *S, const Queue &Q, const struct msqid_ds &Ds, Stability /*St*/)
{
    FILE *F = S->F;
    fputs("key file      ", F);
    PutTerminalText(F, Q.KeyFile, strlen(Q.KeyFile));
    fprintf(F, "\nkey           0x%08x\n", static_cast<unsigned>(Q.Key));
    fprintf(F, "id            %d\n", Q.Id);
    fprintf(F, "owner         uid %u gid %u, creator uid %u gid %u\n",
            static_cast<unsigned>(Ds.msg_perm.uid), static_cast<unsigned>(Ds.msg_perm.gid),
            static_cast<unsigned>(Ds.msg_perm.cuid), static_cast<unsigned>(Ds.msg_perm.cgid));
    fprintf(F, "mode          0%03o\n", static_cast<unsigned>(Ds.msg_perm.mode & 0777));
    fprintf(F, "records       %lu\n", static_cast<unsigned long>(Ds.msg_qnum));
    fprintf(F, "bytes         %lu of %lu\n", static_cast<unsigned long>(Ds.msg_cbytes),
            static_cast<unsigned long>(Ds.msg_qbytes));
    fputs("last send     ", F);
    PutEvent(F, Ds.msg_lspid, Ds.msg_stime);
    fputs("\nlast receive  ", F);
    PutEvent(F, Ds.msg_lrpid, Ds.msg_rtime);
    putc('\n', F);
}

void TextNoCopy(Sink *S)
{
    S->Listed = false;
    fputs("records cannot be listed: this kernel lacks MSG_COPY (CONFIG_CHECKPOINT_RESTORE)\n",
          S->F);
}

void TextBegin(Sink *S)
{
    fputs(S->Drain ? "taken, oldest first:\n" : "waiting, oldest first:\n", S->F);
}

// The part after "N: " of a record's line.
void TextRecordBody(FILE *F, const Shown &R, size_t Limit, bool Drain)
{
    if (!R.Copyable) {
        fprintf(F, "larger than the system's message limit of %zu bytes, cannot be copied\n",
                Limit);
        return;
    }
    fprintf(F, "type %ld", R.Type);
    if (!Drain)
        fprintf(F, ", %ld bytes", R.Size);
    else if (R.Truncated)
        fprintf(F, ", too large for the module and every buffer, taken raw and truncated to %ld bytes",
                R.Size);
    else if (R.Raw)
        fprintf(F, ", %ld bytes, too large for the module, taken raw", R.Size);
    fputs(": \"", F);
    PutTerminalText(F, R.Text, R.Len);
    fputs("\"\n", F);
}

void TextRecord(Sink *S, long Position, const Shown &R, size_t Limit)
{
    fprintf(S->F, "  %ld: ", Position);
    TextRecordBody(S->F, R, Limit, S->Drain);
    ++S->Items;
}

void TextInstead(Sink *S, long /*Position*/, const Shown *Taken)
{
    if (Taken == nullptr) {
        fputs("     another reader took it first; nothing was left to take\n", S->F);
        return;
    }
    fputs("     another reader took it first; taken in its place: ", S->F);
    TextRecordBody(S->F, *Taken, 0, true);
}

void TextEnd(Sink *S, int Err)
{
    if (S->Drain)
        fprintf(S->F, "taken %ld record%s\n", S->Taken, S->Taken == 1 ? "" : "s");
    else if (S->Listed && S->Items == 0 && Err == 0)
        fputs("  (none)\n", S->F);
}

void JsonState(Sink *S, const Queue &Q, const struct msqid_ds &Ds, Stability St)
{
    FILE *F = S->F;
    fputs("{\n  \"key_file\": ", F);
    PutJsonString(F, Q.KeyFile, strlen(Q.KeyFile));
    fprintf(F, ",\n  \"key\": \"0x%08x\",\n", static_cast<unsigned>(Q.Key));
    fprintf(F, "  \"id\": %d,\n", Q.Id);
    fprintf(F, "  \"uid\": %u,\n  \"gid\": %u,\n", static_cast<unsigned>(Ds.msg_perm.uid),
            static_cast<unsigned>(Ds.msg_perm.gid));
    fprintf(F, "  \"mode\": \"0%03o\",\n", static_cast<unsigned>(Ds.msg_perm.mode & 0777));
    fprintf(F, "  \"records\": %lu,\n", static_cast<unsigned long>(Ds.msg_qnum));
    fprintf(F, "  \"bytes\": %lu,\n", static_cast<unsigned long>(Ds.msg_cbytes));
    fprintf(F, "  \"capacity\": %lu,\n", static_cast<unsigned long>(Ds.msg_qbytes));
    fprintf(F, "  \"last_send_pid\": %d,\n", static_cast<int>(Ds.msg_lspid));
    fprintf(F, "  \"last_send_time\": %lld,\n", static_cast<long long>(Ds.msg_stime));
    fprintf(F, "  \"last_receive_pid\": %d,\n", static_cast<int>(Ds.msg_lrpid));
    fprintf(F, "  \"last_receive_time\": %lld,\n", static_cast<long long>(Ds.msg_rtime));
    fprintf(F, "  \"drained\": %s,\n", S->Drain ? "true" : "false");
    fprintf(F, "  \"stable\": %s,\n",
            St == Stability::Stable ? "true" : St == Stability::Unstable ? "false" : "null");
}

void JsonNoCopy(Sink *S)
{
    S->Listed = false;
    fputs("  \"messages\": null", S->F);
}

void JsonBegin(Sink *S)
{
    fputs("  \"messages\": [", S->F);
}

// A record's object. A drain's also say how each was taken, and whether it
// was taken instead of the one before (which another reader took first);
// R is nullptr when nothing was.
void JsonObject(Sink *S, long Position, const Shown *R, bool Instead)
{
    FILE *F = S->F;
    fprintf(F, "%s\n    {\"position\": %ld, ", S->Items == 0 ? "" : ",", Position);
    ++S->Items;
    if (R == nullptr || !R->Copyable) {
        fputs("\"type\": null, \"size\": null, \"text\": null, \"text_hex\": null", F);
    } else {
        fprintf(F, "\"type\": %ld, \"size\": ", R->Type);
        if (R->Size < 0)
            fputs("null", F);
        else
            fprintf(F, "%ld", R->Size);
        fputs(", \"text\": ", F);
        PutJsonString(F, R->Text, R->Len);
        fputs(", \"text_hex\": ", F);
        PutJsonHex(F, R->Text, R->Len);
    }
    if (S->Drain)
        fprintf(F, ", \"raw\": %s, \"truncated\": %s, \"instead\": %s",
                R != nullptr && R->Raw ? "true" : "false",
                R != nullptr && R->Truncated ? "true" : "false", Instead ? "true" : "false");
    putc('}', F);
}

void JsonRecord(Sink *S, long Position, const Shown &R, size_t /*Limit*/)
{
    JsonObject(S, Position, &R, false);
}

void JsonInstead(Sink *S, long Position, const Shown *Taken)
{
    JsonObject(S, Position, Taken, true);
}

void JsonEnd(Sink *S, int Err)
{
    if (S->Listed)
        fputs(S->Items == 0 ? "]" : "\n  ]", S->F);
    if (Err != 0) {
        fputs(",\n  \"error\": ", S->F);
        const char *Why = Reason(-Err);
        PutJsonString(S->F, Why, strlen(Why));
    }
    fputs("\n}\n", S->F);
}

constexpr Renderer TextRenderer = {TextState, TextNoCopy, TextBegin, TextRecord, TextInstead, TextEnd};
constexpr Renderer JsonRenderer = {JsonState, JsonNoCopy, JsonBegin, JsonRecord, JsonInstead, JsonEnd};

// Everything written so far has reached the output: 0, or -errno.
int Flush(FILE *F)
{
    errno = 0;
    if (fflush(F) != 0 || ferror(F))
        return errno != 0 ? -errno : -EIO;
    return 0;
}

void RenderSnapshot(const Renderer &R, Sink *S, const Queue &Q, const Snapshot &Snap, int Err)
{
    R.State(S, Q, Snap.Ds, Snap.Stable ? Stability::Stable : Stability::Unstable);
    if (Snap.CanCopy) {
        R.Begin(S);
        for (size_t I = 0; I < Snap.Count; ++I)
            R.Record(S, static_cast<long>(I), Snap.Recs[I], Snap.Limit);
    } else {
        R.NoCopy(S);
    }
    R.End(S, Err);
}

// ---- the drain -------------------------------------------------------

// Takes the oldest record as a consumer would, through the module, with
// room for a full text and its terminator. A foreign record over
// MSQ_MESSAGE_SIZE makes every module receive fail with -E2BIG and so blocks
// the consumer for good: it is taken raw, whole, with room for the larger
// of the message limit and the queue's bytes in use (no waiting record is
// larger than either). 0, or -errno (-ENOMSG: queue empty).
int TakeRecord(int Id, RecordBuffer *Raw, char (&Text)[MSQ_MESSAGE_SIZE + 1], Shown *T)
{
    long Type = 0;
    int Rc = Msq_ReceiveEvent(Id, &Type, Text, static_cast<int>(sizeof Text));
    if (Rc == 0) {
        *T = {Type, -1, Text, strlen(Text), true, false, false};
        return 0;
    }
    if (Rc != -E2BIG)
        return Rc;
    ssize_t N = -1;
    int Flags = IPC_NOWAIT;
    for (int Try = 0; Try <= RawTries && N < 0; ++Try) {
        struct msqid_ds Ds;
        if ((Rc = ReadState(Id, &Ds)) != 0)
            return Rc;
        size_t Cap = MessageLimit();
        if (Ds.msg_cbytes > Cap)
            Cap = static_cast<size_t>(Ds.msg_cbytes);
        if ((Rc = Reserve(Raw, Cap)) != 0)
            return Rc;
        if (Try == RawTries)
            Flags |= MSG_NOERROR; // the last resort, and reported
        N = msgrcv(Id, Raw->Mem, Raw->Cap, 0, Flags);
        if (N < 0 && errno != E2BIG)
            return -errno;
    }
    if (N < 0)
        return -E2BIG;
    const char *Bytes = TextOf(*Raw);
    *T = {TypeOf(*Raw), static_cast<long>(N), Bytes, strnlen(Bytes, static_cast<size_t>(N)), true,
          true, (Flags & MSG_NOERROR) != 0 && static_cast<size_t>(N) == Raw->Cap};
    return 0;
}

// Whether the record taken is the one copied and shown before.
bool SameRecord(const Shown &Copied, const Shown &Taken)
{
    if (Taken.Truncated || Copied.Type != Taken.Type || Copied.Raw != Taken.Raw)
        return false;
    if (Taken.Raw && Copied.Size != Taken.Size)
        return false;
    if (Copied.Len != Taken.Len)
        return false;
    return Copied.Len == 0 ||
           (Copied.Text != nullptr && Taken.Text != nullptr &&
            memcmp(Copied.Text, Taken.Text, Copied.Len) == 0);
}

// Takes the records waiting when it starts (Left of them: a sender that
// never stops must not keep it going forever), oldest first. Each is copied,
// shown and flushed before it is taken, so that an output failure leaves it
// and every later one waiting. Where the kernel cannot copy (no MSG_COPY, or
// a record over the message limit), the record is taken first and shown at
// once: on an output failure just then, that one record is lost.
// 0, or -errno with *Where.
int Drain(int Id, unsigned long Left, const Renderer &R, Sink *S, Step *Where)
{
    static char ModuleText[MSQ_MESSAGE_SIZE + 1];
    RecordBuffer Copy;
    RecordBuffer Raw;
    size_t Limit = MessageLimit();
    int Rc = Reserve(&Copy, Limit);
    for (; Rc == 0 && Left > 0; --Left) {
        long Size = CopyRecord(Id, 0, &Copy);
        bool Copied = Size >= 0;
        if (Size == -ENOMSG)
            break;
        if (Copied) {
            R.Record(S, S->Taken, FromCopy(Copy, Size), Limit);
            if ((Rc = Flush(S->F)) != 0) {
                *Where = Step::Output;
                break;
            }
        } else if (Size != -ENOSYS && Size != -E2BIG) {
            Rc = static_cast<int>(Size);
            *Where = Step::Record;
            break;
        }
        Shown T = {};
        Rc = TakeRecord(Id, &Raw, ModuleText, &T);
        if (Rc == -ENOMSG) {
            if (Copied)
                R.Instead(S, S->Taken, nullptr);
            Rc = 0;
            break;
        }
        if (Rc != 0) {
            *Where = Step::Record;
            break;
        }
        if (!Copied)
            R.Record(S, S->Taken, T, Limit);
        else if (!SameRecord(FromCopy(Copy, Size), T))
            R.Instead(S, S->Taken, &T);
        ++S->Taken;
        if ((Rc = Flush(S->F)) != 0)
            *Where = Step::Output;
    }
    if (Rc == -ENOMEM && *Where == Step::None)
        *Where = Step::Record;
    free(Copy.Mem);
    free(Raw.Mem);
    return Rc;
}

// ---- main: what the user is told -------------------------------------

int UsageError()
{
    fputs(Usage, stderr);
    fputs(TryHelp, stderr);
    return 2;
}

// Help and version: a write that fails is said, not swallowed.
int Print(const char *A, const char *B)
{
    fputs(A, stdout);
    fputs(B, stdout);
    int Rc = Flush(stdout);
    if (Rc != 0) {
        fprintf(stderr, "gsm_MSQ_peek: standard output: %s\n", Reason(-Rc));
        return 1;
    }
    return 0;
}

int Fail(const Queue &Q, Step Where, int Err, long Record)
{
    const char *Why = Reason(-Err);
    switch (Where) {
    case Step::KeyFile:
        fprintf(stderr, "gsm_MSQ_peek: %s: key file: %s\n", Q.KeyFile, Why);
        break;
    case Step::Queue:
        if (Err == -ENOENT)
            fprintf(stderr,
                    "gsm_MSQ_peek: %s: no queue with key 0x%08x: nothing has posted since "
                    "the key file was made, or it was removed\n",
                    Q.KeyFile, static_cast<unsigned>(Q.Key));
        else
            fprintf(stderr, "gsm_MSQ_peek: %s: queue with key 0x%08x: %s\n", Q.KeyFile,
                    static_cast<unsigned>(Q.Key), Why);
        break;
    case Step::State:
    case Step::None:
        fprintf(stderr, "gsm_MSQ_peek: %s: queue %d with key 0x%08x: %s\n", Q.KeyFile, Q.Id,
                static_cast<unsigned>(Q.Key), Why);
        break;
    case Step::Record:
        fprintf(stderr, "gsm_MSQ_peek: %s: record %ld: %s\n", Q.KeyFile, Record, Why);
        break;
    case Step::Output:
        fprintf(stderr, "gsm_MSQ_peek: standard output: %s\n", Why);
        break;
    }
    return 1;
}

int List(const Queue &Q, const Renderer &R)
{
    Snapshot Snap;
    int Rc = TakeSnapshot(Q.Id, &Snap);
    if (Rc != 0 && Snap.Where == Step::State && Snap.Count == 0) {
        FreeSnapshot(&Snap);
        return Fail(Q, Step::State, Rc, 0);
    }
    Sink S = {stdout, false};
    RenderSnapshot(R, &S, Q, Snap, Rc);
    int Out = Flush(stdout);
    if (!Snap.CanCopy)
        fputs("gsm_MSQ_peek: this kernel cannot copy records out (MSG_COPY): "
              "showing the state alone\n", stderr);
    else if (!Snap.Stable && Rc == 0)
        fputs("gsm_MSQ_peek: the queue kept changing while it was listed: "
              "showing the last listing, which may not match the state\n", stderr);
    Step Where = Snap.Where;
    long At = Snap.FailedAt;
    FreeSnapshot(&Snap);
    if (Out != 0)
        return Fail(Q, Step::Output, Out, 0);
    return Rc == 0 ? 0 : Fail(Q, Where, Rc, At);
}

int DrainAndShow(const Queue &Q, const Renderer &R)
{
    struct msqid_ds Ds;
    int Rc = ReadState(Q.Id, &Ds);
    if (Rc != 0)
        return Fail(Q, Step::State, Rc, 0);
    // A reader that went away must give EPIPE, which stops the drain with
    // the record in hand still waiting, not a silent death after taking it.
    (void)signal(SIGPIPE, SIG_IGN);
    Sink S = {stdout, true};
    R.State(&S, Q, Ds, Stability::NotListed);
    R.Begin(&S);
    Step Where = Step::None;
    Rc = Drain(Q.Id, static_cast<unsigned long>(Ds.msg_qnum), R, &S, &Where);
    if (Where == Step::Output) {
        fprintf(stderr, "gsm_MSQ_peek: standard output: %s: drain stopped after %ld record%s, "
                        "the rest left waiting\n",
                Reason(-Rc), S.Taken, S.Taken == 1 ? "" : "s");
        return 1;
    }
    R.End(&S, Rc);
    int Out = Flush(stdout);
    if (Rc != 0)
        return Fail(Q, Where, Rc, S.Taken);
    return Out == 0 ? 0 : Fail(Q, Step::Output, Out, 0);
}

} // namespace

int main(int argc, char **argv)
{
    Options O;
    if (ParseArgs(argc, argv, &O) != 0)
        return UsageError();
    if (O.Help)
        return Print(Usage, Help);
    if (O.Version)
        return Print("gsm_MSQ_peek " CMDMSQ_VERSION, "\n");

    Queue Q;
    Step Where = Step::None;
    int Rc = OpenQueue(O.KeyFile, &Q, &Where);
    if (Rc != 0)
        return Fail(Q, Where, Rc, 0);
    const Renderer &R = O.Json ? JsonRenderer : TextRenderer;
    return O.Drain ? DrainAndShow(Q, R) : List(Q, R);
}
