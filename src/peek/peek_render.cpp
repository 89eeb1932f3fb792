// SPDX-License-Identifier: MIT
// What gsm_MSQ_peek shows: one state printer and one record printer for
// each of text and JSON, and the metrics. No system call: what takes one
// (is a pid running?) comes in as a fact. The caller checks the stream.
#include "peek.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CmdMSQ.h"
#include "text_escape.h"
#include "tool_words.h"

namespace {

// "pid 812 at 2026-12-16 12:03:26 +0000, running", or "never". The pid may
// be another process's since, or of another pid namespace (then 0).
void PutEvent(FILE *F, long long Pid, long long When, bool Running)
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
    if (Pid > 0)
        fputs(Running ? ", running" : ", gone", F);
}

void TextState(FILE *F, const Queue &Q, const Seen &X)
{
    Say(F, "key file      %P\nkey           0x%08x\nid            %d\n", Q.KeyFile, static_cast<unsigned>(Q.Key), Q.Id);
    fprintf(F, "owner         uid %u gid %u, creator uid %u gid %u\n", static_cast<unsigned>(X.Ds.msg_perm.uid),
            static_cast<unsigned>(X.Ds.msg_perm.gid), static_cast<unsigned>(X.Ds.msg_perm.cuid),
            static_cast<unsigned>(X.Ds.msg_perm.cgid));
    fprintf(F, "mode          0%03o\nrecords       %lu\nbytes         %lu of %lu\nlast send     ",
            static_cast<unsigned>(X.Ds.msg_perm.mode & 0777), static_cast<unsigned long>(X.Ds.msg_qnum),
            static_cast<unsigned long>(X.Ds.msg_cbytes), static_cast<unsigned long>(X.Ds.msg_qbytes));
    PutEvent(F, X.Ds.msg_lspid, X.Ds.msg_stime, X.SenderRuns);
    fputs("\nlast receive  ", F);
    PutEvent(F, X.Ds.msg_lrpid, X.Ds.msg_rtime, X.ReceiverRuns);
    putc('\n', F);
}

void JsonState(FILE *F, const Queue &Q, const Seen &X, bool Drain)
{
    fputs("{\n  \"key_file\": ", F);
    PutJsonString(F, Q.KeyFile, strlen(Q.KeyFile));
    fprintf(F, ",\n  \"key\": \"0x%08x\",\n  \"id\": %d,\n", static_cast<unsigned>(Q.Key), Q.Id);
    fprintf(F, "  \"uid\": %u,\n  \"gid\": %u,\n  \"creator_uid\": %u,\n  \"creator_gid\": %u,\n",
            static_cast<unsigned>(X.Ds.msg_perm.uid), static_cast<unsigned>(X.Ds.msg_perm.gid),
            static_cast<unsigned>(X.Ds.msg_perm.cuid), static_cast<unsigned>(X.Ds.msg_perm.cgid));
    fprintf(F, "  \"mode\": \"0%03o\",\n  \"records\": %lu,\n  \"bytes\": %lu,\n  \"capacity\": %lu,\n",
            static_cast<unsigned>(X.Ds.msg_perm.mode & 0777), static_cast<unsigned long>(X.Ds.msg_qnum),
            static_cast<unsigned long>(X.Ds.msg_cbytes), static_cast<unsigned long>(X.Ds.msg_qbytes));
    fprintf(F, "  \"last_send_pid\": %lld,\n  \"last_send_time\": %lld,\n", static_cast<long long>(X.Ds.msg_lspid),
            static_cast<long long>(X.Ds.msg_stime));
    fprintf(F, "  \"last_receive_pid\": %lld,\n  \"last_receive_time\": %lld,\n",
            static_cast<long long>(X.Ds.msg_lrpid), static_cast<long long>(X.Ds.msg_rtime));
    fprintf(F, "  \"drained\": %s,\n  \"stable\": %s,\n", Drain ? "true" : "false",
            X.Stable > 0 ? "true" : X.Stable == 0 ? "false" : "null");
}

// The part after "N: " of a record's text line. A drain names the size of
// a record not of the module's own length: it tells such a record from one
// showing the same text.
void TextRecord(FILE *F, const Record &R, size_t Limit, bool Drain)
{
    if (!R.Copyable()) {
        fprintf(F, "larger than the system's message limit of %zu bytes, cannot be copied\n", Limit);
        return;
    }
    fprintf(F, "type %ld", R.Type);
    if (!Drain || (!R.Raw && R.Size != MSQ_MESSAGE_SIZE))
        fprintf(F, ", %ld bytes", R.Size);
    else if (R.Truncated)
        fprintf(F, ", too large for the module and every buffer, taken raw and truncated to %ld bytes", R.Size);
    else if (R.Raw)
        fprintf(F, ", %ld bytes, too large for the module, taken raw", R.Size);
    fputs(": ", F);
    // A command of plain text, the common case, goes in one piece.
    size_t I = 0;
    while (I < R.Len && R.Text[I] >= 0x20 && R.Text[I] < 0x7f && R.Text[I] != '"' && R.Text[I] != '\\')
        ++I;
    if (I == R.Len)
        fprintf(F, "\"%.*s\"\n", static_cast<int>(R.Len), R.Text);
    else {
        PutQuotedText(F, R.Text, R.Len);
        putc('\n', F);
    }
}

// One record's object, on one line; R nullptr: a line corrected with no
// record to show. The comma parting two objects leads the second's line,
// so that a reader holding one line holds no byte of the next record's.
void JsonRecord(Sink *S, long Position, const Record *R, const Correction *C)
{
    FILE *F = S->F;
    fprintf(F, "%s{\"position\": %ld, ", S->Items++ == 0 ? "    " : "  , ", Position);
    if (R == nullptr || !R->Copyable()) {
        fputs("\"type\": null, \"size\": null, \"text\": null, \"text_hex\": null", F);
    } else {
        fprintf(F, "\"type\": %ld, \"size\": %ld, \"text\": ", R->Type, R->Size);
        PutJsonString(F, R->Text, R->Len);
        fputs(", \"text_hex\": ", F);
        PutJsonHex(F, R->Text, R->Len);
    }
    if (S->Drain) {
        bool Instead = C != nullptr && (C->What == Correction::Instead || C->What == Correction::Gone);
        fprintf(F, ", \"raw\": %s, \"truncated\": %s, \"instead\": %s, \"taken\": %s",
                R != nullptr && R->Raw ? "true" : "false", R != nullptr && R->Truncated ? "true" : "false",
                Instead ? "true" : "false", R != nullptr ? "true" : "false");
    }
    // A signal's name needs no escape, as in PutEnd.
    if (C != nullptr && C->What == Correction::Stopped) {
        fprintf(F, ", \"error\": \"interrupted by %s\"", SignalName(C->Err));
    } else if (C != nullptr && C->What == Correction::NotTaken) {
        fputs(", \"error\": ", F);
        PutJsonString(F, QueueReason(C->Err), strlen(QueueReason(C->Err)));
    }
    fputs("}\n", F);
}

void PutLabel(FILE *F, const char *Name, const char *Value)
{
    // The exposition format's escapes; a control byte cannot be said.
    fprintf(F, "%s=\"", Name);
    for (const char *P = Value; *P != '\0'; ++P) {
        if (*P == '\\' || *P == '"')
            fprintf(F, "\\%c", *P);
        else if (*P == '\n')
            fputs("\\n", F);
        else
            putc(static_cast<unsigned char>(*P) < 0x20 || *P == 0x7f ? '?' : *P, F);
    }
    putc('"', F);
}

} // namespace

const char *QueueReason(int Err)
{
    return Err == -EIDRM ? "the queue was removed" : Reason(-Err);
}

void PutState(Sink *S, const Queue &Q, const Seen &X)
{
    if (S->Json)
        JsonState(S->F, Q, X, S->Drain);
    else
        TextState(S->F, Q, X);
}

void PutBegin(Sink *S, bool Listed)
{
    if (S->Json)
        fputs(Listed ? "  \"messages\": [\n" : "  \"messages\": null", S->F);
    else if (!Listed)
        fputs("records cannot be listed: this kernel lacks MSG_COPY (CONFIG_CHECKPOINT_RESTORE)\n", S->F);
    else
        fputs(S->Drain ? "taken, oldest first:\n" : "waiting, oldest first:\n", S->F);
}

void PutRecord(Sink *S, long Position, const Record &R, size_t Limit)
{
    if (S->Json) {
        JsonRecord(S, Position, &R, nullptr);
        return;
    }
    fprintf(S->F, "  %ld: ", Position);
    TextRecord(S->F, R, Limit, S->Drain);
    ++S->Items;
}

void PutCorrection(Sink *S, long Position, const Correction &C)
{
    if (S->Json) {
        JsonRecord(S, Position, C.Taken, &C);
        return;
    }
    switch (C.What) {
    case Correction::Instead:
        fputs("     another reader took it first; taken in its place: ", S->F);
        TextRecord(S->F, *C.Taken, 0, true);
        break;
    case Correction::Gone: fputs("     another reader took it first; not taken\n", S->F); break;
    case Correction::NotTaken: fprintf(S->F, "     not taken: %s\n", QueueReason(C.Err)); break;
    case Correction::Stopped: fprintf(S->F, "     not taken: interrupted by %s\n", SignalName(C.Err)); break;
    case Correction::Uncopied: PutRecord(S, Position, *C.Taken, 0); break; // taken: never over the limit
    }
}

void PutEnd(Sink *S, bool Listed, long Taken, int Err, int Sig)
{
    FILE *F = S->F;
    const char *S1 = Taken == 1 ? "" : "s";
    if (!S->Json) {
        if (S->Drain && Sig != 0)
            fprintf(F, "taken %ld record%s, then interrupted by %s: the rest left waiting\n", Taken, S1,
                    SignalName(Sig));
        else if (S->Drain)
            fprintf(F, "taken %ld record%s\n", Taken, S1);
        else if (Listed && S->Items == 0 && Err == 0)
            fputs("  (none)\n", F);
        return;
    }
    if (Listed)
        fputs("  ]", F);
    if (Sig != 0)
        fprintf(F, ",\n  \"error\": \"interrupted by %s\"", SignalName(Sig));
    else if (Err != 0) {
        fputs(",\n  \"error\": ", F);
        PutJsonString(F, QueueReason(Err), strlen(QueueReason(Err)));
    }
    fputs("\n}\n", F);
}

// Gauges, each labelled with its key file so that two queues' files can sit
// in one textfile directory; no sample timestamps (the collector refuses
// them). The names, types and units are a contract with monitors' rules.
void PutMetrics(FILE *F, const char *KeyFile, const char *Version, const Seen &L)
{
    const struct {
        const char *Name, *Help;
        unsigned long long Value;
    } Families[] = {
        {"gsm_msq_build_info", "gsm_MSQ_peek's version, in its label; always 1.", 1},
        {"gsm_msq_queue_present", "Whether the GSM command queue exists: 1, or 0 when its key file or the queue is missing.",
         L.Present ? 1U : 0U},
        {"gsm_msq_queue_records", "Records waiting in the queue (msg_qnum).", L.Ds.msg_qnum},
        {"gsm_msq_queue_bytes", "Bytes of the records waiting in the queue (msg_cbytes).", L.Ds.msg_cbytes},
        {"gsm_msq_queue_capacity_bytes", "Bytes the queue may hold (msg_qbytes); a send that does not fit is dropped.",
         L.Ds.msg_qbytes},
        {"gsm_msq_queue_last_send_timestamp_seconds",
         "Time of the last send into the queue, Unix seconds (msg_stime); 0 for never.",
         static_cast<unsigned long long>(L.Ds.msg_stime)},
        {"gsm_msq_queue_last_receive_timestamp_seconds",
         "Time of the last receive from the queue, Unix seconds (msg_rtime); 0 for never.",
         static_cast<unsigned long long>(L.Ds.msg_rtime)},
        {"gsm_msq_queue_last_receiver_running",
         "Whether a process with the last receiver's pid (msg_lrpid) exists: 1, else 0.", L.ReceiverRuns ? 1U : 0U},
    };
    for (const auto &Fm : Families) {
        fprintf(F, "# HELP %s %s\n# TYPE %s gauge\n%s{", Fm.Name, Fm.Help, Fm.Name, Fm.Name);
        PutLabel(F, "key_file", KeyFile);
        if (Fm.Name == Families[0].Name) {
            putc(',', F);
            PutLabel(F, "version", Version);
        }
        fprintf(F, "} %llu\n", Fm.Value);
    }
}
