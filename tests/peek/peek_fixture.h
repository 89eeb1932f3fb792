// SPDX-License-Identifier: MIT
// What the cases of test_gsm_MSQ_peek share: the real gsm_MSQ_peek binary,
// run as the people who operate the device run it, against queues filled by
// the real gsm_MSQ and by raw foreign senders, in the test's own namespace
// (private_ns.h).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "testutil.h"
#include "tool_fixture.h"

namespace peektest {

using testutil::EndsLike;
using testutil::KeyDir;
using testutil::KeyFile;
using testutil::Preloaded;
using testutil::QueueState;
using testutil::RunPeek;
using testutil::RunResult;
using testutil::RunTool;

constexpr char OddKeyFile[] = "-odd"; // relative to KeyDir

// Restores the namespace's message limit when a test changed it.
struct MsgMax : testutil::SavedFile {
    MsgMax() : SavedFile("/proc/sys/kernel/msgmax") {}
};

inline bool EndsWith(const std::string &S, const std::string &Tail)
{
    return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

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
    // What a looker must never change: all of it, the count, the bytes and
    // the receive stamp too.
    static QueueState Now()
    {
        QueueState S = testutil::QueueStateOf(KeyFile);
        EXPECT_TRUE(S.Stated) << "no queue state: " << ::testing::PrintToString(S);
        return S;
    }
    static void Post(const std::string &Text) { ASSERT_EQ(RunTool({Text}).Status, 0); }
    static void PostForeign(long Type, const std::string &Bytes)
    {
        ASSERT_EQ(testutil::RawSend(QueueId(), Type, Bytes), 0) << strerror(errno);
    }
    // The case's queue holding "AT+0" to "AT+<N-1>", oldest first.
    static void QueueOfNumbered(int N)
    {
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

} // namespace peektest
