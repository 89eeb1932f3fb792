// SPDX-License-Identifier: MIT
// Many scripts firing commands at once while the consumer drains the queue
// through the module: every record must arrive once, whole, and unmixed.
// The queue's byte limit is raised first (the namespace's own) so
// that none is dropped however far the consumer falls behind.
//
// CMDMSQ_LOAD_RUNS sets the runs per writer process (default 500); the
// slow stages (qemu, sanitizers) set fewer. The wall time is printed, not
// judged: how fast is a property of the machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "testutil.h"
#include "tool_fixture.h"

namespace {

using testutil::KeyDir;
using testutil::KeyFile;
constexpr char MsgMnb[] = "/proc/sys/kernel/msgmnb";
constexpr int Writers = 8;

// Writer W's run R posts this text: a tag naming the pair, then bytes that
// depend on the pair, longer than a record holds. A record cut short, put
// together from two sends or delivered twice cannot pass for another.
std::string TextOf(int W, int R)
{
    char Tag[32];
    snprintf(Tag, sizeof Tag, "w%d r%04d ", W, R);
    std::string S = Tag;
    unsigned Seed = static_cast<unsigned>(W * 7919 + R * 104729 + 1);
    while (S.size() < 600) {
        Seed = Seed * 1103515245u + 12345u;
        S += static_cast<char>('!' + (Seed >> 16) % 94);
    }
    return S;
}

int RunsPerWriter()
{
    const char *E = getenv("CMDMSQ_LOAD_RUNS");
    int N = E != nullptr ? atoi(E) : 500;
    return N > 0 ? N : 500;
}

double Now()
{
    struct timespec T {};
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

// A writer process: runs the tool Runs times, one after the other, and
// exits 0 only when every run did.
[[noreturn]] void Writer(int W, int Runs)
{
    int Bad = 0;
    for (int R = 0; R < Runs; ++R) {
        pid_t P = testutil::StartTool({TextOf(W, R)});
        if (P < 0 || testutil::WaitStatus(P) != 0)
            ++Bad;
    }
    _exit(Bad == 0 ? 0 : 1);
}

TEST(Load, WritersAndAConsumerLoseAndMixNothing)
{
    const int Runs = RunsPerWriter();
    const int Total = Writers * Runs;
    testutil::RemoveAllQueues();
    unlink(KeyFile);
    ASSERT_TRUE(mkdir(KeyDir, 0755) == 0 || errno == EEXIST) << strerror(errno);
    testutil::ToolPath();

    // Raising msgmnb lets the queue's limit go up without CAP_SYS_RESOURCE
    // (a user namespace has none); as real root IPC_SET alone would do.
    const unsigned long Need = static_cast<unsigned long>(Total) * 512;
    (void)testutil::WriteFile(MsgMnb, std::to_string(Need)); // IPC_SET below tells
    int Id = Msq_Open(KeyFile);
    ASSERT_GE(Id, 0) << strerror(-Id);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    if (Ds.msg_qbytes < Need) {
        Ds.msg_qbytes = Need;
        if (msgctl(Id, IPC_SET, &Ds) != 0)
            GTEST_SKIP() << "cannot raise the queue's byte limit to " << Need << ": " << strerror(errno);
    }

    const double Start = Now();
    std::vector<pid_t> Pids;
    for (int W = 0; W < Writers; ++W) {
        pid_t P = fork();
        ASSERT_GE(P, 0) << strerror(errno);
        if (P == 0)
            Writer(W, Runs);
        Pids.push_back(P);
    }

    // The consumer: a tight loop of non-blocking receives, as a polling
    // consumer would run, until every writer is done and the queue empty.
    std::vector<int> Seen(static_cast<size_t>(Total), 0);
    int Received = 0, Malformed = 0, Twice = 0, WritersLeft = Writers, FailedWriters = 0;
    std::string FirstBad;
    for (;;) {
        char Buf[MSQ_MESSAGE_SIZE];
        long Type = 0;
        int Rc = Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf);
        if (Rc == 0) {
            ++Received;
            int W = -1, R = -1;
            std::string Text(Buf, strnlen(Buf, sizeof Buf));
            bool Ok = Type == 1 && Buf[sizeof Buf - 1] == '\0' && sscanf(Buf, "w%d r%d ", &W, &R) == 2 &&
                      W >= 0 && W < Writers && R >= 0 && R < Runs &&
                      Text == TextOf(W, R).substr(0, 511);
            if (!Ok) {
                if (Malformed++ == 0)
                    FirstBad = Text;
            } else if (Seen[static_cast<size_t>(W) * static_cast<size_t>(Runs) +
                            static_cast<size_t>(R)]++ != 0) {
                ++Twice;
            }
            continue;
        }
        ASSERT_EQ(Rc, -ENOMSG) << strerror(-Rc);
        if (WritersLeft == 0)
            break; // every writer had ended before this receive found none
        int St = 0;
        while (waitpid(-1, &St, WNOHANG) > 0) {
            --WritersLeft;
            if (!WIFEXITED(St) || WEXITSTATUS(St) != 0)
                ++FailedWriters;
        }
        if (WritersLeft > 0) {
            const struct timespec Pause = {0, 1000000};
            nanosleep(&Pause, nullptr);
        }
    }
    const double Wall = Now() - Start;

    EXPECT_EQ(FailedWriters, 0) << "a run of the tool did not exit 0";
    EXPECT_EQ(Received, Total);
    EXPECT_EQ(Malformed, 0) << "first: " << FirstBad;
    EXPECT_EQ(Twice, 0);
    int Missing = 0;
    for (int N : Seen)
        Missing += N == 0;
    EXPECT_EQ(Missing, 0);
    printf("load: %d writers x %d runs: %d sent, %d received (%d malformed, %d twice, %d missing) in %.2f s\n",
           Writers, Runs, Total, Received, Malformed, Twice, Missing, Wall);
}

} // namespace
