// SPDX-License-Identifier: MIT
// The real gsm_MSQ_peek binary, run as the people who operate the device run
// it, against queues filled by the real gsm_MSQ and by raw foreign senders.
// The test owns /var and the IPC namespace (see ns_main.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "testutil.h"
#include "tool_fixture.h"

using testutil::Preloaded;
using testutil::RunPeek;
using testutil::RunResult;
using testutil::RunTool;
using testutil::KeyDir;
using testutil::KeyFile;

namespace {

constexpr char OddKeyFile[] = "-odd"; // relative to KeyDir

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

std::string Format(const char *Fmt, unsigned long long A, unsigned long long B = 0)
{
    char Buf[256];
    // cppcheck-suppress wrongPrintfScanfArgNum ; B is there for formats that use it
    snprintf(Buf, sizeof Buf, Fmt, A, B);
    return Buf;
}

using testutil::EndsLike;

// What a looker must never change: count, bytes and the receive stamp.
struct Snapshot {
    unsigned long Records, Bytes;
    pid_t LastReceiver;
    time_t LastReceive;
    bool operator==(const Snapshot &O) const
    {
        return Records == O.Records && Bytes == O.Bytes && LastReceiver == O.LastReceiver &&
               LastReceive == O.LastReceive;
    }
};

class Peek : public testutil::ToolTest {
protected:
    void SetUp() override
    {
        unlink((std::string(KeyDir) + "/" + OddKeyFile).c_str());
        ToolTest::SetUp();
        testutil::PeekPath();
    }
    static struct msqid_ds Stat()
    {
        struct msqid_ds Ds {};
        EXPECT_EQ(msgctl(QueueId(), IPC_STAT, &Ds), 0) << strerror(errno);
        return Ds;
    }
    static Snapshot Now()
    {
        struct msqid_ds Ds = Stat();
        return {Ds.msg_qnum, Ds.msg_cbytes, Ds.msg_lrpid, Ds.msg_rtime};
    }
    static void Post(const std::string &Text) { ASSERT_EQ(RunTool({Text}).Status, 0); }
    static void PostForeign(long Type, const std::string &Bytes)
    {
        ASSERT_EQ(testutil::RawSend(QueueId(), Type, Bytes), 0) << strerror(errno);
    }
    static bool EndsWith(const std::string &S, const std::string &Tail)
    {
        return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
    }
    // A fresh namespace's queue holding "AT+0" to "AT+<N-1>", oldest first.
    void FreshQueueOfNumbered(int N)
    {
        SetUp();
        MakeKeyDir();
        for (int I = 0; I < N; ++I)
            ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, ("AT+" + std::to_string(I)).c_str()), 0);
    }
    // gsm_MSQ_peek with Args into a pipe read by a child that runs
    // Read(read end) and exits 0; the child must have exited 0.
    template <class ReadFn> static RunResult PeekIntoReader(const std::vector<std::string> &Args, ReadFn Read)
    {
        int Fds[2];
        EXPECT_EQ(pipe2(Fds, O_CLOEXEC), 0);
        pid_t Reader = fork();
        EXPECT_GE(Reader, 0);
        if (Reader == 0) {
            close(Fds[1]);
            Read(Fds[0]);
            _exit(0);
        }
        close(Fds[0]);
        RunResult R = testutil::RunPeekInto(Fds[1], Args);
        close(Fds[1]);
        EXPECT_EQ(testutil::WaitStatus(Reader), 0);
        return R;
    }
    // The line a drain ends with when its reader went away.
    static std::string StoppedByBrokenPipe(int Taken)
    {
        return "gsm_MSQ_peek: standard output: Broken pipe: drain stopped after " + std::to_string(Taken) +
               " record" + (Taken == 1 ? "" : "s") + ", the rest left waiting\n";
    }
};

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

    Snapshot Before = Now();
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
            Format("key           0x%08llx\n", static_cast<unsigned>(ftok(KeyFile, MSQ_PROJECT_ID))),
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
    EXPECT_NE(R.Out.find(", running\nwaiting"), std::string::npos) << "this test runs:\n" << R.Out;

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
                           Format("key 0x%08llx\n", static_cast<unsigned>(ftok(KeyFile, MSQ_PROJECT_ID))) +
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

TEST_F(Peek, MissingKeyFileOrQueueExitsOneAndCreatesNothing)
{
    const struct {
        const char *Name;
        bool Dir, File;
        const char *Reason;
    } Cases[] = {
        {"no directory", false, false, "key file: No such file or directory"},
        {"no key file", true, false, "key file: No such file or directory"},
        {"key file without a queue", true, true, "no queue with key 0x"},
    };
    for (const auto &C : Cases) {
        SetUp();
        if (C.Dir)
            MakeKeyDir();
        if (C.File)
            ASSERT_EQ(close(creat(KeyFile, 0600)), 0);
        for (const auto &Args : std::vector<std::vector<std::string>>{{}, {"--json"}, {"--drain"}}) {
            SCOPED_TRACE(std::string(C.Name) + (Args.empty() ? "" : ", " + Args[0]));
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
}

// A usage error names what was wrong, as getopt and util-linux word it, then
// points to --help; --help holds the usage.
TEST_F(Peek, UsageErrorsExitTwoAndTouchNothing)
{
    RunResult Help = RunPeek({"--help"});
    EXPECT_EQ(Help.Status, 0);
    EXPECT_EQ(Help.Err, "");
    ASSERT_EQ(Help.Out.rfind("usage: gsm_MSQ_peek ", 0), 0u) << Help.Out;
    EXPECT_NE(Help.Out.find("Exit status"), std::string::npos);
    EXPECT_EQ(RunPeek({"-h"}).Out, Help.Out);

    MakeKeyDir();
    const struct {
        std::vector<std::string> Args;
        std::string What;
    } Cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--bogus=\x1b[2J"}, "unrecognized option '--bogus=\\x1b[2J'"},
        {{"--JSON"}, "unrecognized option '--JSON'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-jx"}, "invalid option -- 'x'"},
        {{"--json", "-xj"}, "invalid option -- 'x'"},
        {{OddKeyFile}, "invalid option -- 'o'"},
        {{"--json=yes"}, "option '--json' doesn't allow an argument"},
        {{"--drain", "--count"}, "option '--count' requires an argument"},
        {{"--drain", "-n"}, "option requires an argument -- 'n'"},
        {{"a", "b"}, "too many arguments"},
        {{"--json", "--", "a", "b"}, "too many arguments"},
        {{"--drain", KeyFile, KeyFile}, "too many arguments"},
        {{"--drain", "--count", "0"}, "invalid count '0'"},
        {{"--drain", "-n", "-1"}, "invalid count '-1'"},
        {{"--drain", "-n", "2x"}, "invalid count '2x'"},
        {{"--drain", "-n", "99999999999999999999999"}, "invalid count '99999999999999999999999'"},
        {{"--count", "1"}, "--count takes records out: it needs --drain"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Args[0] + " ... (" + std::to_string(C.Args.size()) + " arguments)");
        RunResult R = RunPeek(C.Args);
        EXPECT_EQ(R.Status, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, "gsm_MSQ_peek: " + C.What + "\nTry 'gsm_MSQ_peek --help'.\n");
        EXPECT_FALSE(Exists(KeyFile));
        EXPECT_EQ(testutil::QueueCount(), 0);
    }
}

// Short options are the long ones; --version names the build's version.
TEST_F(Peek, ShortOptionsAndVersion)
{
    const std::string Version = std::string("gsm_MSQ_peek ") + CMDMSQ_VERSION + "\n";
    for (const char *V : {"-V", "--version"}) {
        SCOPED_TRACE(V);
        RunResult R = RunPeek({V});
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Err, "");
        EXPECT_EQ(R.Out, Version);
    }

    MakeKeyDir();
    Post("AT+CSQ");
    const struct {
        std::vector<std::string> Short, Long;
    } Pairs[] = {
        {{"-j"}, {"--json"}},
        {{"-jd"}, {"--json", "--drain"}},
        {{"-d", "-j", "--", KeyFile}, {"--drain", "--json", KeyFile}},
        {{"-d"}, {"--drain"}},
    };
    for (const auto &P : Pairs) {
        SCOPED_TRACE(P.Short[0]);
        // The same record waits for each run; the last sender's pid differs,
        // so what follows the state is compared.
        auto Records = [](const std::string &Out) {
            size_t At = Out.find(Out[0] == '{' ? "\"drained\"" : "oldest first");
            return At == std::string::npos ? "<no records part>\n" + Out : Out.substr(At);
        };
        auto OneWaiting = [] {
            (void)testutil::RawDrain(QueueId());
            Post("AT+CSQ");
        };
        OneWaiting();
        RunResult Short = RunPeek(P.Short);
        OneWaiting();
        RunResult Long = RunPeek(P.Long);
        EXPECT_EQ(Short.Status, 0) << Short.Err;
        EXPECT_EQ(Records(Short.Out), Records(Long.Out));
        EXPECT_EQ(Short.Err, Long.Err);
    }
}

TEST_F(Peek, DoubleDashLetsAKeyFileStartWithADash)
{
    MakeKeyDir();
    ASSERT_EQ(chdir(KeyDir), 0);
    ASSERT_EQ(Msq_SendEvent(Msq_Open(OddKeyFile), 1, "odd"), 0);
    RunResult R = RunPeek({"--", OddKeyFile});
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out.rfind(std::string("key file      ") + OddKeyFile + "\n", 0), 0u) << R.Out;
    EXPECT_TRUE(EndsWith(R.Out, "  0: type 1, 512 bytes: \"odd\"\n")) << R.Out;
}

TEST_F(Peek, QueueTheCallerMayNotReadIsLeftAlone)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs real root to run the tool as user nobody";
    MakeKeyDir();
    ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, "secret"), 0);
    int Id = QueueId();
    struct msqid_ds Ds = Stat();
    Ds.msg_perm.mode = 0600;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0);
    ASSERT_EQ(chmod(KeyFile, 0644), 0);
    Snapshot Before = Now();

    for (const auto &Args : std::vector<std::vector<std::string>>{{}, {"--json"}, {"--drain"}}) {
        SCOPED_TRACE(Args.empty() ? "peek" : Args[0]);
        RunResult R = RunPeek(Args, testutil::AsNobody);
        if (std::string Why = testutil::SetprivRefused(R); !Why.empty())
            GTEST_SKIP() << Why;
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err.rfind(std::string("gsm_MSQ_peek: ") + KeyFile + ": queue ", 0), 0u) << R.Err;
        EXPECT_TRUE(EndsWith(R.Err, ": Permission denied\n")) << R.Err;
        EXPECT_TRUE(Now() == Before);
    }
    auto All = testutil::RawDrain(Id);
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(All[0].Bytes, testutil::WireText("secret"));
}

// A foreign record over 512 bytes at the head makes every module receive
// fail: the consumer is stuck until --drain takes it raw.
TEST_F(Peek, DrainTakesEveryRecordOutEvenAForeignOneThatBlocksTheModule)
{
    MakeKeyDir();
    Post("one");
    const std::string Foreign = std::string(600, 'F');
    PostForeign(9, Foreign);
    Post("two\x1b");
    char Text[MSQ_MESSAGE_SIZE];
    long Type;
    const int Len = static_cast<int>(sizeof Text);
    ASSERT_EQ(Msq_ReceiveEvent(QueueId(), &Type, Text, Len), 0); // takes "one"
    ASSERT_EQ(Msq_ReceiveEvent(QueueId(), &Type, Text, Len), -E2BIG) << "stuck";
    Post("three");

    RunResult R = RunPeek({"--drain"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_TRUE(EndsWith(R.Out, "taken, oldest first:\n"
                                "  0: type 9, 600 bytes, too large for the module, taken raw: \"" +
                                    Foreign +
                                    "\"\n"
                                    "  1: type 1: \"two\\x1b\"\n"
                                    "  2: type 1: \"three\"\n"
                                    "taken 3 records\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
    EXPECT_EQ(testutil::QueueCount(), 1) << "the queue itself stays";
    EXPECT_EQ(Msq_ReceiveEvent(QueueId(), &Type, Text, Len), -ENOMSG);
}

TEST_F(Peek, WithoutMsgCopyShowsTheStateAlone)
{
    const std::vector<std::string> Preload = Preloaded("CMDMSQ_NO_MSG_COPY");
    if (Preload.empty())
        GTEST_SKIP() << "CMDMSQ_NO_MSG_COPY names no library that stands in for such a kernel";
    MakeKeyDir();
    Post("AT+CSQ");
    Snapshot Before = Now();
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

// Restores the namespace's message limit when a test changed it.
struct MsgMax : testutil::SavedFile {
    MsgMax() : SavedFile("/proc/sys/kernel/msgmax") {}
};

// A record larger than the current message limit (it was lowered after the
// send) cannot be copied: the listing says so and goes on, and the drain
// takes it whole.
TEST_F(Peek, RecordOverTheMessageLimitIsReportedAndDrainedWhole)
{
    MakeKeyDir();
    Post("before");
    const std::string Big = std::string(300, 'A') + std::string(300, 'B');
    PostForeign(4, Big);
    MsgMax Restore;
    const std::string Err = testutil::WriteFile(Restore.Path, "300");
    if (!Err.empty())
        GTEST_SKIP() << "cannot lower this IPC namespace's msgmax: " << Err;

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

// A foreign text that fills all 512 bytes has no terminator; the drain
// must not lose its last byte.
TEST_F(Peek, DrainShowsAFull512ByteTextWhole)
{
    MakeKeyDir();
    const std::string Text = std::string(MSQ_MESSAGE_SIZE - 1, 'x') + "y";
    ASSERT_GE(Msq_Open(KeyFile), 0);
    PostForeign(1, Text);
    RunResult R = RunPeek({"--drain"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "taken, oldest first:\n  0: type 1: \"" + Text +
                                    "\"\ntaken 1 record\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
}

// A consumer that takes the oldest record while the listing runs (a
// preloaded msgrcv that takes the head just before position 1 is copied)
// shifts every later position. The listing must never hide a waiting
// record: it starts again until the state holds still around it, or says
// that the queue kept changing.
TEST_F(Peek, ListingIsASnapshotWhileAConsumerTakesRecords)
{
    const std::string Unstable = "gsm_MSQ_peek: the queue kept changing while it was listed: "
                                 "showing the last listing, which may not match the state\n";
    const struct {
        const char *When;
        std::vector<std::string> Posted;
        std::string Err, TextTail, JsonPart;
    } Cases[] = {
        {"once", {"A", "B", "C"}, "",
         "\nrecords       2\n.*waiting, oldest first:\n"
         "  0: type 1, 512 bytes: \"B\"\n  1: type 1, 512 bytes: \"C\"\n",
         "\"records\": 2,.*\"stable\": true,\n  \"messages\": \\[\n"
         "    \\{\"position\": 0, \"type\": 1, \"size\": 512, \"text\": \"B\"[^\n]*\n"
         "  , \\{\"position\": 1, \"type\": 1, \"size\": 512, \"text\": \"C\"[^\n]*\n  \\]"},
        {"always", {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}, Unstable,
         "waiting, oldest first:\n(  [0-9]+: type 1, 512 bytes: \"[A-L]\"\n)+",
         "\"stable\": false,"},
    };
    for (const auto &C : Cases) {
        const std::vector<std::string> Preload =
            Preloaded("CMDMSQ_TAKE_HEAD_LIB", {std::string("CMDMSQ_TAKE_HEAD=") + C.When});
        if (Preload.empty())
            GTEST_SKIP() << "CMDMSQ_TAKE_HEAD_LIB names no library that stands in for a consumer";
        for (const char *Mode : {"text", "json"}) {
            SCOPED_TRACE(std::string(C.When) + ", " + Mode);
            bool Json = Mode[0] == 'j';
            SetUp();
            MakeKeyDir();
            for (const auto &T : C.Posted)
                ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, T.c_str()), 0);
            RunResult R = RunPeek(Json ? std::vector<std::string>{"--json"}
                                       : std::vector<std::string>{},
                                  Preload);
            EXPECT_EQ(R.Status, 0);
            EXPECT_EQ(R.Err, C.Err);
            if (Json)
                EXPECT_TRUE(testing::internal::RE::PartialMatch(R.Out, C.JsonPart.c_str()))
                    << C.JsonPart << " in:\n" << R.Out;
            else
                EXPECT_TRUE(EndsLike(R.Out, C.TextTail)) << R.Out;
        }
    }
}

// The drain copies a record, reports it, and only then takes it. When a
// consumer took it in between, the report says what was taken instead.
TEST_F(Peek, DrainReportsTheRecordItReallyTook)
{
    const std::vector<std::string> Preload =
        Preloaded("CMDMSQ_TAKE_HEAD_LIB", {"CMDMSQ_TAKE_HEAD=copied"});
    if (Preload.empty())
        GTEST_SKIP() << "CMDMSQ_TAKE_HEAD_LIB names no library that stands in for a consumer";
    MakeKeyDir();
    for (const char *T : {"A", "B", "C"})
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, T), 0);
    RunResult R = RunPeek({"--drain"}, Preload);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "taken, oldest first:\n"
                                "  0: type 1: \"A\"\n"
                                "     another reader took it first; taken in its place: "
                                "type 1: \"B\"\n"
                                "  1: type 1: \"C\"\n"
                                "taken 2 records\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
}

// Whatever stops the output (a full disk, a reader that went away, a closed
// descriptor) stops the tool with one line and status 1, and a drain leaves
// every record it could not report waiting.
TEST_F(Peek, OutputThatCannotBeWrittenStopsAndTakesNothing)
{
    MakeKeyDir();
    for (int I = 0; I < 30; ++I)
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, ("AT+" + std::to_string(I)).c_str()), 0);
    Snapshot Before = Now();
    enum Target { Full, PipeNobodyReads, Closed };
    const struct {
        const char *Name;
        std::vector<std::string> Args;
        Target To;
    } Cases[] = {
        {"drain into /dev/full", {"--drain"}, Full},
        {"drain as JSON into /dev/full", {"--drain", "--json"}, Full},
        {"drain into a pipe nobody reads", {"--drain"}, PipeNobodyReads},
        {"drain as JSON into a pipe nobody reads", {"--json", "--drain"}, PipeNobodyReads},
        {"drain with standard output closed", {"--drain"}, Closed},
        {"listing with standard output closed", {}, Closed},
        {"listing into /dev/full", {}, Full},
        {"listing into a pipe nobody reads", {}, PipeNobodyReads},
        {"listing as JSON into a pipe nobody reads", {"--json"}, PipeNobodyReads},
        {"help into a pipe nobody reads", {"--help"}, PipeNobodyReads},
        {"help into /dev/full", {"--help"}, Full},
        {"version into /dev/full", {"--version"}, Full},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        int Fds[2] = {-1, -1};
        if (C.To == Full)
            Fds[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
        else if (C.To == PipeNobodyReads && pipe2(Fds, O_CLOEXEC) == 0)
            close(Fds[0]);
        else if (C.To == Closed)
            Fds[1] = testutil::ClosedOutput;
        ASSERT_NE(Fds[1], -1) << strerror(errno);
        RunResult R = testutil::RunPeekInto(Fds[1], C.Args);
        if (Fds[1] >= 0)
            close(Fds[1]);
        EXPECT_EQ(R.Status, 1) << "-1: killed by a signal";
        EXPECT_EQ(R.Err.rfind("gsm_MSQ_peek: standard output: ", 0), 0u) << R.Err;
        EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
        // Not the descriptor that happens to take the closed one's number.
        if (C.To == Closed)
            EXPECT_EQ(R.Err, "gsm_MSQ_peek: standard output: Bad file descriptor\n");
        EXPECT_TRUE(Now() == Before) << "records were taken: " << Now().Records << " left";
    }
}

// A drain into a file that fills up part way through a record's line: a
// tmpfs of one page (a full disk) and the file size limit (ulimit -f). The
// file is cut back to its last whole line, that record and the rest stay
// waiting, and standard error says so. A record of 3000 bytes makes a line
// that cannot fit whatever the heading's length.
enum Limit { SmallDisk, FileSize };

void DrainIntoAFileThatFillsUp(Limit Only, const std::string &Dir)
{
    const std::string Big(3000, 'x');
    const struct {
        const char *Name;
        Limit L;
        std::vector<std::string> Args;
        const char *Reason;
        int Taken;
        std::string LastLine; // a pattern
    } Cases[] = {
        {"text, full disk", SmallDisk, {"--drain"}, "No space left on device", 2,
         "\n  1: type 4, 3000 bytes, too large for the module, taken raw: \"x+\"\n"},
        {"json, full disk", SmallDisk, {"-d", "-j"}, "No space left on device", 1,
         "\n    \\{\"position\": 0, [^\n]*\"text\": \"A\"[^\n]*\\}\n"},
        {"text, file size limit", FileSize, {"--drain"}, "File too large", 1, "\n  0: type 1: \"A\"\n"},
        {"json, file size limit", FileSize, {"-d", "-j"}, "File too large", 1,
         "\n    \\{\"position\": 0, [^\n]*\"text\": \"A\"[^\n]*\\}\n"},
    };
    for (const auto &C : Cases) {
        if (C.L != Only)
            continue;
        SCOPED_TRACE(C.Name);
        testutil::RemoveAllQueues();
        unlink(KeyFile);
        rmdir(KeyDir);
        ASSERT_EQ(mkdir(KeyDir, 0755), 0) << strerror(errno);
        int Id = Msq_Open(KeyFile);
        ASSERT_EQ(Msq_SendEvent(Id, 1, "A"), 0);
        ASSERT_EQ(testutil::RawSend(Id, 4, Big), 0) << strerror(errno);
        ASSERT_EQ(testutil::RawSend(Id, 4, Big), 0) << strerror(errno);
        ASSERT_EQ(Msq_SendEvent(Id, 1, "B"), 0);
        const std::string Name = (C.L == SmallDisk ? Dir : std::string(ScratchDir())) + "/out";
        int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(Fd, 0) << strerror(errno);
        struct rlimit Was {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Was), 0);
        struct rlimit Small = {1500, Was.rlim_max};
        if (C.L == FileSize)
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0) << strerror(errno);
        RunResult R = testutil::RunPeekInto(Fd, C.Args);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Was), 0);
        close(Fd);
        const std::string Out = testutil::ReadFile(Name);
        unlink(Name.c_str());
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, "gsm_MSQ_peek: standard output: " + std::string(C.Reason) +
                             ": cut back to its last whole line, drain stopped after " + std::to_string(C.Taken) +
                             " record" + (C.Taken == 1 ? "" : "s") + ", the rest left waiting\n");
        EXPECT_TRUE(EndsLike(Out, C.LastLine)) << Out;
        EXPECT_EQ(testutil::RawDrain(Id).size(), 4u - C.Taken);
    }
}

TEST_F(Peek, DrainIntoAFullDiskLeavesWholeLinesOnly)
{
    const std::string Dir = std::string(ScratchDir()) + "/small";
    ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0) << strerror(errno);
    if (mount("tmpfs", Dir.c_str(), "tmpfs", 0, "size=4k") != 0) {
        int Err = errno;
        rmdir(Dir.c_str());
        ASSERT_EQ(Err, EPERM) << strerror(Err);
        GTEST_SKIP() << "no right to mount a small tmpfs in this namespace";
    }
    DrainIntoAFileThatFillsUp(SmallDisk, Dir);
    EXPECT_EQ(umount(Dir.c_str()), 0) << strerror(errno);
    rmdir(Dir.c_str());
}

TEST_F(Peek, DrainOverTheFileSizeLimitLeavesWholeLinesOnly)
{
    DrainIntoAFileThatFillsUp(FileSize, ScratchDir());
}

// A pipe's reader that quits early: with "--drain | head -n K" the drain
// takes exactly the records whose lines the reader read, however fast it
// writes. The reader here reads K lines, a byte at a time, and exits.
TEST_F(Peek, DrainIntoAPipeTakesOnlyWhatTheReaderRead)
{
    const int Posted = 20, Heading = 10; // the state's 9 lines and "taken, oldest first:"
    const struct {
        int Lines, Taken;
    } Cases[] = {{Heading, 0}, {Heading + 4, 4}, {Heading + Posted + 1, Posted}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::to_string(C.Lines) + " lines read");
        ASSERT_NO_FATAL_FAILURE(FreshQueueOfNumbered(Posted));
        RunResult R = PeekIntoReader({"--drain"}, [&](int Fd) {
            char Ch;
            for (int Got = 0; Got < C.Lines && read(Fd, &Ch, 1) == 1;)
                Got += Ch == '\n';
        });
        if (C.Taken == Posted) {
            EXPECT_EQ(R.Status, 0) << R.Err;
            EXPECT_EQ(R.Err, "");
        } else {
            EXPECT_EQ(R.Status, 1);
            EXPECT_EQ(R.Err, StoppedByBrokenPipe(C.Taken));
        }
        auto Left = testutil::RawDrain(QueueId());
        ASSERT_EQ(Left.size(), static_cast<size_t>(Posted - C.Taken));
        if (!Left.empty())
            EXPECT_EQ(Left[0].Bytes, testutil::WireText("AT+" + std::to_string(C.Taken)));
    }
}

// A reader that reads whatever the pipe holds at once, as head, sed and
// grep do: stopping inside the heading, the heading must have left alone,
// so that no record's line was handed over unread with it; stopping after a
// JSON record's line, it must not have needed the next record's bytes to
// finish that line. Lines are counted after each read, as such readers do.
TEST_F(Peek, DrainHeadingIsReadBeforeTheFirstRecordGoesOut)
{
    const int Posted = 5;
    struct Case {
        std::vector<std::string> Args;
        int Lines, Taken;
    };
    std::vector<Case> Cases;
    for (int K = 1; K <= 10; ++K) // the text heading is 10 lines
        Cases.push_back({{"--drain"}, K, 0});
    Cases.push_back({{"--drain"}, 11, 1});
    Cases.push_back({{"-j", "-d"}, 3, 0});   // -j -d | head -n 3
    Cases.push_back({{"-j", "-d"}, 18, 0});  // every line of the state
    Cases.push_back({{"-j", "-d"}, 19, 0});  // and "messages": [
    Cases.push_back({{"-j", "-d"}, 20, 1});
    Cases.push_back({{"-j", "-d"}, 22, 3});
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Args[0] + ", " + std::to_string(C.Lines) + " lines read");
        ASSERT_NO_FATAL_FAILURE(FreshQueueOfNumbered(Posted));
        RunResult R = PeekIntoReader(C.Args, [&](int Fd) {
            char Buf[65536];
            ssize_t N;
            for (int Got = 0; Got < C.Lines && (N = read(Fd, Buf, sizeof Buf)) > 0;)
                Got += static_cast<int>(std::count(Buf, Buf + N, '\n'));
        });
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, StoppedByBrokenPipe(C.Taken));
        EXPECT_EQ(testutil::RawDrain(QueueId()).size(), static_cast<size_t>(Posted - C.Taken));
    }
}

// The same with the readers people use, through a shell's pipe.
TEST_F(Peek, DrainIntoHeadSedOrGrepTakesNothingTheyDidNotPrint)
{
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    const std::string Peek = std::string(Emulator != nullptr ? Emulator : "") + " " + testutil::PeekPath();
    for (const char *Reader : {"head -n 3", "sed 3q", "grep -m1 records", "head -n 10"}) {
        SCOPED_TRACE(Reader);
        ASSERT_NO_FATAL_FAILURE(FreshQueueOfNumbered(5));
        std::string Line = Peek + " --drain 2>/dev/null | " + Reader + " >/dev/null";
        ASSERT_EQ(system(Line.c_str()), 0) << Line;
        EXPECT_EQ(testutil::RawDrain(QueueId()).size(), 5u);
    }
}

// Standard output a socket, as a service manager or a socket wrapper hands
// one over. A UNIX stream peer is waited on as a pipe's reader is: one that
// closes without reading has nothing taken, one that reads everything has
// everything taken. A peer that may discard what it was sent unknown to the
// tool (a UNIX datagram or seqpacket socket, whose short read drops the
// rest of a packet; TCP) is refused before anything is written or taken.
TEST_F(Peek, DrainIntoASocketTakesOnlyWhatThePeerRead)
{
    const std::string Refused =
        "gsm_MSQ_peek: standard output is a socket whose peer may discard what it has not read, "
        "unknown to this tool: nothing taken; drain into a file, a pipe or a UNIX stream socket\n";
    enum Kind { Stream, Seqpacket, Datagram, Tcp };
    const struct {
        const char *Name;
        Kind K;
        bool Reads;
        int Status;
        size_t Left;
        std::string Err;
    } Cases[] = {
        {"unix stream, peer closes unread", Stream, false, 1, 5,
         "gsm_MSQ_peek: standard output: Connection reset by peer: drain stopped after 0 records, "
         "the rest left waiting\n"},
        {"unix stream, peer reads all", Stream, true, 0, 0, ""},
        {"unix seqpacket, peer reads 8 bytes of each packet", Seqpacket, true, 1, 5, Refused},
        {"unix datagram, peer closes unread", Datagram, false, 1, 5, Refused},
        {"unix datagram, peer reads all", Datagram, true, 1, 5, Refused},
        {"tcp, peer reads all", Tcp, true, 1, 5, Refused},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        SetUp();
        MakeKeyDir();
        for (int I = 0; I < 5; ++I)
            ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, ("AT+" + std::to_string(I)).c_str()), 0);
        int Pair[2] = {-1, -1}; // [0] the peer's end, [1] the tool's
        if (C.K == Tcp) {
            int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in A {};
            A.sin_family = AF_INET;
            A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t Len = sizeof A;
            ASSERT_EQ(bind(L, reinterpret_cast<sockaddr *>(&A), sizeof A), 0) << strerror(errno);
            ASSERT_EQ(listen(L, 1), 0);
            ASSERT_EQ(getsockname(L, reinterpret_cast<sockaddr *>(&A), &Len), 0);
            Pair[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(connect(Pair[1], reinterpret_cast<sockaddr *>(&A), sizeof A), 0) << strerror(errno);
            Pair[0] = accept4(L, nullptr, nullptr, SOCK_CLOEXEC);
            close(L);
        } else {
            int Type = C.K == Stream ? SOCK_STREAM : C.K == Seqpacket ? SOCK_SEQPACKET : SOCK_DGRAM;
            ASSERT_EQ(socketpair(AF_UNIX, Type | SOCK_CLOEXEC, 0, Pair), 0) << strerror(errno);
        }
        ASSERT_GE(Pair[0], 0);
        // The peer reads (or, on the first bytes, closes unread) until the
        // test says the tool is done: a datagram peer sees no end of its own.
        int Done[2];
        ASSERT_EQ(pipe2(Done, O_CLOEXEC), 0);
        pid_t Peer = fork();
        ASSERT_GE(Peer, 0);
        if (Peer == 0) {
            close(Pair[1]);
            close(Done[1]);
            int Sock = Pair[0];
            for (;;) {
                struct pollfd P[2] = {{Done[0], POLLIN, 0}, {Sock, POLLIN, 0}};
                if (poll(P, Sock >= 0 ? 2 : 1, -1) < 0)
                    _exit(1);
                if (P[0].revents != 0)
                    _exit(0);
                char Buf[65536];
                if (P[1].revents == 0)
                    continue;
                // A seqpacket reader's short read throws the rest of the
                // packet away, and the writer's queue says it was read.
                size_t Room = C.K == Seqpacket ? 8 : sizeof Buf;
                if (!C.Reads || read(Sock, Buf, Room) <= 0) {
                    close(Sock);
                    Sock = -1;
                }
            }
        }
        close(Pair[0]);
        close(Done[0]);
        RunResult R = testutil::RunPeekInto(Pair[1], {"--drain"});
        close(Pair[1]);
        close(Done[1]);
        EXPECT_EQ(testutil::WaitStatus(Peer), 0);
        EXPECT_EQ(R.Status, C.Status);
        EXPECT_EQ(R.Err, C.Err);
        EXPECT_EQ(testutil::RawDrain(QueueId()).size(), C.Left);
    }
}

// Standard output a terminal, here a pseudo-terminal, as in a terminal
// window or an ssh session. Its driver hands each line at once to the
// program on the other side, which cannot be asked whether it has shown it:
// a line in the terminal's buffer counts as shown, also while nobody reads
// it, and stays there for the other side to read. A terminal whose other
// side is gone (a dropped session) takes no write: nothing is taken.
TEST_F(Peek, DrainIntoATerminalCountsALineInItsBufferAsShown)
{
    enum Reader { Along, AfterTheDrain, Gone };
    const std::string Lines = "taken, oldest first:\n  0: type 1: \"AT+0\"\n  1: type 1: \"AT+1\"\n"
                              "  2: type 1: \"AT+2\"\ntaken 3 records\n";
    const struct {
        const char *Name;
        Reader R;
        int Status;
        size_t Left;
        std::string Err;
    } Cases[] = {
        {"the other side reads lines as they come", Along, 0, 0, ""},
        {"the other side reads nothing until the drain ended", AfterTheDrain, 0, 0, ""},
        {"the other side is gone", Gone, 1, 3,
         "gsm_MSQ_peek: standard output: Input/output error: drain stopped after 0 records, "
         "the rest left waiting\n"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        FreshQueueOfNumbered(3);
        int Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master < 0 && (errno == ENOENT || errno == ENODEV || errno == ENXIO))
            GTEST_SKIP() << "no pseudo-terminals here: posix_openpt: " << strerror(errno);
        ASSERT_GE(Master, 0) << "posix_openpt: " << strerror(errno);
        char Name[64];
        ASSERT_EQ(grantpt(Master), 0) << strerror(errno);
        ASSERT_EQ(unlockpt(Master), 0) << strerror(errno);
        ASSERT_EQ(ptsname_r(Master, Name, sizeof Name), 0);
        int Slave = open(Name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(Slave, 0) << Name << ": " << strerror(errno);
        ASSERT_EQ(isatty(Slave), 1);
        // What the other side read, sent back by a reader that reads as
        // the lines come, until the terminal's last user closed it (EIO).
        int Back[2];
        ASSERT_EQ(pipe2(Back, O_CLOEXEC), 0);
        auto ReadAll = [](int From, int To) {
            char Buf[512];
            ssize_t N;
            while ((N = read(From, Buf, sizeof Buf)) > 0)
                if (write(To, Buf, static_cast<size_t>(N)) != N)
                    return false;
            return N == 0 || errno == EIO;
        };
        pid_t Child = -1;
        if (C.R == Along) {
            Child = fork();
            ASSERT_GE(Child, 0);
            if (Child == 0) {
                close(Slave);
                close(Back[0]);
                _exit(ReadAll(Master, Back[1]) ? 0 : 1);
            }
        }
        if (C.R == Gone)
            close(Master);
        RunResult Got = testutil::RunPeekInto(Slave, {"--drain"});
        close(Slave);
        if (C.R == Along)
            EXPECT_EQ(testutil::WaitStatus(Child), 0);
        if (C.R == AfterTheDrain)
            EXPECT_TRUE(ReadAll(Master, Back[1]));
        if (C.R != Gone)
            close(Master);
        close(Back[1]);
        std::string Shown;
        char Buf[512];
        for (ssize_t N; (N = read(Back[0], Buf, sizeof Buf)) > 0;)
            Shown.append(Buf, static_cast<size_t>(N));
        close(Back[0]);
        // The terminal's driver turns each newline into a carriage return
        // and a newline, as it does for any program.
        Shown.erase(std::remove(Shown.begin(), Shown.end(), '\r'), Shown.end());
        EXPECT_EQ(Got.Status, C.Status) << Got.Err;
        // EIO in the tool's C library's words: glibc's, or musl's.
        std::string MuslErr = C.Err;
        if (size_t At = MuslErr.find("Input/output error"); At != std::string::npos)
            MuslErr.replace(At, 18, "I/O error");
        EXPECT_TRUE(Got.Err == C.Err || Got.Err == MuslErr) << Got.Err;
        EXPECT_EQ(testutil::RawDrain(QueueId()).size(), C.Left);
        if (C.R != Gone)
            EXPECT_TRUE(EndsWith(Shown, Lines)) << Shown;
    }
}

// --count bounds the drain: a poison record at the head goes, the commands
// behind it stay for the consumer.
TEST_F(Peek, DrainCountTakesAtMostThatMany)
{
    const struct {
        std::vector<std::string> Args;
        size_t Taken;
    } Cases[] = {
        {{"--drain", "--count", "1"}, 1},
        {{"-d", "-n", "2"}, 2},
        {{"-dn5"}, 3},
        {{"--count=1", "--drain", "--json"}, 1},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args.back());
        SetUp();
        MakeKeyDir();
        ASSERT_GE(Msq_Open(KeyFile), 0);
        PostForeign(9, std::string(600, 'P')); // blocks every module receive
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, "AT+1"), 0);
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, "AT+2"), 0);
        RunResult R = RunPeek(C.Args);
        EXPECT_EQ(R.Status, 0) << R.Err;
        if (C.Args.back() != "--json")
            EXPECT_TRUE(EndsWith(R.Out, "taken " + std::to_string(C.Taken) + " record" +
                                            (C.Taken == 1 ? "" : "s") + "\n"))
                << R.Out;
        auto Left = testutil::RawDrain(QueueId());
        ASSERT_EQ(Left.size(), 3 - C.Taken);
        if (!Left.empty())
            EXPECT_EQ(Left.back().Bytes, testutil::WireText("AT+2"));
    }
}

// A key file's path reaches stderr escaped as records are: a byte in it
// cannot play tricks on the terminal.
TEST_F(Peek, KeyFileIsEscapedOnStderr)
{
    MakeKeyDir();
    const std::string Path = std::string(KeyDir) + "/\x1b]0;owned\x07";
    for (const auto &Args : std::vector<std::vector<std::string>>{{Path}, {"--drain", Path}}) {
        SCOPED_TRACE(Args[0]);
        RunResult R = RunPeek(Args);
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_peek: ") + KeyDir +
                             "/\\x1b]0;owned\\x07: key file: No such file or directory\n");
    }
}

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
    const std::vector<std::string> Limited = {"sh", "-c", "ulimit -v 1048576 && exec \"$@\"", "sh"};
    if (RunPeek({"--version"}, Limited).Status != 0)
        GTEST_SKIP() << "the tool does not start under a 1 GiB address-space limit here "
                        "(an emulator or a sanitizer reserves more)";
    RunResult R = RunPeek({}, Limited);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "  0: type 1, 512 bytes: \"AT+CSQ\"\n"
                                "  1: type 3, 700 bytes: \"" + std::string(700, 'L') + "\"\n"))
        << R.Out;
    R = RunPeek({"--drain"}, Limited);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "taken 2 records\n")) << R.Out;
}

} // namespace
