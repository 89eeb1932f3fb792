/*
 * usage: gsm_MSQ_peek [--json] [--drain] [KEY_FILE]
 *
 * Answers "is my command still waiting, and is anyone reading?" for the GSM
 * command queue behind KEY_FILE: the queue's state, then every waiting record
 * in order, copied out with MSG_COPY so that nothing is taken. It never
 * creates the key file or the queue. Only --drain changes anything: it takes
 * every waiting record out, the explicit way to clear a stuck queue.
 *
 * Unlike gsm_MSQ this is a tool for people, so it talks: exit 0 when shown,
 * 1 with one line on stderr when the key file or the queue is missing, access
 * is denied or a system call fails, 2 with the usage line on a usage error.
 *
 * The C++ runtime is not needed (the tool links with the C driver): stdio,
 * malloc and no static objects with constructors.
 */
#include "CmdMSQ.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

namespace {

constexpr char Usage[] = "usage: gsm_MSQ_peek [--json] [--drain] [KEY_FILE]\n";
constexpr char Help[] =
    "\n"
    "Shows the GSM command queue behind KEY_FILE (default /var/kiv/GSM_CMD.MSQ):\n"
    "its state, then every waiting record, oldest first, without taking any out.\n"
    "Creates nothing. Bytes outside printable ASCII are shown as \\xNN.\n"
    "\n"
    "  --json   print one JSON document instead\n"
    "  --drain  take every waiting record out and show each (clears a stuck queue)\n"
    "  --       end of options\n"
    "\n"
    "Exit status: 0 shown; 1 key file or queue missing, permission denied or\n"
    "another system error; 2 usage error.\n";

constexpr char DefaultKeyFile[] = "/var/kiv/GSM_CMD.MSQ";

// The tool has one thread, so strerror's shared buffer cannot be overwritten
// under it.
const char *Reason(int Err)
{
    return strerror(Err); // NOLINT(concurrency-mt-unsafe)
}

// The message limit is read from the kernel; this stands in only when the
// kernel will not say. Default kernels allow 8192.
constexpr size_t FallbackLimit = 65536;

struct Options {
    bool Json = false;
    bool Drain = false;
    bool Help = false;
    const char *KeyFile = DefaultKeyFile;
};

// 0, or -1 for a usage error. Options may come in any order until "--";
// a lone "-" is a path like any other.
int ParseArgs(int argc, char **argv, Options *O)
{
    bool OptionsDone = false;
    int Operands = 0;
    for (int I = 1; I < argc; ++I) {
        const char *A = argv[I];
        if (!OptionsDone && A[0] == '-' && A[1] != '\0') {
            if (strcmp(A, "--") == 0)
                OptionsDone = true;
            else if (strcmp(A, "--json") == 0)
                O->Json = true;
            else if (strcmp(A, "--drain") == 0)
                O->Drain = true;
            else if (strcmp(A, "--help") == 0)
                O->Help = true;
            else
                return -1;
            continue;
        }
        if (++Operands > 1)
            return -1;
        O->KeyFile = A;
    }
    return 0;
}

// The largest record the kernel accepts now (msgmax). A record sent before
// the limit was lowered may be larger; such a record cannot be copied.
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
    void *Mem;
    size_t Cap;
};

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
// without MSG_COPY, -E2BIG for a record larger than the buffer).
long CopyRecord(int Id, long Position, RecordBuffer *B)
{
    ssize_t N = msgrcv(Id, B->Mem, B->Cap, Position, IPC_NOWAIT | MSG_COPY);
    return N < 0 ? -errno : static_cast<long>(N);
}

// One record taken by --drain. Bytes/Len is the text up to its first zero.
struct Taken {
    long Type;
    const char *Bytes;
    size_t Len;
    bool Raw;        // too large for the module, taken with a raw msgrcv
    bool Truncated;  // larger than the buffer even: cut to Size bytes
    size_t Size;     // bytes received; known only for a raw receive
};

// Takes the oldest record as a consumer would, through the module. A foreign
// record over MSQ_MESSAGE_SIZE makes every module receive fail with -E2BIG
// and so blocks the consumer for good: it is taken raw, cut to the buffer
// when it is larger still. 0, or -errno (-ENOMSG: queue empty).
int TakeRecord(int Id, RecordBuffer *B, char (&Text)[MSQ_MESSAGE_SIZE], Taken *T)
{
    int Rc = Msq_ReceiveEvent(Id, &T->Type, Text, static_cast<int>(sizeof Text));
    if (Rc == 0) {
        T->Bytes = Text;
        T->Len = strlen(Text);
        T->Raw = T->Truncated = false;
        T->Size = 0;
        return 0;
    }
    if (Rc != -E2BIG)
        return Rc;
    // Whole when it fits; MSG_NOERROR only when it does not, so that a cut
    // is known and reported rather than silent.
    T->Truncated = false;
    ssize_t N = msgrcv(Id, B->Mem, B->Cap, 0, IPC_NOWAIT);
    if (N < 0 && errno == E2BIG) {
        N = msgrcv(Id, B->Mem, B->Cap, 0, IPC_NOWAIT | MSG_NOERROR);
        T->Truncated = N >= 0;
    }
    if (N < 0)
        return -errno;
    T->Type = TypeOf(*B);
    T->Bytes = TextOf(*B);
    T->Size = static_cast<size_t>(N);
    T->Len = strnlen(T->Bytes, T->Size);
    T->Raw = true;
    return 0;
}

// Text for a terminal: printable ASCII as it is, backslash doubled, every
// other byte as \xNN, so that a command cannot move the cursor, set the
// title or otherwise play tricks.
void PutEscaped(const char *S, size_t N)
{
    for (size_t I = 0; I < N; ++I) {
        unsigned char C = static_cast<unsigned char>(S[I]);
        if (C == '\\')
            fputs("\\\\", stdout);
        else if (C >= 0x20 && C <= 0x7e)
            putchar(C);
        else
            printf("\\x%02x", C);
    }
}

void PutCodePoint(uint32_t Cp)
{
    if (Cp >= 0x10000) {
        Cp -= 0x10000;
        printf("\\u%04x\\u%04x", 0xd800 + (Cp >> 10), 0xdc00 + (Cp & 0x3ff));
    } else {
        printf("\\u%04x", Cp);
    }
}

// A JSON string of pure ASCII: everything outside printable ASCII is a \u
// escape, so the document is as safe on a terminal as the text output. Bytes
// that are not UTF-8 become U+FFFD, one for each maximal ill-formed part
// (the Unicode convention, which common decoders follow).
void PutJsonString(const char *Text, size_t N)
{
    const unsigned char *S = reinterpret_cast<const unsigned char *>(Text);
    putchar('"');
    size_t I = 0;
    while (I < N) {
        unsigned C = S[I];
        if (C < 0x80) {
            if (C == '"' || C == '\\')
                printf("\\%c", C);
            else if (C < 0x20 || C == 0x7f)
                PutCodePoint(C);
            else
                putchar(static_cast<int>(C));
            ++I;
            continue;
        }
        // Lead byte: how many continuation bytes, and the range the first of
        // them must fall in (excludes overlong forms, surrogates, > U+10FFFF).
        size_t Need;
        unsigned Lo = 0x80;
        unsigned Hi = 0xbf;
        uint32_t Cp;
        if (C >= 0xc2 && C <= 0xdf) {
            Need = 1;
            Cp = C & 0x1f;
        } else if (C >= 0xe0 && C <= 0xef) {
            Need = 2;
            Cp = C & 0x0f;
            if (C == 0xe0)
                Lo = 0xa0;
            else if (C == 0xed)
                Hi = 0x9f;
        } else if (C >= 0xf0 && C <= 0xf4) {
            Need = 3;
            Cp = C & 0x07;
            if (C == 0xf0)
                Lo = 0x90;
            else if (C == 0xf4)
                Hi = 0x8f;
        } else {
            PutCodePoint(0xfffd);
            ++I;
            continue;
        }
        size_t J = I + 1;
        size_t Got = 0;
        while (Got < Need && J < N && S[J] >= Lo && S[J] <= Hi) {
            Cp = (Cp << 6) | (S[J] & 0x3fu);
            ++J;
            ++Got;
            Lo = 0x80;
            Hi = 0xbf;
        }
        PutCodePoint(Got == Need ? Cp : 0xfffd);
        I = J;
    }
    putchar('"');
}

void PutHex(const char *S, size_t N)
{
    putchar('"');
    for (size_t I = 0; I < N; ++I)
        printf("%02x", static_cast<unsigned char>(S[I]));
    putchar('"');
}

// "pid 812 at 2026-12-16 12:03:26 +0000, running", or "never".
void PutEvent(pid_t Pid, time_t When)
{
    if (Pid == 0 && When == 0) {
        fputs("never", stdout);
        return;
    }
    char Stamp[64] = "?";
    struct tm Tm;
    if (localtime_r(&When, &Tm) != nullptr)
        (void)strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H:%M:%S %z", &Tm);
    printf("pid %d at %s", static_cast<int>(Pid), Stamp);
    // The pid may belong to another pid namespace (then it reads 0) or have
    // been reused since; "running" means only that such a process exists.
    if (Pid > 0)
        fputs(kill(Pid, 0) == 0 || errno == EPERM ? ", running" : ", gone", stdout);
}

void StateText(const char *KeyFile, key_t Key, int Id, const struct msqid_ds &Ds)
{
    fputs("key file      ", stdout);
    PutEscaped(KeyFile, strlen(KeyFile));
    printf("\nkey           0x%08x\n", static_cast<unsigned>(Key));
    printf("id            %d\n", Id);
    printf("owner         uid %u gid %u, creator uid %u gid %u\n",
           static_cast<unsigned>(Ds.msg_perm.uid), static_cast<unsigned>(Ds.msg_perm.gid),
           static_cast<unsigned>(Ds.msg_perm.cuid), static_cast<unsigned>(Ds.msg_perm.cgid));
    printf("mode          0%03o\n", static_cast<unsigned>(Ds.msg_perm.mode & 0777));
    printf("records       %lu\n", static_cast<unsigned long>(Ds.msg_qnum));
    printf("bytes         %lu of %lu\n", static_cast<unsigned long>(Ds.msg_cbytes),
           static_cast<unsigned long>(Ds.msg_qbytes));
    fputs("last send     ", stdout);
    PutEvent(Ds.msg_lspid, Ds.msg_stime);
    fputs("\nlast receive  ", stdout);
    PutEvent(Ds.msg_lrpid, Ds.msg_rtime);
    putchar('\n');
}

void StateJson(const char *KeyFile, key_t Key, int Id, const struct msqid_ds &Ds, bool Drain)
{
    fputs("{\n  \"key_file\": ", stdout);
    PutJsonString(KeyFile, strlen(KeyFile));
    printf(",\n  \"key\": \"0x%08x\",\n", static_cast<unsigned>(Key));
    printf("  \"id\": %d,\n", Id);
    printf("  \"uid\": %u,\n  \"gid\": %u,\n", static_cast<unsigned>(Ds.msg_perm.uid),
           static_cast<unsigned>(Ds.msg_perm.gid));
    printf("  \"mode\": \"0%03o\",\n", static_cast<unsigned>(Ds.msg_perm.mode & 0777));
    printf("  \"records\": %lu,\n", static_cast<unsigned long>(Ds.msg_qnum));
    printf("  \"bytes\": %lu,\n", static_cast<unsigned long>(Ds.msg_cbytes));
    printf("  \"capacity\": %lu,\n", static_cast<unsigned long>(Ds.msg_qbytes));
    printf("  \"last_send_pid\": %d,\n", static_cast<int>(Ds.msg_lspid));
    printf("  \"last_send_time\": %lld,\n", static_cast<long long>(Ds.msg_stime));
    printf("  \"last_receive_pid\": %d,\n", static_cast<int>(Ds.msg_lrpid));
    printf("  \"last_receive_time\": %lld,\n", static_cast<long long>(Ds.msg_rtime));
    printf("  \"drained\": %s,\n", Drain ? "true" : "false");
}

void CopiedText(long Position, long Type, long Size, const char *Text, size_t Len)
{
    printf("  %ld: type %ld, %ld bytes: \"", Position, Type, Size);
    PutEscaped(Text, Len);
    puts("\"");
}

void CopiedJson(long Position, long Type, long Size, const char *Text, size_t Len)
{
    printf("%s\n    {\"position\": %ld, \"type\": %ld, \"size\": %ld, \"text\": ",
           Position == 0 ? "" : ",", Position, Type, Size);
    PutJsonString(Text, Len);
    fputs(", \"text_hex\": ", stdout);
    PutHex(Text, Len);
    putchar('}');
}

void TakenText(long Position, const Taken &T, size_t Cap)
{
    printf("  %ld: type %ld", Position, T.Type);
    if (T.Truncated)
        printf(", over %zu bytes, too large for the module, taken raw and truncated to %zu bytes",
               Cap, T.Size);
    else if (T.Raw)
        printf(", %zu bytes, too large for the module, taken raw", T.Size);
    fputs(": \"", stdout);
    PutEscaped(T.Bytes, T.Len);
    puts("\"");
}

void TakenJson(long Position, const Taken &T)
{
    printf("%s\n    {\"position\": %ld, \"type\": %ld, \"size\": ", Position == 0 ? "" : ",",
           Position, T.Type);
    // The module hands over the text only, not the size on the wire.
    if (T.Raw)
        printf("%zu", T.Size);
    else
        fputs("null", stdout);
    fputs(", \"text\": ", stdout);
    PutJsonString(T.Bytes, T.Len);
    fputs(", \"text_hex\": ", stdout);
    PutHex(T.Bytes, T.Len);
    printf(", \"raw\": %s, \"truncated\": %s}", T.Raw ? "true" : "false",
           T.Truncated ? "true" : "false");
}

} // namespace

int main(int argc, char **argv)
{
    Options O;
    if (ParseArgs(argc, argv, &O) != 0) {
        fputs(Usage, stderr);
        return 2;
    }
    if (O.Help) {
        fputs(Usage, stdout);
        fputs(Help, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }

    // ftok and msgget without IPC_CREAT: looking must not create anything.
    key_t Key = ftok(O.KeyFile, MSQ_PROJECT_ID);
    if (Key == -1) {
        fprintf(stderr, "gsm_MSQ_peek: %s: key file: %s\n", O.KeyFile, Reason(errno));
        return 1;
    }
    int Id = msgget(Key, 0);
    if (Id < 0) {
        if (errno == ENOENT)
            fprintf(stderr,
                    "gsm_MSQ_peek: %s: no queue with key 0x%08x: nothing has posted since "
                    "the key file was made, or it was removed\n",
                    O.KeyFile, static_cast<unsigned>(Key));
        else
            fprintf(stderr, "gsm_MSQ_peek: %s: queue with key 0x%08x: %s\n", O.KeyFile,
                    static_cast<unsigned>(Key), Reason(errno));
        return 1;
    }
    struct msqid_ds Ds;
    if (msgctl(Id, IPC_STAT, &Ds) < 0) {
        fprintf(stderr, "gsm_MSQ_peek: %s: queue %d with key 0x%08x: %s\n", O.KeyFile, Id,
                static_cast<unsigned>(Key), Reason(errno));
        return 1;
    }
    RecordBuffer Buf;
    Buf.Cap = MessageLimit();
    Buf.Mem = malloc(sizeof(long) + Buf.Cap);
    if (Buf.Mem == nullptr) {
        fprintf(stderr, "gsm_MSQ_peek: %s: %s\n", O.KeyFile, Reason(ENOMEM));
        return 1;
    }

    if (O.Json)
        StateJson(O.KeyFile, Key, Id, Ds, O.Drain);
    else
        StateText(O.KeyFile, Key, Id, Ds);

    // Rc ends as -ENOMSG when every record was shown, or the error that
    // stopped the listing. A position past the end gives ENOMSG.
    int Rc = -ENOMSG;
    long Shown = 0;
    bool Listing = true;
    if (O.Drain) {
        static char ModuleText[MSQ_MESSAGE_SIZE];
        fputs(O.Json ? "  \"messages\": [" : "taken, oldest first:\n", stdout);
        // Only what was waiting at the start: a sender that never stops must
        // not keep the drain going forever.
        for (unsigned long Left = Ds.msg_qnum; Left > 0; --Left, ++Shown) {
            Taken T;
            Rc = TakeRecord(Id, &Buf, ModuleText, &T);
            if (Rc != 0)
                break;
            if (O.Json)
                TakenJson(Shown, T);
            else
                TakenText(Shown, T, Buf.Cap);
        }
        if (Rc == 0)
            Rc = -ENOMSG;
        if (!O.Json)
            printf("taken %ld record%s\n", Shown, Shown == 1 ? "" : "s");
    } else {
        for (;; ++Shown) {
            long Size = CopyRecord(Id, Shown, &Buf);
            if (Size == -ENOSYS && Shown == 0) {
                // The state alone still answers half the question.
                if (O.Json)
                    fputs("  \"messages\": null", stdout);
                else
                    puts("records cannot be listed: this kernel lacks MSG_COPY "
                         "(CONFIG_CHECKPOINT_RESTORE)");
                fputs("gsm_MSQ_peek: this kernel cannot copy records out (MSG_COPY): "
                      "showing the state alone\n", stderr);
                Listing = false;
                break;
            }
            if (Shown == 0)
                fputs(O.Json ? "  \"messages\": [" : "waiting, oldest first:\n", stdout);
            if (Size == -E2BIG) {
                // Sent before the limit was lowered: the kernel copies no
                // more than the current limit, but later records may fit.
                if (O.Json)
                    printf("%s\n    {\"position\": %ld, \"type\": null, \"size\": null, "
                           "\"text\": null, \"text_hex\": null}",
                           Shown == 0 ? "" : ",", Shown);
                else
                    printf("  %ld: larger than the system's message limit of %zu bytes, "
                           "cannot be copied\n", Shown, Buf.Cap);
                continue;
            }
            if (Size < 0) {
                Rc = static_cast<int>(Size);
                break;
            }
            const char *Text = TextOf(Buf);
            size_t Len = strnlen(Text, static_cast<size_t>(Size));
            if (O.Json)
                CopiedJson(Shown, TypeOf(Buf), Size, Text, Len);
            else
                CopiedText(Shown, TypeOf(Buf), Size, Text, Len);
        }
        if (Listing && Shown == 0 && !O.Json && Rc == -ENOMSG)
            puts("  (none)");
    }
    if (O.Json) {
        if (Listing)
            fputs(Shown == 0 ? "]" : "\n  ]", stdout);
        if (Rc != -ENOMSG) {
            fputs(",\n  \"error\": ", stdout);
            const char *Why = Reason(-Rc);
            PutJsonString(Why, strlen(Why));
        }
        fputs("\n}\n", stdout);
    }
    free(Buf.Mem);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "gsm_MSQ_peek: standard output: %s\n", Reason(errno));
        return 1;
    }
    if (Rc != -ENOMSG) {
        fprintf(stderr, "gsm_MSQ_peek: %s: record %ld: %s\n", O.KeyFile, Shown, Reason(-Rc));
        return 1;
    }
    return 0;
}
