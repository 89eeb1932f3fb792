// SPDX-License-Identifier: MIT
// Where gsm_MSQ_peek's output goes: a full disk, a file size limit, a pipe
// whose reader stops early or never reads, a closed descriptor, sockets, a
// terminal. A drain takes only the records whose lines were read.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "private_ns.h"

#include "peek_fixture.h"

namespace peektest {
namespace {

// Whatever stops the output (a full disk, a reader that went away, a closed
// descriptor) stops the tool with one line and status 1, and a drain leaves
// every record it could not report waiting.
TEST_F(Peek, OutputThatCannotBeWrittenStopsAndTakesNothing)
{
    MakeKeyDir();
    for (int I = 0; I < 30; ++I)
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, ("AT+" + std::to_string(I)).c_str()), 0);
    QueueState Before = Now();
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

// Outputs a drain must refuse before it takes anything: one open for
// reading only (gsm_MSQ_peek -d 1</var/fifo, or a pipe's read end as in
// sleep 3 | gsm_MSQ_peek -d >&0), which takes no write; a pipe whose read
// end the tool itself holds, on standard output (1<>/var/fifo) or on any
// other descriptor (-d >fifo 3<fifo | head), whose reader never goes away.
const std::string BadFd = "gsm_MSQ_peek: standard output: Bad file descriptor\n";
enum RefusedKind { ReadOnlyFifo, PipeReadEnd, FifoReadWrite, ReadEndAboveTwo };

struct RefusedRow {
    const char *Name;
    RefusedKind K;
    std::string Err; // "{fd}": the descriptor that holds the read end
};

void PrintTo(const RefusedRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const std::string HoldsReadEnd = "gsm_MSQ_peek: standard output is a pipe that this tool holds open for reading "
                                 "too (descriptor {fd}), so it could never learn that its reader went away: "
                                 "nothing taken\n";
const RefusedRow RefusedRows[] = {
    {"a FIFO open for reading only", ReadOnlyFifo, BadFd},
    {"a pipe's read end", PipeReadEnd, BadFd},
    {"a FIFO open for reading and writing, no other reader", FifoReadWrite, HoldsReadEnd},
    {"the read end held on a descriptor above 2", ReadEndAboveTwo, HoldsReadEnd},
};

class RefusedOutput : public Peek, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedOutput, DrainRefusesAnOutputItCannotWriteOrLearnFrom)
{
    const RefusedRow &C = GetParam();
    const std::string Fifo = std::string(ScratchDir()) + "/fifo";
    const std::string ErrName = std::string(ScratchDir()) + "/err";
    ASSERT_NO_FATAL_FAILURE(QueueOfNumbered(3));
    unlink(Fifo.c_str());
    int Out = -1, Other = -1; // Other: the pipe's other end, held as a shell's other process holds it
    int Fds[2];
    if (C.K == ReadOnlyFifo || C.K == FifoReadWrite) {
        ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0) << strerror(errno);
        Out = open(Fifo.c_str(), (C.K == ReadOnlyFifo ? O_RDONLY | O_NONBLOCK : O_RDWR) | O_CLOEXEC);
    } else {
        ASSERT_EQ(pipe2(Fds, O_CLOEXEC), 0);
        Out = C.K == PipeReadEnd ? Fds[0] : Fds[1];
        Other = C.K == PipeReadEnd ? Fds[1] : Fds[0];
    }
    ASSERT_GE(Out, 0) << strerror(errno);
    // Inherited: the only descriptor of the test that is not close-on-exec.
    int Held = C.K == ReadEndAboveTwo ? fcntl(Other, F_DUPFD, 3) : 1;
    ASSERT_GE(Held, 1) << strerror(errno);
    int Err = open(ErrName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(Err, 0) << strerror(errno);
    pid_t Tool = testutil::StartPeekInto(Out, Err, {"--drain"});
    ASSERT_GT(Tool, 0);
    if (Held > 2)
        close(Held);
    // One still running after about ten seconds is killed.
    int Status = -1, Signal = 0;
    const bool Hung = !testutil::WaitWithin(Tool, &Status, &Signal);
    close(Err);
    close(Out);
    const std::string Said = testutil::ReadFile(ErrName);
    if (Other >= 0)
        close(Other);
    EXPECT_FALSE(Hung) << "the drain waited for a reader that never reads";
    EXPECT_EQ(Status, 1);
    std::string Want = C.Err;
    if (size_t At = Want.find("{fd}"); At != std::string::npos)
        Want.replace(At, 4, std::to_string(Held));
    EXPECT_EQ(Said, Want);
    EXPECT_EQ(testutil::RawDrain(QueueId()).size(), 3u) << "records were taken";
    unlink(Fifo.c_str());
    unlink(ErrName.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedOutput, ::testing::ValuesIn(RefusedRows), testutil::RowName<RefusedRow>);

// From cron (standard output and error one pipe, its mail) or a unit
// (both one UNIX stream socket, its journal), the drain runs: every record
// taken once and shown once, nothing said on the side.
const testutil::NamedRow SharedRows[] = {{"one pipe"}, {"one UNIX stream socket"}};
class SharedOutput : public Peek, public ::testing::WithParamInterface<testutil::NamedRow> {};

TEST_P(SharedOutput, DrainFromCronOrAUnitTakesEveryRecordOnce)
{
    const bool Socket = GetParam().Name[4] == 'U';
    ASSERT_NO_FATAL_FAILURE(QueueOfNumbered(5));
    int Fds[2];
    ASSERT_EQ(Socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds) : pipe2(Fds, O_CLOEXEC), 0)
        << strerror(errno);
    const int Out = Socket ? Fds[0] : Fds[1], Reader = Socket ? Fds[1] : Fds[0];
    pid_t Tool = testutil::StartPeekInto(Out, Out, {"--drain"});
    ASSERT_GT(Tool, 0);
    close(Out);
    const std::string Got = testutil::ReadToEnd(Reader);
    close(Reader);
    EXPECT_EQ(testutil::WaitStatus(Tool), 0) << Got;
    std::string Want = "taken, oldest first:\n";
    for (int I = 0; I < 5; ++I)
        Want += "  " + std::to_string(I) + ": type 1: \"AT+" + std::to_string(I) + "\"\n";
    EXPECT_TRUE(EndsWith(Got, Want + "taken 5 records\n")) << Got;
    EXPECT_EQ(Got.find("gsm_MSQ_peek:"), std::string::npos) << Got;
    EXPECT_TRUE(testutil::RawDrain(QueueId()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedOutput, ::testing::ValuesIn(SharedRows), testutil::RowName<testutil::NamedRow>);

// The words of Args, for a row's printout.
std::string Words(const std::vector<std::string> &Args)
{
    std::string W;
    for (const auto &A : Args)
        W += (W.empty() ? "" : " ") + A;
    return W;
}

// A drain into a file that fills up part way through a record's line: a
// tmpfs of one page (a full disk) and the file size limit (ulimit -f). The
// file is cut back to its last whole line, that record and the rest stay
// waiting, and standard error says so. A record of 3000 bytes makes a line
// that cannot fit whatever the heading's length.
enum Limit { SmallDisk, FileSize };

struct FillCase {
    const char *Name;
    Limit L;
    std::vector<std::string> Args;
    const char *Reason;
    int Taken;
    std::string LastLine; // a pattern
};

void PrintTo(const FillCase &C, std::ostream *Os)
{
    *Os << C.Name << " {" << Words(C.Args) << ": " << C.Reason << ", " << C.Taken << " taken, the file ending in /"
        << C.LastLine << "/}";
}

const FillCase FillCases[] = {
    {"text into a full disk", SmallDisk, {"--drain"}, "No space left on device", 2,
     "\n  1: type 4, 3000 bytes, too large for the module, taken raw: \"x+\"\n"},
    {"json into a full disk", SmallDisk, {"-d", "-j"}, "No space left on device", 1,
     "\n    \\{\"position\": 0, [^\n]*\"text\": \"A\"[^\n]*\\}\n"},
    {"text over the file size limit", FileSize, {"--drain"}, "File too large", 1, "\n  0: type 1: \"A\"\n"},
    {"json over the file size limit", FileSize, {"-d", "-j"}, "File too large", 1,
     "\n    \\{\"position\": 0, [^\n]*\"text\": \"A\"[^\n]*\\}\n"},
};

// A tmpfs of one page, unmounted however the case ends.
struct SmallTmpfs {
    const std::string Dir = std::string(ScratchDir()) + "/small";
    bool Mounted = false;
    // Unmounted: every file on it was closed.
    bool Unmount()
    {
        bool Done = !Mounted || umount(Dir.c_str()) == 0;
        Mounted = Mounted && !Done;
        return Done;
    }
    ~SmallTmpfs()
    {
        (void)Unmount();
        rmdir(Dir.c_str());
    }
};

class DrainIntoAFileThatFillsUp : public Peek, public ::testing::WithParamInterface<FillCase> {};

TEST_P(DrainIntoAFileThatFillsUp, LeavesWholeLinesOnly)
{
    const FillCase &C = GetParam();
    SmallTmpfs Small;
    if (C.L == SmallDisk) {
        ASSERT_EQ(mkdir(Small.Dir.c_str(), 0755), 0) << strerror(errno);
        if (mount("tmpfs", Small.Dir.c_str(), "tmpfs", 0, "size=4k") != 0) {
            ASSERT_EQ(errno, EPERM) << strerror(errno);
            GTEST_SKIP() << "no right to mount a small tmpfs in this namespace";
        }
        Small.Mounted = true;
    }
    const std::string Big(3000, 'x');
    MakeKeyDir();
    int Id = Msq_Open(KeyFile);
    ASSERT_EQ(Msq_SendEvent(Id, 1, "A"), 0);
    ASSERT_EQ(testutil::RawSend(Id, 4, Big), 0) << strerror(errno);
    ASSERT_EQ(testutil::RawSend(Id, 4, Big), 0) << strerror(errno);
    ASSERT_EQ(Msq_SendEvent(Id, 1, "B"), 0);
    const std::string Name = (C.L == SmallDisk ? Small.Dir : std::string(ScratchDir())) + "/out";
    int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(Fd, 0) << strerror(errno);
    struct rlimit Was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Was), 0);
    struct rlimit Small1500 = {1500, Was.rlim_max};
    if (C.L == FileSize)
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small1500), 0) << strerror(errno);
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
    EXPECT_TRUE(Small.Unmount()) << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainIntoAFileThatFillsUp, ::testing::ValuesIn(FillCases),
                         testutil::RowName<FillCase>);

// A pipe's reader that quits early: with "--drain | head -n K" the drain
// takes exactly the records whose lines the reader read, however fast it
// writes. The reader reads K lines and exits, a byte at a time or, as head,
// sed and grep do, whatever the pipe holds at once, counting the lines after
// each read. Stopping inside the heading, the heading must have left alone,
// so that no record's line was handed over unread with it; stopping after a
// JSON record's line, it must not have needed the next record's bytes to
// finish that line.
struct ReaderCase {
    std::string Name;
    std::vector<std::string> Args;
    int Posted, Lines;
    bool Bytewise;
    int Taken;
};

void PrintTo(const ReaderCase &C, std::ostream *Os)
{
    *Os << C.Name << " {" << Words(C.Args) << ", " << C.Posted << " posted, " << C.Lines << " lines read "
        << (C.Bytewise ? "a byte at a time" : "as they come") << ", " << C.Taken << " taken}";
}

std::vector<ReaderCase> ReaderCases()
{
    const int Heading = 10; // the state's 9 lines and "taken, oldest first:"
    auto Row = [](std::vector<std::string> Args, int Posted, int Lines, bool Bytewise, int Taken) {
        const std::string Name = std::string(Args[0] == "--drain" ? "text" : "json") + " read " +
                                 (Bytewise ? "bytewise" : "in bulk") + " up to line " + std::to_string(Lines);
        return ReaderCase{Name, std::move(Args), Posted, Lines, Bytewise, Taken};
    };
    std::vector<ReaderCase> Cases = {
        Row({"--drain"}, 20, Heading, true, 0),
        Row({"--drain"}, 20, Heading + 4, true, 4),
        Row({"--drain"}, 20, Heading + 20 + 1, true, 20),
    };
    for (int K = 1; K <= Heading; ++K)
        Cases.push_back(Row({"--drain"}, 5, K, false, 0));
    Cases.push_back(Row({"--drain"}, 5, Heading + 1, false, 1));
    Cases.push_back(Row({"-j", "-d"}, 5, 3, false, 0));  // -j -d | head -n 3
    Cases.push_back(Row({"-j", "-d"}, 5, 18, false, 0)); // every line of the state
    Cases.push_back(Row({"-j", "-d"}, 5, 19, false, 0)); // and "messages": [
    Cases.push_back(Row({"-j", "-d"}, 5, 20, false, 1));
    Cases.push_back(Row({"-j", "-d"}, 5, 22, false, 3));
    return Cases;
}

class DrainIntoAPipe : public Peek, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(DrainIntoAPipe, TakesOnlyWhatTheReaderRead)
{
    const ReaderCase &C = GetParam();
    ASSERT_NO_FATAL_FAILURE(QueueOfNumbered(C.Posted));
    RunResult R = PeekIntoReader(C.Args, [&C](int Fd) {
        char Buf[65536];
        ssize_t N;
        for (int Got = 0; Got < C.Lines && (N = read(Fd, Buf, C.Bytewise ? 1 : sizeof Buf)) > 0;)
            Got += static_cast<int>(std::count(Buf, Buf + N, '\n'));
    });
    if (C.Taken == C.Posted) {
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(R.Err, "");
    } else {
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, StoppedByBrokenPipe(C.Taken));
    }
    auto Left = testutil::RawDrain(QueueId());
    ASSERT_EQ(Left.size(), static_cast<size_t>(C.Posted - C.Taken));
    if (!Left.empty())
        EXPECT_EQ(Left[0].Bytes, testutil::WireText("AT+" + std::to_string(C.Taken)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainIntoAPipe, ::testing::ValuesIn(ReaderCases()), testutil::RowName<ReaderCase>);

// The same with the readers people use, through a shell's pipe.
class ShellReader : public Peek, public ::testing::WithParamInterface<testutil::NamedRow> {};

TEST_P(ShellReader, DrainIntoHeadSedOrGrepTakesNothingTheyDidNotPrint)
{
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    const std::string Peek = std::string(Emulator != nullptr ? Emulator : "") + " " + testutil::PeekPath();
    ASSERT_NO_FATAL_FAILURE(QueueOfNumbered(5));
    std::string Line = Peek + " --drain 2>/dev/null | " + GetParam().Name + " >/dev/null";
    ASSERT_EQ(system(Line.c_str()), 0) << Line;
    EXPECT_EQ(testutil::RawDrain(QueueId()).size(), 5u);
}

const testutil::NamedRow ShellReaders[] = {{"head -n 3"}, {"sed 3q"}, {"grep -m1 records"}, {"head -n 10"}};
INSTANTIATE_TEST_SUITE_P(Cases, ShellReader, ::testing::ValuesIn(ShellReaders), testutil::RowName<testutil::NamedRow>);

// Standard output a socket, as a service manager or a socket wrapper hands
// one over. A UNIX stream peer is waited on as a pipe's reader is: one that
// closes without reading has nothing taken, one that reads everything has
// everything taken. A peer that may discard what it was sent unknown to the
// tool (a UNIX datagram or seqpacket socket, whose short read drops the
// rest of a packet; TCP) is refused before anything is written or taken.
const std::string Refused =
    "gsm_MSQ_peek: standard output is a socket whose peer may discard what it has not read, "
    "unknown to this tool: nothing taken; drain into a file, a pipe or a UNIX stream socket\n";
enum SocketKind { Stream, Seqpacket, Datagram, Tcp };

struct SocketRow {
    const char *Name;
    SocketKind K;
    bool Reads;
    int Status;
    size_t Left;
    std::string Err;
};

void PrintTo(const SocketRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const SocketRow SocketRows[] = {
    {"unix stream, peer closes unread", Stream, false, 1, 5,
     "gsm_MSQ_peek: standard output: Connection reset by peer: drain stopped after 0 records, "
     "the rest left waiting\n"},
    {"unix stream, peer reads all", Stream, true, 0, 0, ""},
    {"unix seqpacket, peer reads 8 bytes of each packet", Seqpacket, true, 1, 5, Refused},
    {"unix datagram, peer closes unread", Datagram, false, 1, 5, Refused},
    {"unix datagram, peer reads all", Datagram, true, 1, 5, Refused},
    {"tcp, peer reads all", Tcp, true, 1, 5, Refused},
};

class Socket : public Peek, public ::testing::WithParamInterface<SocketRow> {};

TEST_P(Socket, DrainIntoASocketTakesOnlyWhatThePeerRead)
{
    const SocketRow &C = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Cases, Socket, ::testing::ValuesIn(SocketRows), testutil::RowName<SocketRow>);

// Standard output a terminal, here a pseudo-terminal, as in a terminal
// window or an ssh session. Its driver hands each line at once to the
// program on the other side, which cannot be asked whether it has shown it:
// a line in the terminal's buffer counts as shown, also while nobody reads
// it, and stays there for the other side to read. A terminal whose other
// side is gone (a dropped session) takes no write: nothing is taken.
enum TerminalReader { Along, AfterTheDrain, Gone };

struct TerminalRow {
    const char *Name;
    TerminalReader R;
    int Status;
    size_t Left;
    std::string Err;
};

void PrintTo(const TerminalRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const TerminalRow TerminalRows[] = {
    {"the other side reads lines as they come", Along, 0, 0, ""},
    {"the other side reads nothing until the drain ended", AfterTheDrain, 0, 0, ""},
    {"the other side is gone", Gone, 1, 3,
     "gsm_MSQ_peek: standard output: Input/output error: drain stopped after 0 records, "
     "the rest left waiting\n"},
};

class Terminal : public Peek, public ::testing::WithParamInterface<TerminalRow> {};

TEST_P(Terminal, DrainIntoATerminalCountsALineInItsBufferAsShown)
{
    const TerminalRow &C = GetParam();
    const std::string Lines = "taken, oldest first:\n  0: type 1: \"AT+0\"\n  1: type 1: \"AT+1\"\n"
                              "  2: type 1: \"AT+2\"\ntaken 3 records\n";
    ASSERT_NO_FATAL_FAILURE(QueueOfNumbered(3));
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
    auto SendBack = [](int From, int To) {
        int End = 0;
        const std::string Read = testutil::ReadToEnd(From, &End);
        return (End == 0 || End == EIO) && write(To, Read.data(), Read.size()) == static_cast<ssize_t>(Read.size());
    };
    pid_t Child = -1;
    if (C.R == Along) {
        Child = fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            close(Slave);
            close(Back[0]);
            _exit(SendBack(Master, Back[1]) ? 0 : 1);
        }
    }
    if (C.R == Gone)
        close(Master);
    RunResult Got = testutil::RunPeekInto(Slave, {"--drain"});
    close(Slave);
    if (C.R == Along)
        EXPECT_EQ(testutil::WaitStatus(Child), 0);
    if (C.R == AfterTheDrain)
        EXPECT_TRUE(SendBack(Master, Back[1]));
    if (C.R != Gone)
        close(Master);
    close(Back[1]);
    std::string Shown = testutil::ReadToEnd(Back[0]);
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

INSTANTIATE_TEST_SUITE_P(Cases, Terminal, ::testing::ValuesIn(TerminalRows), testutil::RowName<TerminalRow>);

} // namespace
} // namespace peektest
