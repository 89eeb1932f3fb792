// SPDX-License-Identifier: MIT
// gsm_MSQ_peek's listing, in text and in JSON (read back by Python's
// parser): the state and every record, taking none; a missing key file or
// queue, one the caller may not read, a kernel without MSG_COPY, records
// over the message limit, a consumer taking records meanwhile.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "private_ns.h"

#include "peek_fixture.h"

namespace peektest {
namespace {

// Two lower-case digits per byte, the form the tool's text_hex is compared with: "\xc3\xa9" gives
// "c3a9". The loop variable must be unsigned: a signed 0xc3 would widen to ffffffc3, and the
// three-byte buffer would keep only "ff".
std::string Hex(const std::string &S)
{
    std::string H;
    char B[3];
    for (unsigned char C : S) {
        snprintf(B, sizeof B, "%02x", C);
        H += B;
    }
    return H;
}

// Both values travel as unsigned long long, so a format has to use ll conversions. Callers cast
// keys, ids and pids to unsigned first: a key with its top bit set, such as 0x80000001, would
// otherwise sign-extend and print as 0xffffffff80000001. Output past 255 characters is cut.
std::string Format(const char *Fmt, unsigned long long A, unsigned long long B = 0)
{
    char Buf[256];
    // cppcheck-suppress wrongPrintfScanfArgNum ; B is there for formats that use it
    snprintf(Buf, sizeof Buf, Fmt, A, B);
    return Buf;
}

// Everything one report must say, and that saying it took nothing.
TEST_F(Peek, ShowsStateAndEveryRecordWithoutTakingAny)
{
    MakeKeyDir();
    Post("taken by this test, so that a receiver is on record");
    testutil::RawRecord First;
    ASSERT_TRUE(testutil::RawReceive(QueueId(), First));

    const std::string Foreign = "foreign:" + std::string(592, 'F');
    const struct {
        long Type;
        std::string Wire; // the record's exact bytes
        bool ByTool;      // posted by gsm_MSQ, else raw
        std::string Line; // its line in the listing
    } Records[] = {
        {1, testutil::WireText("AT+CSQ"), true, "  0: type 1, 512 bytes: \"AT+CSQ\""},
        {1, testutil::WireText("\x1b]0;owned\x07\x1b[2J\r\\n \xc3\xa9\x7f\xff"), true,
         "  1: type 1, 512 bytes: \"\\x1b]0;owned\\x07\\x1b[2J\\x0d\\\\n \\xc3\\xa9\\x7f\\xff\""},
        {7, Foreign, false, "  2: type 7, 600 bytes: \"" + Foreign + "\""},
        {3, std::string("abc\0def", 7), false, "  3: type 3, 7 bytes: \"abc\""},
        {1, testutil::WireText("say \"hi\""), true, "  4: type 1, 512 bytes: \"say \\\"hi\\\"\""},
    };
    std::string Listing = "waiting, oldest first:\n";
    for (const auto &R : Records) {
        if (R.ByTool)
            Post(R.Wire.c_str());
        else
            PostForeign(R.Type, R.Wire);
        Listing += R.Line + "\n";
    }

    QueueState Before = Now();
    struct msqid_ds Ds = Stat();
    for (const char *Mode : {"text", "json"}) {
        SCOPED_TRACE(Mode);
        RunResult R = RunPeek(Mode[0] == 't' ? std::vector<std::string>{}
                                             : std::vector<std::string>{"--json"});
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Err, "");
        EXPECT_EQ(R.Out.find('\x1b'), std::string::npos) << "a raw control byte reached the terminal";
        EXPECT_TRUE(Now() == Before) << "looking changed the queue";
        if (Mode[0] == 'j')
            continue; // its content is checked through a JSON parser below
        const std::string State[] = {
            std::string("key file      ") + KeyFile + "\n",
            "key           " + testutil::KeyHex(KeyFile) + "\n",
            Format("id            %llu\n", static_cast<unsigned>(QueueId())),
            "mode          0666\n",
            "records       5\n",
            Format("bytes         %llu of %llu\n", 512 * 3 + 600 + 7, Ds.msg_qbytes),
            Format("last send     pid %llu at ", static_cast<unsigned>(Ds.msg_lspid)),
            "last receive  pid ",
        };
        for (const auto &Line : State)
            EXPECT_NE(R.Out.find(Line), std::string::npos) << "missing: " << Line << "in:\n" << R.Out;
        EXPECT_TRUE(EndsWith(R.Out, Listing)) << R.Out;
    }

    auto All = testutil::RawDrain(QueueId());
    ASSERT_EQ(All.size(), std::size(Records));
    for (size_t I = 0; I < All.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(All[I].Type, Records[I].Type);
        EXPECT_EQ(All[I].Bytes, Records[I].Wire);
    }
}

// Whether a consumer is alive: the last receiver's pid, and whether a
// process with that pid still runs.
TEST_F(Peek, NamesTheLastReceiverAndWhetherItStillRuns)
{
    MakeKeyDir();
    Post("one");
    Post("two");
    testutil::RawRecord R1;
    // Taking "one" makes this process the last receiver; "two" stays behind for the drain further
    // down.
    ASSERT_TRUE(testutil::RawReceive(QueueId(), R1));
    if (Stat().msg_lrpid != getpid())
        GTEST_SKIP() << "IPC_STAT here reports the last receiver as pid " << Stat().msg_lrpid
                     << ", not this process (" << getpid()
                     << "): this emulator's translation loses it (qemu-user writes the pids as "
                        "8-byte words where aarch64 has 4-byte ones)";
    // The same loss when only the tool is emulated (a native test program
    // running another processor's tool).
    if (const char *Emulator = getenv("CMDMSQ_EMULATOR"); Emulator != nullptr && *Emulator != '\0')
        GTEST_SKIP() << "the tool runs under " << Emulator
                     << ", whose IPC_STAT translation loses the last receiver's pid (8-byte words "
                        "where aarch64 has 4-byte ones)";
    RunResult R = RunPeek({});
    EXPECT_EQ(R.Status, 0);
    EXPECT_NE(R.Out.find(Format("\nlast receive  pid %llu at ", static_cast<unsigned>(getpid()))),
              std::string::npos)
        << R.Out;
    // The state's last line runs straight into the listing, so matching across the line break ties
    // "running" to the receiver and not to some other line.
    EXPECT_NE(R.Out.find(", running\nwaiting"), std::string::npos) << "this test runs:\n" << R.Out;

    // The drain receives "two" in a child process, which replaces this test as last receiver.
    // RunPeek returns its exit status, so that process has ended before the next listing looks for
    // it.
    ASSERT_EQ(RunPeek({"--drain"}).Status, 0); // now it is the last receiver, and gone
    R = RunPeek({});
    EXPECT_EQ(R.Out.find(Format("\nlast receive  pid %llu at ", static_cast<unsigned>(getpid()))),
              std::string::npos)
        << R.Out;
    EXPECT_NE(R.Out.find(", gone\nwaiting"), std::string::npos) << R.Out;
}

// The JSON is read back by Python's parser, which also decides what "text"
// must be: the exact bytes decoded with U+FFFD for what is not UTF-8.
TEST_F(Peek, JsonParsesAndCarriesTheExactBytes)
{
    if (std::string Why = testutil::MissingProgram(testutil::Python, "python3"); !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Doc = std::string(ScratchDir()) + "/peek.json";
    const std::string Script =
          "import json, sys\n"
          "doc = json.load(open(sys.argv[1], encoding='ascii'))\n"
          "for k in ('key_file', 'key', 'id', 'mode', 'records', 'bytes', 'capacity',\n"
          "          'last_send_pid', 'last_receive_pid', 'drained', 'stable'):\n"
          "    print(k, doc[k])\n"
          "for m in doc['messages']:\n"
          "    same = bytes.fromhex(m['text_hex']).decode('utf-8', 'replace') == m['text']\n"
          "    print('message', *(m.get(k) for k in ('position', 'type', 'size', 'text_hex',\n"
          "                                         'raw', 'truncated', 'instead')),\n"
          "          'text-matches' if same else 'TEXT DIFFERS: ' + ascii(m['text']))\n";

    MakeKeyDir();
    const std::string Texts[] = {
        "AT+CSQ",
        "quote\" backslash\\ tab\t nl\n esc\x1b del\x7f",
        "utf-8: \xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8",
        "not utf-8: \xff \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x98",
    };
    for (const auto &T : Texts)
        Post(T);
    std::string Foreign = std::string("head\x01\x7f\0tail", 11);
    Foreign.resize(600, 'x');
    PostForeign(5, Foreign);
    struct msqid_ds Ds = Stat();

    const struct {
        const char *Name;
        std::vector<std::string> Args;
    } Modes[] = {{"peek", {"--json"}}, {"drain", {"--json", "--drain"}}};
    for (const auto &M : Modes) {
        SCOPED_TRACE(M.Name);
        bool Drain = M.Args.size() > 1;
        RunResult R = RunPeek(M.Args);
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Err, "");
        for (unsigned char C : R.Out)
            ASSERT_LT(C, 0x80) << "the document is pure ASCII";
        ASSERT_EQ(testutil::WriteFile(Doc, R.Out), "");

        std::string Want = std::string("key_file ") + KeyFile + "\n" +
                           "key " + testutil::KeyHex(KeyFile) + "\n" +
                           Format("id %llu\n", static_cast<unsigned>(QueueId())) + "mode 0666\n" +
                           "records 5\n" + Format("bytes %llu\ncapacity %llu\n", 4 * 512 + 600, Ds.msg_qbytes) +
                           Format("last_send_pid %llu\n", static_cast<unsigned>(Ds.msg_lspid)) +
                           "last_receive_pid 0\n" + (Drain ? "drained True\nstable None\n" : "drained False\nstable True\n");
        for (size_t I = 0; I < 4; ++I) {
            std::string Text = Texts[I].substr(0, Texts[I].find('\0'));
            Want += Format("message %llu 1 512 ", I) + Hex(Text) +
                    (Drain ? " False False False" : " None None None") + " text-matches\n";
        }
        Want += "message 4 5 600 " + Hex("head\x01\x7f") +
                (Drain ? " True False False" : " None None None") + " text-matches\n";

        std::string Got;
        EXPECT_EQ(testutil::RunPython(Script, Doc, Got), 0) << Got;
        EXPECT_EQ(Got, Want) << R.Out;
    }
    EXPECT_EQ(Stat().msg_qnum, 0u);
}

struct MissingRow {
    const char *Name;
    bool Dir, File;
    const char *Reason;
};

void PrintTo(const MissingRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const MissingRow MissingRows[] = {
    {"no directory", false, false, "key file: No such file or directory"},
    {"no key file", true, false, "key file: No such file or directory"},
    {"key file without a queue", true, true, "no queue with key 0x"},
};

class Missing : public Peek, public ::testing::WithParamInterface<MissingRow> {};

TEST_P(Missing, KeyFileOrQueueExitsOneAndCreatesNothing)
{
    const MissingRow &C = GetParam();
    if (C.Dir)
        MakeKeyDir();
    if (C.File)
        ASSERT_EQ(close(creat(KeyFile, 0600)), 0);
    for (const auto &Args : std::vector<std::vector<std::string>>{{}, {"--json"}, {"--drain"}}) {
        SCOPED_TRACE(Args.empty() ? "listing" : Args[0]);
        RunResult R = RunPeek(Args);
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err.rfind(std::string("gsm_MSQ_peek: ") + KeyFile + ": " + C.Reason, 0), 0u)
            << R.Err;
        EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line";
        EXPECT_EQ(Exists(KeyFile), C.File);
        EXPECT_EQ(Exists(KeyDir), C.Dir);
        EXPECT_EQ(testutil::QueueCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Missing, ::testing::ValuesIn(MissingRows), testutil::RowName<MissingRow>);

// A queue the caller may not read is left alone, listed, in JSON or
// drained; one row a run, so that a row that skips skips alone.
const testutil::NamedRow DeniedQueueRows[] = {{"listing"}, {"json"}, {"drain"}};
class DeniedQueue : public Peek, public ::testing::WithParamInterface<testutil::NamedRow> {};

TEST_P(DeniedQueue, QueueTheCallerMayNotReadIsLeftAlone)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs real root to run the tool as user nobody";
    const std::string Mode = GetParam().Name;
    MakeKeyDir();
    ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, "secret"), 0);
    int Id = QueueId();
    struct msqid_ds Ds = Stat();
    Ds.msg_perm.mode = 0600;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0);
    ASSERT_EQ(chmod(KeyFile, 0644), 0);
    QueueState Before = Now();
    const std::vector<std::string> Args = Mode == "listing" ? std::vector<std::string>{}
                                          : Mode == "json"  ? std::vector<std::string>{"--json"}
                                                            : std::vector<std::string>{"--drain"};
    RunResult R = RunPeek(Args, testutil::AsNobody);
    if (std::string Why = testutil::SetprivRefused(R); !Why.empty())
        GTEST_SKIP() << Why;
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err.rfind(std::string("gsm_MSQ_peek: ") + KeyFile + ": queue ", 0), 0u) << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, ": Permission denied\n")) << R.Err;
    EXPECT_TRUE(Now() == Before);
    auto All = testutil::RawDrain(Id);
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(All[0].Bytes, testutil::WireText("secret"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeniedQueue, ::testing::ValuesIn(DeniedQueueRows),
                         testutil::RowName<testutil::NamedRow>);

TEST_F(Peek, WithoutMsgCopyShowsTheStateAlone)
{
    const std::vector<std::string> Preload = Preloaded("CMDMSQ_NO_MSG_COPY");
    if (Preload.empty())
        GTEST_SKIP() << "CMDMSQ_NO_MSG_COPY names no library that stands in for such a kernel";
    MakeKeyDir();
    Post("AT+CSQ");
    QueueState Before = Now();
    const std::string Note =
        "gsm_MSQ_peek: this kernel cannot copy records out (MSG_COPY): showing the state alone\n";

    RunResult R = RunPeek({}, Preload);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, Note);
    EXPECT_NE(R.Out.find("\nrecords       1\n"), std::string::npos) << R.Out;
    EXPECT_TRUE(EndsWith(R.Out, "\nrecords cannot be listed: this kernel lacks MSG_COPY "
                                "(CONFIG_CHECKPOINT_RESTORE)\n"))
        << R.Out;

    R = RunPeek({"--json"}, Preload);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, Note);
    EXPECT_TRUE(EndsWith(R.Out, "\"drained\": false,\n  \"stable\": null,\n  \"messages\": null\n}\n")) << R.Out;
    EXPECT_TRUE(Now() == Before);

    // Taken first, then shown: the take itself says the size, which a
    // line names where it is not the module's 512.
    PostForeign(3, std::string("abc\0", 4));
    R = RunPeek({"--drain"}, Preload);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "  0: type 1: \"AT+CSQ\"\n  1: type 3, 4 bytes: \"abc\"\ntaken 2 records\n"))
        << R.Out;
    Post("AT+CSQ");
    R = RunPeek({"--drain", "--json"}, Preload);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_NE(R.Out.find("{\"position\": 0, \"type\": 1, \"size\": 512, \"text\": \"AT+CSQ\""),
              std::string::npos)
        << R.Out;
}

// A record larger than the current message limit (it was lowered after the
// send) cannot be copied: the listing says so and goes on, and the drain
// takes it whole.
TEST_F(Peek, RecordOverTheMessageLimitIsReportedAndDrainedWhole)
{
    // Both records go in before the limit drops, because the kernel refuses to send one above it.
    MakeKeyDir();
    Post("before");
    // The two halves differ, so a record cut at 300 bytes would show as all A and fail the
    // comparison.
    const std::string Big = std::string(300, 'A') + std::string(300, 'B');
    PostForeign(4, Big);
    MsgMax Restore;
    const std::string Err = testutil::WriteFile(Restore.Path, "300");
    if (!Err.empty())
        GTEST_SKIP() << "cannot lower this IPC namespace's msgmax: " << Err;

    // The module's own record is 512 bytes on the queue however short its text, so "before" is
    // over the limit of 300 as well and neither record can be copied.
    RunResult R = RunPeek({});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out,
                         "waiting, oldest first:\n"
                         "  0: larger than the system's message limit of 300 bytes, cannot be copied\n"
                         "  1: larger than the system's message limit of 300 bytes, cannot be copied\n"))
        << R.Out;

    // Only copying is bound by the limit: a plain receive with room for
    // the queue's bytes takes it whole.
    R = RunPeek({"--drain"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "  0: type 1: \"before\"\n"
                                "  1: type 4, 600 bytes, too large for the module, taken raw: \"" +
                                    Big + "\"\ntaken 2 records\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
}

// A consumer that takes the oldest record while the listing runs (a
// preloaded msgrcv that takes the head just before position 1 is copied)
// shifts every later position. The listing must never hide a waiting
// record: it starts again until the state holds still around it, or says
// that the queue kept changing.
const std::string Unstable = "gsm_MSQ_peek: the queue kept changing while it was listed: "
                             "showing the last listing, which may not match the state\n";

// When: how often the consumer takes the head (CMDMSQ_TAKE_HEAD); Want: the
// end of the text, or a part of the JSON.
struct SnapshotRow {
    const char *Name;
    const char *When;
    bool Json;
    std::vector<std::string> Posted;
    std::string Err, Want;
};

void PrintTo(const SnapshotRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const SnapshotRow SnapshotRows[] = {
    {"once, text", "once", false, {"A", "B", "C"}, "",
     "\nrecords       2\n.*waiting, oldest first:\n"
     "  0: type 1, 512 bytes: \"B\"\n  1: type 1, 512 bytes: \"C\"\n"},
    {"once, json", "once", true, {"A", "B", "C"}, "",
     "\"records\": 2,.*\"stable\": true,\n  \"messages\": \\[\n"
     "    \\{\"position\": 0, \"type\": 1, \"size\": 512, \"text\": \"B\"[^\n]*\n"
     "  , \\{\"position\": 1, \"type\": 1, \"size\": 512, \"text\": \"C\"[^\n]*\n  \\]"},
    {"always, text", "always", false, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}, Unstable,
     "waiting, oldest first:\n(  [0-9]+: type 1, 512 bytes: \"[A-L]\"\n)+"},
    {"always, json", "always", true, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}, Unstable,
     "\"stable\": false,"},
};

class Snapshot : public Peek, public ::testing::WithParamInterface<SnapshotRow> {};

TEST_P(Snapshot, ListingIsASnapshotWhileAConsumerTakesRecords)
{
    const SnapshotRow &C = GetParam();
    const std::vector<std::string> Preload =
        Preloaded("CMDMSQ_TAKE_HEAD_LIB", {std::string("CMDMSQ_TAKE_HEAD=") + C.When});
    if (Preload.empty())
        GTEST_SKIP() << "CMDMSQ_TAKE_HEAD_LIB names no library that stands in for a consumer";
    MakeKeyDir();
    for (const auto &T : C.Posted)
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, T.c_str()), 0);
    RunResult R = RunPeek(C.Json ? std::vector<std::string>{"--json"} : std::vector<std::string>{}, Preload);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, C.Err);
    if (C.Json)
        EXPECT_TRUE(testing::internal::RE::PartialMatch(R.Out, C.Want.c_str())) << C.Want << " in:\n" << R.Out;
    else
        EXPECT_TRUE(EndsLike(R.Out, C.Want)) << R.Out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Snapshot, ::testing::ValuesIn(SnapshotRows), testutil::RowName<SnapshotRow>);

// The copy buffers are sized by what can be waiting, not by the message
// limit: at a limit of INT_MAX, under an address-space limit of 1 GiB, the
// listing and the drain still work.
TEST_F(Peek, HugeMessageLimitNeedsNoHugeBuffer)
{
    MakeKeyDir();
    Post("AT+CSQ");
    PostForeign(3, std::string(700, 'L'));
    MsgMax Restore;
    if (std::string Err = testutil::WriteFile(Restore.Path, "2147483647"); !Err.empty())
        GTEST_SKIP() << "cannot raise this IPC namespace's msgmax: " << Err;
    // ulimit -v counts in KiB, so 1048576 is 1 GiB. The last "sh" fills $0, which leaves the tool
    // and its arguments for "$@"; exec puts the tool in the shell's place, under the same limit.
    const std::vector<std::string> Limited = {"sh", "-c", "ulimit -v 1048576 && exec \"$@\"", "sh"};
    // A run that touches no queue comes first, to tell a tool that cannot start under this limit
    // from one that asks for too large a buffer.
    if (RunPeek({"--version"}, Limited).Status != 0)
        GTEST_SKIP() << "the tool does not start under a 1 GiB address-space limit here "
                        "(an emulator or a sanitizer reserves more)";
    // A buffer of the full message limit, about 2 GiB, could not fit in this address space, yet
    // both records must come out whole.
    RunResult R = RunPeek({}, Limited);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "  0: type 1, 512 bytes: \"AT+CSQ\"\n"
                                "  1: type 3, 700 bytes: \"" + std::string(700, 'L') + "\"\n"))
        << R.Out;
    // Taking needs a buffer as well, so the drain is held to the same bound on the two records the
    // listing left.
    R = RunPeek({"--drain"}, Limited);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "taken 2 records\n")) << R.Out;
}

} // namespace
} // namespace peektest
