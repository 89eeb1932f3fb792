// SPDX-License-Identifier: MIT
// The real gsm_MSQ binary, run as a user runs it, at the fixed key file path
// of the test's own namespace (private_ns.h).
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "testutil.h"
#include "tool_fixture.h"

using testutil::RunResult;
using testutil::RunTool;
using testutil::KeyDir;
using testutil::KeyFile;

namespace {

using Tool = testutil::ToolTest;

TEST_F(Tool, WrongArgumentCountsDoNothing)
{
    // The directory is there, so a missing key file shows that the tool gave up over the argument
    // count and not for want of a place to create it.
    MakeKeyDir();
    const std::vector<std::vector<std::string>> Cases = {
        {}, {"AT", "+CSQ"}, {"one", "two", "three"},
    };
    for (const auto &Args : Cases) {
        SCOPED_TRACE(std::to_string(Args.size()) + " arguments");
        RunResult R = RunTool(Args);
        EXPECT_SILENT_SUCCESS(R);
        EXPECT_FALSE(Exists(KeyFile));
        EXPECT_EQ(testutil::QueueCount(), 0);
    }
}

TEST_F(Tool, MissingDirectoryCreatesNothing)
{
    // MakeKeyDir is deliberately not called: the tool has to end quietly without creating the
    // directory itself.
    RunResult R = RunTool({"AT+CSQ"});
    EXPECT_SILENT_SUCCESS(R);
    EXPECT_FALSE(Exists(KeyDir));
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Tool, FirstRunCreatesKeyFileAndQueueWithOneRecord)
{
    MakeKeyDir();
    RunResult R = RunTool({"AT+CFUN=1"});
    EXPECT_SILENT_SUCCESS(R);

    struct stat St {};
    ASSERT_EQ(stat(KeyFile, &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(St.st_size, 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(St.st_mode & 07777, 0600u);

    int Id = QueueId();
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    // The queue is open to every user although its key file is not; msgget does not apply the
    // umask, so 0666 arrives unreduced.
    EXPECT_EQ(Ds.msg_perm.mode & 0777, 0666u);
    EXPECT_EQ(Ds.msg_qnum, 1u);
    EXPECT_EQ(testutil::QueueCount(), 1);

    // Draining empties the queue, so the record count had to be read first.
    auto All = testutil::RawDrain(Id);
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(All[0].Type, 1);
    EXPECT_EQ(All[0].Bytes, testutil::WireText("AT+CFUN=1"));
}

// Every fixed value a consumer relies on, written out here rather than taken
// from the code under test: the key file, the key id, the modes, the type and
// the record's size, read back with a receive buffer larger than any record.
TEST_F(Tool, FixedValuesAsAConsumerSeesThem)
{
    ASSERT_EQ(mkdir("/var/kiv", 0755), 0) << strerror(errno);
    const std::string Text = std::string(600, 'v');
    EXPECT_SILENT_SUCCESS(RunTool({Text}));

    struct stat St {};
    ASSERT_EQ(stat("/var/kiv/GSM_CMD.MSQ", &St), 0) << strerror(errno);
    EXPECT_EQ(St.st_mode & 07777, 0600u);
    const key_t Key = ftok("/var/kiv/GSM_CMD.MSQ", 109);
    ASSERT_NE(Key, -1);
    // Without IPC_CREAT this only finds an existing queue, so a tool that used another path or id
    // makes it fail with ENOENT.
    const int Id = msgget(Key, 0);
    ASSERT_GE(Id, 0) << "no queue under key id 109: " << strerror(errno);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    EXPECT_EQ(Ds.msg_perm.mode & 0777, 0666u);

    struct {
        long Type;
        char Text[4096];
    } Rec {};
    // The size given to msgrcv leaves out the leading long. With room for 4096 bytes, an oversized
    // record would come back at its full length instead of failing with E2BIG.
    const ssize_t N = msgrcv(Id, &Rec, sizeof Rec.Text, 0, IPC_NOWAIT);
    // Of the 600 bytes sent, 511 remain and a NUL ends them, which makes 512.
    ASSERT_EQ(N, 512) << strerror(errno);
    EXPECT_EQ(Rec.Type, 1);
    EXPECT_EQ(std::string(Rec.Text, 511), std::string(511, 'v'));
    EXPECT_EQ(Rec.Text[511], '\0');
}

TEST_F(Tool, TextsArriveAsSent)
{
    MakeKeyDir();
    const struct {
        const char *Name;
        std::string Text;
    } Cases[] = {
        {"empty", ""},
        {"spaces stay one text", "AT+CMGS=\"+100 200\" hello world "},
        {"exactly 511 bytes", std::string(511, 'k')},
        {"thousands of bytes cut at 511", std::string(4000, 'L') + "tail"},
        {"non-ASCII and control bytes", "\xc3\xa9t\xc3\xa9 \x1b[2J\x7f\xff"},
        {"looks like an option", "--help"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        RunResult R = RunTool({C.Text});
        EXPECT_SILENT_SUCCESS(R);
        // Each pass drains its own record, so the next case again finds exactly one.
        auto All = testutil::RawDrain(QueueId());
        ASSERT_EQ(All.size(), 1u);
        EXPECT_EQ(All[0].Type, 1);
        EXPECT_EQ(All[0].Bytes, testutil::WireText(C.Text));
    }
}

TEST_F(Tool, FullQueueDropsTheNextRecordSilently)
{
    MakeKeyDir();
    // This run creates the queue, so that its byte limit can be read, and its record "0" already
    // takes up one place.
    ASSERT_EQ(RunTool({"0"}).Status, 0);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(QueueId(), IPC_STAT, &Ds), 0);
    const unsigned long Fit = Ds.msg_qbytes / 512; // 32 by default
    // With a limit of 16384 bytes Fit is 32: runs 1 to 31 fill the queue beside "0", and run 32
    // finds no room yet must still end quietly.
    for (unsigned long I = 1; I <= Fit; ++I) {
        RunResult R = RunTool({std::to_string(I)});
        EXPECT_SILENT_SUCCESS(R);
    }
    // Records 0 to Fit - 1 remain in order, so the newest was dropped and no older one gave way to
    // it.
    auto All = testutil::RawDrain(QueueId());
    ASSERT_EQ(All.size(), Fit);
    for (unsigned long I = 0; I < Fit; ++I)
        EXPECT_EQ(All[I].Bytes, testutil::WireText(std::to_string(I)));
}

TEST_F(Tool, QueueTheCallerMayNotWriteIsLeftAlone)
{
    if (std::string Why = testutil::NobodyUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    ASSERT_GE(Msq_Open(KeyFile), 0);
    int Id = QueueId();
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    // IPC_SET also writes the owner, group and byte limit, so the structure just filled by
    // IPC_STAT is reused with only the mode changed.
    Ds.msg_perm.mode = 0600;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0);
    ASSERT_EQ(chmod(KeyFile, 0644), 0);

    RunResult R = RunTool({"AT+CSQ"}, testutil::AsNobody);
    // A refusal to switch user says nothing about the tool, so it is sorted out before the result
    // is judged.
    if (std::string Why = testutil::SetprivRefused(R); !Why.empty())
        GTEST_SKIP() << Why;
    EXPECT_SILENT_SUCCESS(R);
    // The mode is read afresh: the tool must neither widen the queue's permissions nor create a
    // second queue to get its record in.
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    EXPECT_EQ(Ds.msg_qnum, 0u);
    EXPECT_EQ(Ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(testutil::QueueCount(), 1);
}

TEST_F(Tool, ManyRunsAtOnceAllArriveWhole)
{
    MakeKeyDir();
    // Run alone, this creates the key file and the queue before the others start, and makes the
    // first record's text predictable.
    ASSERT_EQ(RunTool({"first"}).Status, 0);
    const int Runs = 24; // with the first, within the default 32 records
    std::vector<pid_t> Pids;
    for (int I = 0; I < Runs; ++I)
        Pids.push_back(testutil::StartTool({"concurrent " + std::to_string(I) + std::string(400, '.')}));
    // Waiting starts only after every run was launched, so that they can overlap.
    for (pid_t P : Pids)
        EXPECT_EQ(testutil::WaitStatus(P), 0);

    auto All = testutil::RawDrain(QueueId());
    ASSERT_EQ(All.size(), static_cast<size_t>(Runs) + 1);
    EXPECT_EQ(All[0].Bytes, testutil::WireText("first"));
    // Concurrent runs may arrive in any order, so sets are compared. As the 24 texts differ and
    // the total is already checked, a lost or doubled record would leave one missing from the set.
    std::set<std::string> Seen;
    for (size_t I = 1; I < All.size(); ++I) {
        EXPECT_EQ(All[I].Type, 1);
        Seen.insert(All[I].Bytes);
    }
    std::set<std::string> Want;
    for (int I = 0; I < Runs; ++I)
        Want.insert(testutil::WireText("concurrent " + std::to_string(I) + std::string(400, '.')));
    EXPECT_EQ(Seen, Want);
}

} // namespace
