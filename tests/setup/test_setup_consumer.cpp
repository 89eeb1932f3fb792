// SPDX-License-Identifier: MIT
// The example consumer beside gsm_MSQ_setup: it never makes the queue (one
// it made would be open to all and its own, which setup must refuse), it
// waits for one to come, and it survives a replacement, reading on from the
// queue made anew; --help prints its usage.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_ns.h"
#include "setup_fixture.h"

namespace setuptest {
namespace {

// The next line the consumer writes on Fd, without its newline; "" at its
// end, or once a generous bound has passed (a consumer that never writes
// it fails the case rather than hanging it).
std::string NextLine(int Fd)
{
    std::string Line;
    char C = 0;
    struct pollfd P = {Fd, POLLIN, 0};
    while (poll(&P, 1, 60000) == 1 && read(Fd, &C, 1) == 1 && C != '\n')
        Line += C;
    return C == '\n' ? Line : "";
}

// A consumer started with --wait as uid 1002, a member of group 4242, its
// output and errors on pipes; stopped with SIGTERM at the end, as systemd
// stops it.
class Waiting {
public:
    Waiting()
    {
        int O[2], E[2];
        if (pipe2(O, O_CLOEXEC) != 0 || pipe2(E, O_CLOEXEC) != 0)
            return;
        Pid = testutil::StartConsumerInto(O[1], E[1], {"--wait", KeyFile},
                                          testutil::SetprivAs(1002, Group));
        close(O[1]);
        close(E[1]);
        Out = O[0];
        Err = E[0];
    }
    ~Waiting()
    {
        (void)Stop();
        close(Out);
        close(Err);
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;
    // Whether it was still running: ended by SIGTERM, not by an error.
    bool Stop()
    {
        if (Pid <= 0)
            return false;
        (void)kill(Pid, SIGTERM);
        int Signal = 0;
        (void)testutil::WaitStatus(Pid, &Signal);
        Pid = -1;
        return Signal == SIGTERM;
    }
    pid_t Pid = -1;
    int Out = -1, Err = -1;
};

const std::vector<std::string> Member = testutil::SetprivAs(1001, Group);

// Whether a line more waits on Fd, without waiting for one.
bool MoreWaiting(int Fd)
{
    struct pollfd P = {Fd, POLLIN, 0};
    return poll(&P, 1, 0) == 1;
}

TEST_F(Setup, ConsumerHelpPrintsItsUsageAndMakesNothing)
{
    const std::string Cwd = std::string(ScratchDir()) + "/cwd";
    ASSERT_EQ(mkdir(Cwd.c_str(), 0755), 0);
    char Was[4096];
    ASSERT_NE(getcwd(Was, sizeof Was), nullptr);
    ASSERT_EQ(chdir(Cwd.c_str()), 0);
    RunResult R = testutil::RunConsumer({"--help"});
    ASSERT_EQ(chdir(Was), 0);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Out, "usage: msq_consumer [--wait] KEY_FILE\n");
    EXPECT_EQ(R.Err, "");
    EXPECT_FALSE(Exists((Cwd + "/--help").c_str()));
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Setup, ConsumerNeverMakesTheQueue)
{
    MakeKeyDir();
    // Without its key file, then with the key file but no queue.
    for (bool Key : {false, true}) {
        SCOPED_TRACE(Key ? "no queue" : "no key file");
        if (Key)
            ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
        RunResult R = testutil::RunConsumer({KeyFile});
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, std::string("msq_consumer: /var/kiv/GSM_CMD.MSQ: No such file or directory\n"));
        EXPECT_EQ(Exists(KeyFile), Key);
        EXPECT_EQ(testutil::QueueCount(), 0);
    }
}

TEST_F(Setup, WaitingConsumerReadsTheQueueSetupMakesLater)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run the consumer as a member of group 4242";
    MakeKeyDir();
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    Waiting C;
    ASSERT_GT(C.Pid, 0);
    EXPECT_EQ(NextLine(C.Err), "msq_consumer: /var/kiv/GSM_CMD.MSQ: No such file or directory: waiting for the queue");
    EXPECT_EQ(testutil::QueueCount(), 0) << "the consumer made none";
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": made, mode 0660, owner 0, group 4242\n") << "root's, not made anew";
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+CSQ"}, Member));
    EXPECT_EQ(NextLine(C.Out), "type=1 text=\"AT+CSQ\"");
    EXPECT_TRUE(C.Stop()) << "still running";
}

// A stopped queue (mode 0, room 0: a replacement under way, or what a
// killed run left) wakes the waiting consumer with EACCES, though it may
// still find the queue by its key: it says so once and sleeps between
// tries, never spinning (and never filling its standard error, which
// would stop it for good), then reads on once the queue is set again.
TEST_F(Setup, WaitingConsumerSleepsWhileTheQueueIsStopped)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run the consumer as a member of group 4242";
    MakeKeyDir();
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    int Id = testutil::ExistingQueue(KeyFile);
    ASSERT_GE(Id, 0);
    Waiting C;
    ASSERT_GT(C.Pid, 0);
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+BEFORE"}, Member));
    EXPECT_EQ(NextLine(C.Out), "type=1 text=\"AT+BEFORE\"");
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0) << strerror(errno);
    Ds.msg_perm.mode = 0;
    Ds.msg_qbytes = 0;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
    EXPECT_EQ(NextLine(C.Err), "msq_consumer: /var/kiv/GSM_CMD.MSQ: Permission denied: waiting for the queue");
    EXPECT_EQ(testutil::SleepsIn(C.Pid, "nanosleep"), "");
    EXPECT_FALSE(MoreWaiting(C.Err)) << "said more than once: " << NextLine(C.Err);
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(testutil::ExistingQueue(KeyFile), Id) << "set in place";
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+AFTER"}, Member));
    EXPECT_EQ(NextLine(C.Out), "type=1 text=\"AT+AFTER\"");
    EXPECT_TRUE(C.Stop()) << "still running";
}

TEST_F(Setup, WaitingConsumerSurvivesAReplacement)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({});
    Waiting C;
    ASSERT_GT(C.Pid, 0);
    // Once it has taken one record from uid 1000's queue it waits in it.
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+BEFORE"}, User1000));
    EXPECT_EQ(NextLine(C.Out), "type=1 text=\"AT+BEFORE\"");
    // Stopping the queue shuts the member out (EACCES), removing it ends
    // the wait (EIDRM): the consumer waits for the queue made anew.
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, MadeAnew());
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+AFTER"}, Member));
    EXPECT_EQ(NextLine(C.Out), "type=1 text=\"AT+AFTER\"");
    EXPECT_TRUE(C.Stop()) << "still running: " << NextLine(C.Err);
    EXPECT_EQ(testutil::QueueCount(), 1);
}

} // namespace
} // namespace setuptest
