// SPDX-License-Identifier: MIT
#include "peek_render.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <signal.h>

#include "text_escape.h"
#include "peek_stop.h"
#include "tool_words.h"

namespace {

// What a state field is read from.
struct Facts {
    const Queue &Q;
    const struct msqid_ds &Ds;
    // cppcheck-suppress unusedStructMember ; read by the field table's lambdas
    Stability St;
    // cppcheck-suppress unusedStructMember ; read by the field table's lambdas
    bool Drain;
};

enum class Kind {
    Path,      // the key file, a string
    Key,       // hex
    Number,
    Octal,     // the mode
    EventPid,  // text: "pid N at TIME, running", or "never", with the time after it
    EventTime, // seconds since the epoch
    Flag,      // true or false
    Tristate,  // true, false or null (-1)
};

// One member of the state. Text writes Sep then the value, on a new line
// headed Label when there is one, else on the line before; Sep nullptr
// means JSON alone writes it (the text says it another way, named beside).
struct Field {
    const char *Label;
    const char *Sep;
    const char *Json;
    Kind K;
    long long (*Get)(const Facts &);
};

constexpr Field Fields[] = {
    {"key file", "", "key_file", Kind::Path, nullptr},
    {"key", "", "key", Kind::Key, [](const Facts &F) -> long long { return static_cast<unsigned>(F.Q.Key); }},
    {"id", "", "id", Kind::Number, [](const Facts &F) -> long long { return F.Q.Id; }},
    {"owner", "uid ", "uid", Kind::Number, [](const Facts &F) -> long long { return F.Ds.msg_perm.uid; }},
    {nullptr, " gid ", "gid", Kind::Number, [](const Facts &F) -> long long { return F.Ds.msg_perm.gid; }},
    {nullptr, ", creator uid ", "creator_uid", Kind::Number,
     [](const Facts &F) -> long long { return F.Ds.msg_perm.cuid; }},
    {nullptr, " gid ", "creator_gid", Kind::Number, [](const Facts &F) -> long long { return F.Ds.msg_perm.cgid; }},
    {"mode", "", "mode", Kind::Octal, [](const Facts &F) -> long long { return F.Ds.msg_perm.mode & 0777; }},
    {"records", "", "records", Kind::Number,
     [](const Facts &F) -> long long { return static_cast<long long>(F.Ds.msg_qnum); }},
    {"bytes", "", "bytes", Kind::Number,
     [](const Facts &F) -> long long { return static_cast<long long>(F.Ds.msg_cbytes); }},
    {nullptr, " of ", "capacity", Kind::Number,
     [](const Facts &F) -> long long { return static_cast<long long>(F.Ds.msg_qbytes); }},
    {"last send", "", "last_send_pid", Kind::EventPid, [](const Facts &F) -> long long { return F.Ds.msg_lspid; }},
    {nullptr, nullptr, "last_send_time", Kind::EventTime, // text: on the pid's line
     [](const Facts &F) -> long long { return F.Ds.msg_stime; }},
    {"last receive", "", "last_receive_pid", Kind::EventPid,
     [](const Facts &F) -> long long { return F.Ds.msg_lrpid; }},
    {nullptr, nullptr, "last_receive_time", Kind::EventTime, // text: on the pid's line
     [](const Facts &F) -> long long { return F.Ds.msg_rtime; }},
    {nullptr, nullptr, "drained", Kind::Flag, // text: the heading over the records
     [](const Facts &F) -> long long { return F.Drain ? 1 : 0; }},
    {nullptr, nullptr, "stable", Kind::Tristate, // text: a line on standard error
     [](const Facts &F) -> long long {
         return F.St == Stability::Stable ? 1 : F.St == Stability::Unstable ? 0 : -1;
     }},
};

// "pid 812 at 2026-12-16 12:03:26 +0000, running", or "never".
void PutEvent(FILE *F, long long Pid, long long When)
{
    if (Pid == 0 && When == 0) {
        fputs("never", F);
        return;
    }
    char Stamp[64] = "?";
    struct tm Tm;
    auto T = static_cast<time_t>(When);
    if (localtime_r(&T, &Tm) != nullptr)
        (void)strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H:%M:%S %z", &Tm);
    fprintf(F, "pid %lld at %s", Pid, Stamp);
    // The pid may belong to another pid namespace (then it reads 0) or have
    // been reused since; "running" means only that such a process exists.
    if (Pid > 0)
        fputs(kill(static_cast<pid_t>(Pid), 0) == 0 || errno == EPERM ? ", running" : ", gone", F);
}

// "interrupted by SIGTERM", for JSON's error members.
void PutStopped(FILE *F, int Sig)
{
    fprintf(F, "\"interrupted by %s\"", SignalName(Sig));
}

void TextValue(FILE *F, const Field *Fd, const Facts &X)
{
    switch (Fd->K) {
    case Kind::Path: PutPath(F, X.Q.KeyFile); break;
    case Kind::Key: fprintf(F, "0x%08llx", Fd->Get(X)); break;
    case Kind::Octal: fprintf(F, "0%03llo", Fd->Get(X)); break;
    case Kind::EventPid: PutEvent(F, Fd->Get(X), Fd[1].Get(X)); break;
    default: fprintf(F, "%lld", Fd->Get(X)); break;
    }
}

void JsonValue(FILE *F, const Field *Fd, const Facts &X)
{
    long long V = Fd->Get != nullptr ? Fd->Get(X) : 0;
    switch (Fd->K) {
    case Kind::Path: PutJsonString(F, X.Q.KeyFile, strlen(X.Q.KeyFile)); break;
    case Kind::Key: fprintf(F, "\"0x%08llx\"", V); break;
    case Kind::Octal: fprintf(F, "\"0%03llo\"", V); break;
    case Kind::Flag: fputs(V != 0 ? "true" : "false", F); break;
    case Kind::Tristate: fputs(V > 0 ? "true" : V == 0 ? "false" : "null", F); break;
    default: fprintf(F, "%lld", V); break;
    }
}

void TextState(FILE *F, const Facts &X)
{
    bool Open = false;
    for (const Field &Fd : Fields) {
        if (Fd.Sep == nullptr)
            continue;
        if (Fd.Label != nullptr) {
            if (Open)
                putc('\n', F);
            fprintf(F, "%-14s", Fd.Label);
            Open = true;
        }
        fputs(Fd.Sep, F);
        TextValue(F, &Fd, X);
    }
    if (Open)
        putc('\n', F);
}

void JsonState(FILE *F, const Facts &X)
{
    fputs("{\n", F);
    for (const Field &Fd : Fields) {
        fprintf(F, "  \"%s\": ", Fd.Json);
        JsonValue(F, &Fd, X);
        fputs(",\n", F);
    }
}

// The part after "N: " of a record's text line.
void TextRecordBody(FILE *F, const Record &R, size_t Limit, bool Drain)
{
    if (!R.Copyable) {
        fprintf(F, "larger than the system's message limit of %zu bytes, cannot be copied\n",
                Limit);
        return;
    }
    fprintf(F, "type %ld", R.Type);
    // A drain names the size of a record not of the module's own length:
    // it is what tells such a record from one that shows the same text.
    if (!Drain || (!R.Raw && R.Size >= 0 && R.Size != MSQ_MESSAGE_SIZE))
        fprintf(F, ", %ld bytes", R.Size);
    else if (R.Truncated)
        fprintf(F, ", too large for the module and every buffer, taken raw and truncated to %ld bytes",
                R.Size);
    else if (R.Raw)
        fprintf(F, ", %ld bytes, too large for the module, taken raw", R.Size);
    fputs(": ", F);
    PutQuotedText(F, R.Text, R.Len);
    putc('\n', F);
}

// A record's object; R nullptr: a correction with no record to show. A
// drain's objects also say how each was taken, whether it was taken in
// place of the one before (which another reader took first), whether it
// was taken at all, and why not.
void JsonObject(Sink *S, long Position, const Record *R, const Correction *C)
{
    FILE *F = S->F;
    // The comma that parts two objects leads the second one's line, so
    // that every line is whole when written: a reader that has one line has
    // not been handed a byte of the next record's.
    fprintf(F, "%s{\"position\": %ld, ", S->Items == 0 ? "    " : "  , ", Position);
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
    if (S->Drain) {
        bool Instead = C != nullptr && (C->What == Correction::Instead ||
                                         C->What == Correction::NothingLeft);
        fprintf(F, ", \"raw\": %s, \"truncated\": %s, \"instead\": %s, \"taken\": %s",
                R != nullptr && R->Raw ? "true" : "false",
                R != nullptr && R->Truncated ? "true" : "false", Instead ? "true" : "false",
                R != nullptr ? "true" : "false");
    }
    if (C != nullptr && C->What == Correction::NotTaken) {
        fputs(", \"error\": ", F);
        const char *Why = QueueReason(C->Err);
        PutJsonString(F, Why, strlen(Why));
    } else if (C != nullptr && C->What == Correction::Stopped) {
        fputs(", \"error\": ", F);
        PutStopped(F, C->Err);
    }
    fputs("}\n", F);
}

void TextCorrection(FILE *F, const Correction &C)
{
    switch (C.What) {
    case Correction::Instead:
        fputs("     another reader took it first; taken in its place: ", F);
        TextRecordBody(F, *C.Taken, 0, true);
        break;
    case Correction::NothingLeft:
        fputs("     another reader took it first; nothing was left to take\n", F);
        break;
    case Correction::NotTaken:
        fprintf(F, "     not taken: %s\n", QueueReason(C.Err));
        break;
    case Correction::Stopped:
        fprintf(F, "     not taken: interrupted by %s\n", SignalName(C.Err));
        break;
    }
}

} // namespace

const char *QueueReason(int Err)
{
    return Err == -EIDRM ? "the queue was removed" : Reason(-Err);
}

void PutState(Sink *S, const Queue &Q, const struct msqid_ds &Ds, Stability St)
{
    const Facts X = {Q, Ds, St, S->Drain};
    if (S->Json)
        JsonState(S->F, X);
    else
        TextState(S->F, X);
}

void PutNoCopy(Sink *S)
{
    S->Listed = false;
    if (S->Json)
        fputs("  \"messages\": null", S->F);
    else
        fputs("records cannot be listed: this kernel lacks MSG_COPY (CONFIG_CHECKPOINT_RESTORE)\n",
              S->F);
}

void PutBegin(Sink *S)
{
    if (S->Json)
        fputs("  \"messages\": [\n", S->F);
    else
        fputs(S->Drain ? "taken, oldest first:\n" : "waiting, oldest first:\n", S->F);
}

void PutRecord(Sink *S, long Position, const Record &R, size_t Limit)
{
    if (S->Json) {
        JsonObject(S, Position, &R, nullptr);
        return;
    }
    fprintf(S->F, "  %ld: ", Position);
    TextRecordBody(S->F, R, Limit, S->Drain);
    ++S->Items;
}

void PutCorrection(Sink *S, long Position, const Correction &C)
{
    if (S->Json)
        JsonObject(S, Position, C.Taken, &C);
    else
        TextCorrection(S->F, C);
}

void PutEnd(Sink *S, long Taken, int Err, int Sig)
{
    FILE *F = S->F;
    if (!S->Json) {
        if (S->Drain && Sig != 0)
            fprintf(F, "taken %ld record%s, then interrupted by %s: the rest left waiting\n",
                    Taken, Taken == 1 ? "" : "s", SignalName(Sig));
        else if (S->Drain)
            fprintf(F, "taken %ld record%s\n", Taken, Taken == 1 ? "" : "s");
        else if (S->Listed && S->Items == 0 && Err == 0)
            fputs("  (none)\n", F);
        return;
    }
    if (S->Listed)
        fputs("  ]", F);
    if (Sig != 0) {
        fputs(",\n  \"error\": ", F);
        PutStopped(F, Sig);
    } else if (Err != 0) {
        fputs(",\n  \"error\": ", F);
        const char *Why = QueueReason(Err);
        PutJsonString(F, Why, strlen(Why));
    }
    fputs("\n}\n", F);
}

void PutSnapshot(Sink *S, const Queue &Q, const Snapshot &Snap, int Err)
{
    PutState(S, Q, Snap.Shown.Before, Snap.Says());
    if (Snap.CanCopy) {
        PutBegin(S);
        for (size_t I = 0; I < Snap.Shown.Count; ++I)
            PutRecord(S, static_cast<long>(I), Snap.Shown.Recs[I], Snap.Limit);
    } else {
        PutNoCopy(S);
    }
    PutEnd(S, 0, Err);
}
