// SPDX-License-Identifier: MIT
// gsm_MSQ_peek against another process that acts at one exact point of its
// work: the preloaded race shim (shims/race_point.c) stops the tool there
// until the other process has acted, so each race is met on every run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "testutil.h"
#include "peek_fixture.h"
#include "racer.h"

namespace peektest {
namespace {

using testutil::NamedRow;
using testutil::Racer;
constexpr int Acted = Racer::Acted, ActFailed = Racer::ActFailed;
// The racer's status when a second ended inside the race.
constexpr int SecondPassed = 3;

std::vector<std::string> Texts(int Id)
{
    return testutil::TextsOf(testutil::RawDrain(Id));
}

class PeekRace : public testutil::ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        testutil::PeekPath();
    }
    static void Post(const std::vector<std::string> &Texts)
    {
        int Id = Msq_Open(KeyFile);
        for (const auto &T : Texts)
            ASSERT_EQ(Msq_SendEvent(Id, 1, T.c_str()), 0);
    }
};

#define SKIP_WITHOUT_SHIM()                                                   \
    do {                                                                      \
        if (const std::string Why = testutil::RaceShimUnavailable(); !Why.empty()) \
            GTEST_SKIP() << Why;                                              \
    } while (0)

// The consumer that did the last receive takes the oldest record while
// position 1 is copied, and the sender that did the last send posts one, in
// the same second: count, bytes, pids and times are as before, and so are
// every record's type and size; only the bytes tell. The listing is stable
// only when a second pass copied the same records. Acting in the first
// pass, the passes after it show what waits, their bytes compared or not;
// acting in the second, that pass differs from the first in its bytes
// alone, and a listing that did not compare them would show a record
// already taken as waiting.
class StablePass : public PeekRace, public ::testing::WithParamInterface<NamedRow> {};

TEST_P(StablePass, ListingIsStableOnlyWhenTwoPassesCopiedTheSameRecords)
{
    SKIP_WITHOUT_SHIM();
    const char *Mode = GetParam().Name;
    bool Json = Mode[0] == 'j';
    const std::string Point = strstr(Mode, "second") != nullptr ? "copy:1#2" : "copy:1";
    bool Met = false;
    // A second may end between the setup and the act, and then the
    // state does show the change: the race is set up again, from
    // nothing.
    for (int Try = 0; Try < 5 && !Met; ++Try) {
        if (Try > 0)
            SetUp();
        MakeKeyDir();
        int Id = Msq_Open(KeyFile);
        ASSERT_GE(Id, 0);
        testutil::QueueState Start;
        auto Setup = [&] {
            char Text[MSQ_MESSAGE_SIZE];
            long Type;
            for (const char *T : {"X", "A", "B", "C"})
                if (Msq_SendEvent(Id, 1, T) != 0)
                    return ActFailed;
            if (Msq_ReceiveEvent(Id, &Type, Text, sizeof Text) != 0)
                return ActFailed;
            Start = testutil::QueueStateOf(Id);
            return Start.Stated ? Acted : ActFailed;
        };
        auto Act = [&](const std::string &, int &) {
            char Text[MSQ_MESSAGE_SIZE];
            long Type;
            if (Msq_ReceiveEvent(Id, &Type, Text, sizeof Text) != 0 || Msq_SendEvent(Id, 1, "E") != 0)
                return ActFailed;
            const testutil::QueueState Now = testutil::QueueStateOf(Id);
            if (!Now.Stated)
                return ActFailed;
            // Every field the kernel shows as it was: no state comparison
            // can see the change, only the records can.
            return Now == Start ? Acted : SecondPassed;
        };
        Racer R(Act, Racer::Options().Before(Setup));
        std::vector<std::string> Prefix = R.Prefix(Point);
        RunResult Out = testutil::RunPeek(Json ? std::vector<std::string>{"--json"}
                                               : std::vector<std::string>{},
                                          Prefix);
        int Status = R.Finish();
        ASSERT_EQ(R.Met(Point), 1) << "the consumer and the sender acted once";
        if (Status == SecondPassed)
            continue;
        ASSERT_EQ(Status, Acted);
        Met = true;
        EXPECT_EQ(Out.Status, 0) << Out.Err;
        EXPECT_EQ(Out.Err, "");
        if (Json)
            EXPECT_TRUE(testing::internal::RE::PartialMatch(
                Out.Out, "\"stable\": true,\n  \"messages\": \\[\n"
                         "    \\{\"position\": 0, \"type\": 1, \"size\": 512, \"text\": \"B\"[^\n]*\n"
                         "  , \\{\"position\": 1, \"type\": 1, \"size\": 512, \"text\": \"C\"[^\n]*\n"
                         "  , \\{\"position\": 2, \"type\": 1, \"size\": 512, \"text\": \"E\"[^\n]*\n  \\]"))
                << Out.Out;
        else
            EXPECT_TRUE(EndsLike(Out.Out, "waiting, oldest first:\n"
                                          "  0: type 1, 512 bytes: \"B\"\n"
                                          "  1: type 1, 512 bytes: \"C\"\n"
                                          "  2: type 1, 512 bytes: \"E\"\n"))
                << Out.Out;
        EXPECT_EQ(Texts(Id), (std::vector<std::string>{"B", "C", "E"}));
    }
    if (!Met)
        GTEST_SKIP() << "a second ended inside the race on every try";
}

const NamedRow StablePassRows[] = {
    {"text in the first pass"}, {"json in the first pass"}, {"text in the second pass"}, {"json in the second pass"}};
INSTANTIATE_TEST_SUITE_P(Cases, StablePass, ::testing::ValuesIn(StablePassRows), testutil::RowName<NamedRow>);

// Another reader takes A just after the drain copied it again before its
// take, so the drain takes B in its place; then the pipe's reader goes away. B's line cannot reach
// standard output: it reaches standard error, and C stays waiting.
TEST_F(PeekRace, DrainShowsOnStderrARecordTakenWhenTheOutputFails)
{
    SKIP_WITHOUT_SHIM();
    MakeKeyDir();
    Post({"A", "B", "C"});
    int Id = QueueId();
    int Out[2];
    ASSERT_EQ(pipe2(Out, O_CLOEXEC), 0);
    auto Act = [&](const std::string &Point, int &Reader) {
        if (Point == "copied:0#2") {
            testutil::RawRecord R;
            return testutil::RawReceive(Id, R) ? Acted : ActFailed;
        }
        close(Reader); // "taken": the reader goes away
        Reader = -1;
        return Acted;
    };
    Racer R(Act, Racer::Options().Reading(Out[0]));
    RunResult Got = testutil::RunPeekInto(Out[1], {"--drain"}, R.Prefix("copied:0#2,taken"));
    close(Out[1]);
    ASSERT_EQ(R.Finish(), Acted);
    EXPECT_EQ(R.Met("copied:0#2"), 1);
    EXPECT_EQ(R.Met("taken"), 1);
    EXPECT_EQ(Got.Status, 1);
    EXPECT_EQ(Got.Err, "gsm_MSQ_peek: taken, but its line did not reach standard output:\n"
                       "     another reader took it first; taken in its place: type 1: \"B\"\n"
                       "gsm_MSQ_peek: standard output: Broken pipe: drain stopped after 1 record, "
                       "the rest left waiting\n");
    EXPECT_EQ(Texts(Id), std::vector<std::string>{"C"});
}

// The queue is removed between the copy and the take: the line already
// written is corrected, in text and in JSON, and nothing counts as taken.
struct CorrectedRow {
    const char *Name;
    std::vector<std::string> Args;
    std::string Tail;
};

void PrintTo(const CorrectedRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const CorrectedRow CorrectedRows[] = {
        {"text", {"--drain"}, "taken, oldest first:\n  0: type 1: \"A\"\n     not taken: the queue was removed\ntaken 0 records\n"},
        {"json", {"--drain", "--json"},
         "\"text\": \"A\",[^\n]*\"taken\": true\\}\n"
         "  , \\{\"position\": 0, \"type\": null, \"size\": null, \"text\": null, \"text_hex\": null, "
         "\"raw\": false, \"truncated\": false, \"instead\": false, \"taken\": false, \"error\": \"the queue was removed\"\\}\n"
         "  \\],\n  \"error\": \"the queue was removed\"\n\\}\n"},
};

class NotTaken : public PeekRace, public ::testing::WithParamInterface<CorrectedRow> {};

TEST_P(NotTaken, DrainCorrectsALineWhoseRecordWasNotTaken)
{
    SKIP_WITHOUT_SHIM();
    const CorrectedRow &C = GetParam();
    MakeKeyDir();
    Post({"A", "B"});
    int Id = QueueId();
    Racer R([&](const std::string &, int &) { return msgctl(Id, IPC_RMID, nullptr) == 0 ? Acted : ActFailed; });
    RunResult Got = testutil::RunPeek(C.Args, R.Prefix("copied:0"));
    ASSERT_EQ(R.Finish(), Acted);
    ASSERT_EQ(R.Met("copied:0"), 1) << "the queue was removed once";
    EXPECT_EQ(Got.Status, 1);
    EXPECT_TRUE(EndsLike(Got.Out, C.Tail)) << Got.Out;
    EXPECT_EQ(Got.Err, std::string("gsm_MSQ_peek: ") + KeyFile + ": record 0: the queue was removed\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, NotTaken, ::testing::ValuesIn(CorrectedRows), testutil::RowName<CorrectedRow>);

// Another process swaps the oldest record for one of the same type and
// text but other bytes: shorter, or of the same 512 bytes with something
// after the text's end. Just after the drain copied it again before the
// take, the drain must not take it as the record it showed: its line is
// corrected. Earlier, while its line was being read, the copy before the
// take sees it: nothing is taken in its place, and the new one is shown.
struct SwapRow {
    const char *Name;
    std::string Point, Wire, Shown;
};

void PrintTo(const SwapRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const SwapRow SwapRows[] = {
    {"4 bytes", "copied:0#2", std::string("cmd\0", 4), "type 1, 4 bytes: \"cmd\""},
    {"10 bytes", "copied:0#2", std::string("cmd\0\0\0\0\0\0\0", 10), "type 1, 10 bytes: \"cmd\""},
    {"512 bytes, more after the text", "copied:0#2", testutil::WireText("cmd").replace(8, 4, "junk"),
     "type 1: \"cmd\""},
    {"4 bytes, while its line is read", "copied:0", std::string("cmd\0", 4), "type 1, 4 bytes: \"cmd\""},
};

class Swapped : public PeekRace, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(Swapped, DrainTellsTheRecordItShowedFromOneOfTheSameTextButOtherBytes)
{
    SKIP_WITHOUT_SHIM();
    const SwapRow &C = GetParam();
    MakeKeyDir();
    Post({"cmd"});
    int Id = QueueId();
    auto Swap = [&](const std::string &, int &) {
        testutil::RawRecord Head;
        if (!testutil::RawReceive(Id, Head) || Head.Bytes != testutil::WireText("cmd"))
            return ActFailed;
        return testutil::RawSend(Id, 1, C.Wire) == 0 ? Acted : ActFailed;
    };
    Racer R(Swap);
    RunResult Got = testutil::RunPeek({"--drain"}, R.Prefix(C.Point));
    ASSERT_EQ(R.Finish(), Acted);
    ASSERT_EQ(R.Met(C.Point), 1) << "the swap was made";
    EXPECT_EQ(Got.Status, 0) << Got.Err;
    EXPECT_EQ(Got.Err, "");
    const std::string Then = C.Point == "copied:0#2"
                                 ? "     another reader took it first; taken in its place: " + C.Shown + "\n"
                                 : "     another reader took it first; not taken\n  0: " + C.Shown + "\n";
    EXPECT_TRUE(EndsWith(Got.Out, "taken, oldest first:\n  0: type 1: \"cmd\"\n" + Then + "taken 1 record\n"))
        << Got.Out;
    EXPECT_TRUE(Texts(Id).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Swapped, ::testing::ValuesIn(SwapRows), testutil::RowName<SwapRow>);

// A sender posts while the listing's second pass copies, so a third pass is
// needed, and the queue is removed just before it reads the state. No
// earlier pass may be shown as the listing: the queue is said to be gone.
class RemovedListing : public PeekRace, public ::testing::WithParamInterface<NamedRow> {};

TEST_P(RemovedListing, ListingWhoseQueueIsRemovedSaysSoAndShowsNoOlderPass)
{
    SKIP_WITHOUT_SHIM();
    const char *Mode = GetParam().Name;
    MakeKeyDir();
    Post({"A", "B"});
    int Id = QueueId();
    // The sixth state read is the third pass's first: one for the copy
    // buffer's size, then each pass's before and after.
    Racer R([&](const std::string &Point, int &) {
        if (Point == "copy:0#2")
            return Msq_SendEvent(Id, 1, "C") == 0 ? Acted : ActFailed;
        return msgctl(Id, IPC_RMID, nullptr) == 0 ? Acted : ActFailed;
    });
    RunResult Got = testutil::RunPeek(Mode[0] == 'j' ? std::vector<std::string>{"--json"}
                                                     : std::vector<std::string>{},
                                      R.Prefix("copy:0#2,stat#6"));
    ASSERT_EQ(R.Finish(), Acted);
    EXPECT_EQ(R.Met("copy:0#2"), 1) << "a sender posted during the second pass";
    EXPECT_EQ(R.Met("stat#6"), 1) << "the queue was removed before the third pass";
    EXPECT_EQ(testutil::ExistingQueue(KeyFile), -ENOENT) << "the queue was not removed";
    EXPECT_EQ(Got.Status, 1);
    EXPECT_EQ(Got.Out, "");
    EXPECT_EQ(Got.Err, std::string("gsm_MSQ_peek: ") + KeyFile + ": queue " + std::to_string(Id) +
                           " with key " + testutil::KeyHex(KeyFile) + " was removed\n");
}

const NamedRow RemovedListingRows[] = {{"text"}, {"json"}};
INSTANTIATE_TEST_SUITE_P(Cases, RemovedListing, ::testing::ValuesIn(RemovedListingRows), testutil::RowName<NamedRow>);

// Waits until Fd has bytes to read, without reading them.
bool Readable(int Fd)
{
    struct pollfd P = {Fd, POLLIN, 0};
    return poll(&P, 1, -1) == 1 && (P.revents & POLLIN) != 0;
}

// Reads Fd a byte at a time until what was read ends with Tail.
bool ReadThrough(int Fd, const std::string &Tail, std::string &Got)
{
    char C;
    while (Got.size() < Tail.size() || Got.compare(Got.size() - Tail.size(), Tail.size(), Tail) != 0) {
        if (read(Fd, &C, 1) != 1)
            return false;
        Got += C;
    }
    return true;
}

// The tool's standard error, written to a scratch file.
struct ErrFile {
    std::string Name = std::string(ScratchDir()) + "/errXXXXXX";
    int Fd = mkstemp(Name.data());
    ~ErrFile()
    {
        close(Fd);
        unlink(Name.c_str());
    }
};

// A stop signal while the drain waits on a reader that read the heading and
// stalls: every signal whose default ends a process, the reader idle on
// record 0's line or the tool held writing a line larger than the pipe, the
// tool run by the pipe's owner or by another user (as sudo -u or setpriv
// run it), who cannot open the pipe again. The line is corrected as not
// taken, the closing line says the drain was interrupted (as far as the
// pipe, given back its size, has room), the tool then dies by that signal
// as its caller expects, and every record still waits. A signal ignored
// when the tool started (nohup) stays ignored: the next one stops it. A
// real-time signal is named by its number.
struct StopRow {
    const char *Name;
    int Sig;
    std::string Said; // its name in the tool's lines
    bool Json = false, Blocked = false;
    int Ignored = 0; // a signal ignored at the start and sent first
    bool Nobody = false;
};

void PrintTo(const StopRow &C, std::ostream *Os)
{
    *Os << C.Name << " {signal " << C.Sig << ", said as " << C.Said << (C.Json ? ", json" : ", text")
        << (C.Blocked ? ", write blocked" : ", reader idle")
        << (C.Ignored != 0 ? ", after an ignored " + std::to_string(C.Ignored) : "")
        << (C.Nobody ? ", run as nobody" : "") << "}";
}

const StopRow StopRows[] = {
    {"SIGINT", SIGINT, "SIGINT"},
    {"SIGTERM", SIGTERM, "SIGTERM"},
    {"SIGHUP", SIGHUP, "SIGHUP"},
    {"SIGQUIT", SIGQUIT, "SIGQUIT"},
    {"SIGUSR1", SIGUSR1, "SIGUSR1"},
    {"SIGALRM", SIGALRM, "SIGALRM"},
    {"SIGTERM into JSON", SIGTERM, "SIGTERM", true},
    {"SIGTERM in a blocked write", SIGTERM, "SIGTERM", false, true},
    {"SIGINT into JSON in a blocked write", SIGINT, "SIGINT", true, true},
    {"SIGTERM after an ignored SIGHUP", SIGTERM, "SIGTERM", false, false, SIGHUP},
    {"SIGTERM after an ignored SIGINT", SIGTERM, "SIGTERM", false, false, SIGINT},
    {"SIGTERM as another user", SIGTERM, "SIGTERM", false, false, 0, true},
    {"SIGTERM in a blocked write as another user", SIGTERM, "SIGTERM", false, true, 0, true},
    // qemu-user renumbers a real-time signal that a process outside it
    // sends (the test when only the tool is emulated), so under qemu-user
    // this row skips: the guest stages run it on the arm64 kernel.
    {"a real-time signal: named by its number", SIGRTMIN + 2, "signal " + std::to_string(SIGRTMIN + 2)},
};

class PeekStop : public PeekRace, public ::testing::WithParamInterface<StopRow> {};

TEST_P(PeekStop, StopSignalEndsTheDrainAndTheToolDiesByIt)
{
    const StopRow &C = GetParam();
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    if (C.Sig >= SIGRTMIN && Emulator != nullptr && *Emulator != '\0')
        GTEST_SKIP() << "qemu-user renumbers a real-time signal sent from outside it; the arm64 guest runs this case";
    if (C.Nobody && !testutil::NobodyUnavailable().empty())
        GTEST_SKIP() << testutil::NobodyUnavailable();
    const std::string Big(4000, '\x01'); // its line is four times as long
    const int PipeSize = 8192;
    struct rlimit NoCore = {0, 0};      // SIGQUIT's default dumps core
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &NoCore), 0);
    MakeKeyDir();
    int Id = Msq_Open(KeyFile);
    if (C.Blocked)
        ASSERT_EQ(testutil::RawSend(Id, 1, Big), 0) << strerror(errno);
    Post({"A", "B", "C"});
    int Out[2];
    ASSERT_EQ(pipe2(Out, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(Out[0], F_SETPIPE_SZ, PipeSize), PipeSize) << strerror(errno);
    ErrFile Err;
    ASSERT_GE(Err.Fd, 0);
    std::vector<std::string> Args = {"--drain"};
    if (C.Json)
        Args.push_back("--json");
    // The tool inherits dispositions: the signal sent must not come ignored
    // from whatever started the tests (nohup), the one of the row must.
    void (*SentWas)(int) = signal(C.Sig, SIG_DFL);
    ASSERT_NE(SentWas, SIG_ERR);
    if (C.Ignored != 0)
        ASSERT_NE(signal(C.Ignored, SIG_IGN), SIG_ERR);
    pid_t Tool = testutil::StartPeekInto(Out[1], Err.Fd, Args,
                                         C.Nobody ? testutil::AsNobody : std::vector<std::string>{});
    if (C.Ignored != 0)
        ASSERT_NE(signal(C.Ignored, SIG_DFL), SIG_ERR);
    ASSERT_NE(signal(C.Sig, SentWas), SIG_ERR);
    ASSERT_GT(Tool, 0);
    close(Out[1]);
    const std::string HeadingEnd = C.Json ? "\"messages\": [\n" : "taken, oldest first:\n";
    std::string Got;
    EXPECT_TRUE(ReadThrough(Out[0], HeadingEnd, Got)) << Got;
    EXPECT_TRUE(Readable(Out[0])); // record 0's line is out, and unread
    // Met: the pipe (narrowed to a page, or not) is full, the rest of the
    // line waits to be written.
    int Unread = 0;
    for (int I = 0; C.Blocked && Unread < 4096 && I < 2000; ++I, usleep(1000))
        ASSERT_EQ(ioctl(Out[0], FIONREAD, &Unread), 0);
    EXPECT_TRUE(!C.Blocked || Unread >= 4096) << "the pipe holds " << Unread << " bytes";
    if (C.Ignored != 0)
        ASSERT_EQ(kill(Tool, C.Ignored), 0);
    ASSERT_EQ(kill(Tool, C.Sig), 0);
    // A tool that a stop signal could not end is killed, so that the test
    // ends and says so.
    int Status = 0, Signal = 0;
    bool Gone = testutil::WaitWithin(Tool, &Status, &Signal);
    const int SizeAfter = fcntl(Out[0], F_GETPIPE_SZ);
    Got += testutil::ReadToEnd(Out[0]);
    close(Out[0]);
    EXPECT_EQ(SizeAfter, PipeSize) << "the pipe's size was not given back";
    if (!Gone) {
        ADD_FAILURE() << "the stop signal did not end the drain";
        return;
    }
    EXPECT_EQ(Signal, C.Sig) << "0: exited instead of dying by it";
    const std::string Stopped = "interrupted by " + C.Said;
    if (!C.Blocked && C.Json)
        EXPECT_TRUE(EndsWith(Got, HeadingEnd + "    {\"position\": 0, \"type\": 1, \"size\": 512, \"text\": \"A\", "
                                   "\"text_hex\": \"41\", \"raw\": false, \"truncated\": false, "
                                   "\"instead\": false, \"taken\": true}\n"
                                   "  , {\"position\": 0, \"type\": null, \"size\": null, \"text\": null, "
                                   "\"text_hex\": null, \"raw\": false, \"truncated\": false, \"instead\": false, "
                                   "\"taken\": false, \"error\": \"" + Stopped + "\"}\n"
                                   "  ],\n  \"error\": \"" + Stopped + "\"\n}\n")) << Got;
    else if (!C.Blocked)
        EXPECT_TRUE(EndsWith(Got, HeadingEnd + "  0: type 1: \"A\"\n     not taken: " + Stopped +
                                      "\ntaken 0 records, then " + Stopped + ": the rest left waiting\n"))
            << Got;
    else // what the pipe, its size given back, held: the rest could not be written
        EXPECT_EQ(Got.size() - Got.find(HeadingEnd) - HeadingEnd.size(), static_cast<size_t>(PipeSize)) << Got;
    // qemu-user reports a death by a core-dumping signal itself, in a
    // line of its own after the tool's.
    std::string ErrText = testutil::ReadFile(Err.Name);
    if (size_t Q = ErrText.find("qemu: uncaught target signal "); Q != std::string::npos)
        ErrText.erase(Q);
    EXPECT_EQ(ErrText,
              "gsm_MSQ_peek: " + Stopped + ": drain stopped after 0 records, the rest left waiting\n");
    auto Left = testutil::RawDrain(Id);
    EXPECT_EQ(Left.size(), C.Blocked ? 4u : 3u);
    if (C.Blocked && !Left.empty())
        EXPECT_EQ(Left[0].Bytes, Big);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeekStop, ::testing::ValuesIn(StopRows), testutil::RowName<StopRow>);

// A reader that stalls with a line unread: the drain naps while it waits,
// so its own CPU time is a small part of the stall, however it wakes; one
// that spins (in poll, yielding, or a loop of its own) spends all of it.
// Measured by the kernel (wait4), not by a clock of the test's.
TEST_F(PeekRace, DrainWaitingForAStalledReaderNaps)
{
    MakeKeyDir();
    Post({"A", "B", "C"});
    int Id = QueueId();
    int Out[2];
    ASSERT_EQ(pipe2(Out, O_CLOEXEC), 0);
    ErrFile Err;
    ASSERT_GE(Err.Fd, 0);
    pid_t Tool = testutil::StartPeekInto(Out[1], Err.Fd, {"--drain"});
    ASSERT_GT(Tool, 0);
    close(Out[1]);
    std::string Got;
    EXPECT_TRUE(ReadThrough(Out[0], "taken, oldest first:\n", Got)) << Got;
    EXPECT_TRUE(Readable(Out[0])); // record 0's line is out, and unread
    struct rusage Self {};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &Self), 0);
    const double Stall = 2.0;
    sleep(2);
    Got += testutil::ReadToEnd(Out[0]);
    close(Out[0]);
    int Status = -1;
    struct rusage Ru {};
    ASSERT_EQ(wait4(Tool, &Status, 0, &Ru), Tool) << strerror(errno);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
    const double Cpu = static_cast<double>(Ru.ru_utime.tv_sec + Ru.ru_stime.tv_sec) +
                       static_cast<double>(Ru.ru_utime.tv_usec + Ru.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(Cpu, Stall / 4) << "the drain spent " << Cpu << " s of CPU while its reader stalled " << Stall << " s";
    EXPECT_TRUE(EndsWith(Got, "taken 3 records\n")) << Got;
    EXPECT_EQ(testutil::ReadFile(Err.Name), "");
    EXPECT_TRUE(Texts(Id).empty());
}

// SIGTERM just after a take whose line necessarily comes after it: a record
// over the message limit, taken raw; one taken in place of the record that
// another reader took first. It is shown, then the drain stops.
const std::string Big600(600, 'R');

struct AfterTakeRow {
    const char *Name;
    bool OverLimit;
    std::string Points, Tail;
    std::vector<std::string> Left;
};

void PrintTo(const AfterTakeRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const AfterTakeRow AfterTakeRows[] = {
        {"over the message limit", true, "taken@15",
         "taken, oldest first:\n  0: type 4, 600 bytes, too large for the module, taken raw: \"" + Big600 +
             "\"\ntaken 1 record, then interrupted by SIGTERM: the rest left waiting\n",
         {"B"}},
        {"taken in place of another", false, "copied:0#2,taken@15",
         "taken, oldest first:\n  0: type 1: \"A\"\n"
         "     another reader took it first; taken in its place: type 1: \"B\"\n"
         "taken 1 record, then interrupted by SIGTERM: the rest left waiting\n",
         {"C"}},
};

class StopAfterTake : public PeekRace, public ::testing::WithParamInterface<AfterTakeRow> {};

TEST_P(StopAfterTake, StopSignalRightAfterATakeStillShowsWhatWasTaken)
{
    SKIP_WITHOUT_SHIM();
    const AfterTakeRow &C = GetParam();
    MakeKeyDir();
    int Id = Msq_Open(KeyFile);
    ASSERT_GE(Id, 0);
    MsgMax Restore;
    if (C.OverLimit) {
        ASSERT_EQ(testutil::RawSend(Id, 4, Big600), 0) << strerror(errno);
        Post({"B"});
        if (std::string Err = testutil::WriteFile(Restore.Path, "300"); !Err.empty())
            GTEST_SKIP() << "cannot lower this IPC namespace's msgmax: " << Err;
    } else {
        Post({"A", "B", "C"});
    }
    Racer R([&](const std::string &, int &) {
        testutil::RawRecord Head; // another reader takes the head
        return testutil::RawReceive(Id, Head) ? Acted : ActFailed;
    });
    RunResult Got = testutil::RunPeek({"--drain"}, R.Prefix(C.Points));
    ASSERT_EQ(R.Finish(), Acted);
    if (!C.OverLimit)
        EXPECT_EQ(R.Met("copied:0#2"), 1) << "another reader took the head";
    EXPECT_EQ(R.Met("taken@15"), 1) << "SIGTERM was raised right after the take";
    EXPECT_EQ(Got.Signal, SIGTERM) << "0: exited instead of dying by it";
    EXPECT_TRUE(EndsWith(Got.Out, C.Tail)) << Got.Out;
    EXPECT_EQ(Got.Err, "gsm_MSQ_peek: interrupted by SIGTERM: drain stopped after 1 record, "
                       "the rest left waiting\n");
    EXPECT_EQ(Texts(Id), C.Left);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAfterTake, ::testing::ValuesIn(AfterTakeRows), testutil::RowName<AfterTakeRow>);

// A record over 512 bytes that grows under the raw take, each time right
// after its state read (another process takes it and posts a larger one),
// is taken on the last try, where a record larger than the room is cut: the
// one that then fits the queue's bytes exactly is whole, not called cut.
// The state reads are the drain's one, then one per try of the take.
TEST_F(PeekRace, RawTakeOnTheLastTryCallsAWholeRecordWhole)
{
    SKIP_WITHOUT_SHIM();
    MakeKeyDir();
    int Id = Msq_Open(KeyFile);
    ASSERT_GE(Id, 0);
    ASSERT_EQ(testutil::RawSend(Id, 4, std::string(600, 'x')), 0) << strerror(errno);
    size_t Size = 600;
    Racer R([&](const std::string &, int &) {
        testutil::RawRecord Head;
        Size += 100;
        return testutil::RawReceive(Id, Head) && testutil::RawSend(Id, 4, std::string(Size, 'y')) == 0
                   ? Acted : ActFailed;
    });
    RunResult Got = testutil::RunPeek({"--drain"}, R.Prefix("stated#2,stated#3,stated#4"));
    ASSERT_EQ(R.Finish(), Acted);
    EXPECT_EQ(R.Met(), 3) << "the record grew after each of the take's state reads";
    EXPECT_EQ(Got.Status, 0) << Got.Err;
    // 900 bytes: every try but the last met another process (the racer's
    // count is its own, in its own process).
    EXPECT_TRUE(EndsWith(Got.Out, "     another reader took it first; taken in its place: type 4, 900 bytes, "
                                  "too large for the module, taken raw: \"" + std::string(900, 'y') +
                                      "\"\ntaken 1 record\n"))
        << Got.Out;
    EXPECT_TRUE(Texts(Id).empty());
}

// The message limit is lowered under the listing, just before the first
// copy: the kernel then refuses the copy with EINVAL. The records, larger
// than the new limit, get their "cannot be copied" lines.
TEST_F(PeekRace, MessageLimitLoweredDuringTheListing)
{
    SKIP_WITHOUT_SHIM();
    MakeKeyDir();
    Post({"one", "two"});
    MsgMax Restore;
    if (std::string Err = testutil::WriteFile(Restore.Path, Restore.Saved); !Err.empty())
        GTEST_SKIP() << "cannot set this IPC namespace's msgmax: " << Err;
    Racer R([&Restore](const std::string &, int &) {
        return testutil::WriteFile(Restore.Path, "300").empty() ? Acted : ActFailed;
    });
    RunResult Got = testutil::RunPeek({}, R.Prefix("copy:0"));
    ASSERT_EQ(R.Finish(), Acted);
    EXPECT_EQ(R.Met("copy:0"), 1) << "the limit was lowered once";
    EXPECT_EQ(Got.Status, 0) << Got.Err;
    EXPECT_TRUE(EndsLike(Got.Out,
                         "waiting, oldest first:\n"
                         "  0: larger than the system's message limit of 300 bytes, cannot be copied\n"
                         "  1: larger than the system's message limit of 300 bytes, cannot be copied\n"))
        << Got.Out << Got.Err;
}

// A consumer that takes the head and posts the same command again (a
// retry), while each of two passes copies: the take just before position
// 1 is copied, the post just after the last copy, in the same second by
// the process that did the last send and receive. Both passes copy two
// records alike, under a state that did not change, which counts three:
// the listing is stable only once a pass also matches the state's count
// and bytes, and then lists the three that wait.
TEST_F(PeekRace, ListingIsStableOnlyWhenItMatchesTheStatesCountAndBytes)
{
    SKIP_WITHOUT_SHIM();
    const std::string Points = "copy:1,stat#3,copy:1#2,stat#5";
    bool Met = false;
    for (int Try = 0; Try < 5 && !Met; ++Try) {
        if (Try > 0)
            SetUp();
        MakeKeyDir();
        int Id = Msq_Open(KeyFile);
        ASSERT_GE(Id, 0);
        testutil::QueueState Start;
        auto Setup = [&] {
            char Text[MSQ_MESSAGE_SIZE];
            long Type;
            for (int I = 0; I < 4; ++I)
                if (Msq_SendEvent(Id, 1, "AT+RETRY") != 0)
                    return ActFailed;
            if (Msq_ReceiveEvent(Id, &Type, Text, sizeof Text) != 0)
                return ActFailed;
            Start = testutil::QueueStateOf(Id);
            return Start.Stated ? Acted : ActFailed;
        };
        auto Act = [&](const std::string &Point, int &) {
            if (Point.rfind("copy", 0) == 0) {
                char Text[MSQ_MESSAGE_SIZE];
                long Type;
                return Msq_ReceiveEvent(Id, &Type, Text, sizeof Text) == 0 ? Acted : ActFailed;
            }
            if (Msq_SendEvent(Id, 1, "AT+RETRY") != 0)
                return ActFailed;
            const testutil::QueueState Now = testutil::QueueStateOf(Id);
            return !Now.Stated ? ActFailed : Now == Start ? Acted : SecondPassed;
        };
        Racer R(Act, Racer::Options().Before(Setup));
        RunResult Out = testutil::RunPeek({}, R.Prefix(Points));
        int Status = R.Finish();
        if (Status == SecondPassed)
            continue;
        ASSERT_EQ(Status, Acted);
        ASSERT_EQ(R.Met(), 4) << "both passes met the retry";
        Met = true;
        EXPECT_EQ(Out.Status, 0) << Out.Err;
        EXPECT_EQ(Out.Err, "");
        EXPECT_NE(Out.Out.find("\nrecords       3\nbytes         1536 of "), std::string::npos) << Out.Out;
        EXPECT_TRUE(EndsLike(Out.Out, "waiting, oldest first:\n"
                                      "  0: type 1, 512 bytes: \"AT\\+RETRY\"\n"
                                      "  1: type 1, 512 bytes: \"AT\\+RETRY\"\n"
                                      "  2: type 1, 512 bytes: \"AT\\+RETRY\"\n"))
            << Out.Out;
        EXPECT_EQ(Texts(Id), (std::vector<std::string>{"AT+RETRY", "AT+RETRY", "AT+RETRY"}));
    }
    if (!Met)
        GTEST_SKIP() << "a second ended inside the race on every try";
}

// A stop signal that comes after the last take, before or during the
// closing write, is not swallowed: the document ends saying so, and the
// tool dies by it.
const NamedRow LastTakeRows[] = {{"text"}, {"json"}};
class StopAtTheEnd : public PeekRace, public ::testing::WithParamInterface<NamedRow> {};

TEST_P(StopAtTheEnd, StopSignalAfterTheLastTakeEndsTheToolByIt)
{
    SKIP_WITHOUT_SHIM();
    const bool Json = GetParam().Name[0] == 'j';
    MakeKeyDir();
    Post({"A"});
    int Id = QueueId();
    Racer R([](const std::string &, int &) { return Acted; });
    RunResult Got = testutil::RunPeek(Json ? std::vector<std::string>{"-d", "-j"} : std::vector<std::string>{"-d"},
                                      R.Prefix("taken@15"));
    ASSERT_EQ(R.Finish(), Acted);
    EXPECT_EQ(R.Met("taken@15"), 1);
    EXPECT_EQ(Got.Signal, SIGTERM) << "exited " << Got.Status << " instead of dying by it";
    EXPECT_TRUE(EndsWith(Got.Out, Json ? "\"taken\": true}\n  ],\n  \"error\": \"interrupted by SIGTERM\"\n}\n"
                                       : "  0: type 1: \"A\"\ntaken 1 record, then interrupted by SIGTERM: the "
                                         "rest left waiting\n"))
        << Got.Out;
    EXPECT_EQ(Got.Err, "gsm_MSQ_peek: interrupted by SIGTERM: drain stopped after 1 record, the rest left waiting\n");
    EXPECT_TRUE(Texts(Id).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAtTheEnd, ::testing::ValuesIn(LastTakeRows), testutil::RowName<NamedRow>);

// Standard error a pipe that is full (nobody reads it): a stop signal still
// ends the drain at once, by that signal; what it says on standard error
// goes as far as it can without waiting.
struct FullErrRow {
    const char *Name;
    int Sig;
};
void PrintTo(const FullErrRow &R, std::ostream *Os)
{
    *Os << R.Name;
}
const FullErrRow FullErrRows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
class FullStderr : public PeekRace, public ::testing::WithParamInterface<FullErrRow> {};

TEST_P(FullStderr, StopSignalIsNotHeldBackByAStandardErrorThatTakesNoWrite)
{
    SKIP_WITHOUT_SHIM();
    const FullErrRow &C = GetParam();
    MakeKeyDir();
    Post({"A", "B"});
    int Id = QueueId();
    int Err[2];
    ASSERT_EQ(pipe2(Err, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string Fill(4096, 'f');
    while (write(Err[1], Fill.data(), Fill.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(Err[1], F_SETFL, 0), 0) << "the tool's standard error blocks as a shell's does";
    ErrFile Out;
    ASSERT_GE(Out.Fd, 0);
    Racer R([](const std::string &, int &) { return Acted; });
    pid_t Tool = testutil::StartPeekInto(Out.Fd, Err[1], {"--drain"}, R.Prefix("taken@" + std::to_string(C.Sig)));
    ASSERT_GT(Tool, 0);
    int Status = -1, Signal = 0;
    const bool Hung = !testutil::WaitWithin(Tool, &Status, &Signal);
    ASSERT_EQ(R.Finish(), Acted);
    close(Err[0]);
    close(Err[1]);
    EXPECT_FALSE(Hung) << "the drain stayed blocked writing to standard error";
    EXPECT_EQ(Signal, C.Sig);
    EXPECT_TRUE(EndsWith(testutil::ReadFile(Out.Name), std::string("taken 1 record, then interrupted by ") + C.Name +
                                                           ": the rest left waiting\n"));
    EXPECT_EQ(Texts(Id), std::vector<std::string>{"B"});
}

INSTANTIATE_TEST_SUITE_P(Cases, FullStderr, ::testing::ValuesIn(FullErrRows), testutil::RowName<FullErrRow>);

} // namespace
} // namespace peektest
