// SPDX-License-Identifier: MIT
// gsm_MSQ_setup making what a device needs: a fresh device, a second run
// that changes nothing, an open queue tightened with its records kept, the
// modes it takes, and who may post afterwards.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include "private_ns.h"
#include "setup_fixture.h"

namespace setuptest {
namespace {

// The run is checked twice over: by the lines it prints, in the order directory, key file, queue,
// and by what stat, lstat and the queue itself then show, so a report that differs from what was
// really made fails.
TEST_F(Setup, FreshDeviceGetsDirectoryKeyFileAndLockedQueue)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // All three "made" lines expected below depend on starting with nothing there, so a leftover
    // directory ends the case here.
    ASSERT_FALSE(Exists(KeyDir));
    // A narrow umask must not narrow what is made: senders pass through
    // the directory whoever they are.
    mode_t Old = umask(077);
    RunResult R = testutil::RunSetup({"-g", Group});
    // The umask belongs to the whole process and is inherited by the run, so it is put back before
    // the first assertion that could leave the test early and pass 077 on to later cases.
    umask(Old);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "directory /var/kiv: made, mode 0755\n"
                     "key file /var/kiv/GSM_CMD.MSQ: made, mode 0600\n"
                     "queue " + KeyHex(KeyFile) + ": made, mode 0660, owner " + Me() + ", group 4242\n");
    struct stat D {}, K {};
    ASSERT_EQ(stat(KeyDir, &D), 0);
    EXPECT_TRUE(S_ISDIR(D.st_mode));
    EXPECT_EQ(D.st_mode & 07777, 0755u);
    // lstat does not follow links, so a symbolic link in the key file's place would fail the
    // regular-file check even if it led to a regular file.
    ASSERT_EQ(lstat(KeyFile, &K), 0);
    EXPECT_TRUE(S_ISREG(K.st_mode));
    EXPECT_EQ(K.st_mode & 07777, 0600u);
    EXPECT_EQ(K.st_size, 0);
    QueueState P = QueueStateOf(KeyFile);
    EXPECT_EQ(P.Mode, 0660u);
    // No -u was given, so the owner expected is the user running the test; only the group comes
    // from the arguments.
    EXPECT_EQ(P.Uid, geteuid());
    EXPECT_EQ(P.Gid, 4242u);
    EXPECT_EQ(testutil::QueueCount(), 1);
}

struct ArgsRow {
    const char *Name;
    std::vector<std::string> Args;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ArgsRow;
// without it a failing row would be shown as raw bytes.
void PrintTo(const ArgsRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

// The second row sets every property at once and uses the long option forms. Its 24 records of 512
// bytes ask for a room of 12288 bytes.
const ArgsRow SecondRunRows[] = {
    {"a group", {"-g", Group}},
    {"group, owner, mode and room", {"--group=4242", "--owner=1000", "--mode=0600", "--records=24"}},
};

class SecondRun : public Setup, public ::testing::WithParamInterface<ArgsRow> {};

// The first run makes the queue and the second, given the same arguments, must print nothing.
// Comparing the whole state, id included, also catches a queue that was quietly replaced by an
// equal one.
TEST_P(SecondRun, ChangesNothing)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const ArgsRow &C = GetParam();
    ASSERT_EQ(testutil::RunSetup(C.Args).Status, 0);
    QueueState First = QueueStateOf(KeyFile);
    EXPECT_SILENT_SUCCESS(testutil::RunSetup(C.Args));
    EXPECT_EQ(QueueStateOf(KeyFile), First) << "id, mode, owner, group, records: all as they were";
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondRun, ::testing::ValuesIn(SecondRunRows), testutil::RowName<ArgsRow>);

TEST_F(Setup, OpenQueueIsTightenedInPlaceWithItsRecords)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    // Posting before any setup run is what makes the queue here, open to everyone; the mode 0666
    // asserted below is the starting point the case needs.
    for (const char *Text : {"AT+CSQ", "AT+COPS?"})
        EXPECT_SILENT_SUCCESS(testutil::RunTool({Text}));
    QueueState Before = QueueStateOf(KeyFile);
    ASSERT_EQ(Before.Mode, 0666u);
    RunResult R = testutil::RunSetup({"-g", Group, "-u", "1000"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    // The old group is taken from the state read before the run, because it depends on who runs
    // the test; the new owner and group are the ones passed in.
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": mode 0666 -> 0660, owner " + Me() +
                         " -> 1000, group " + std::to_string(Before.Gid) + " -> 4242\n");
    QueueState After = QueueStateOf(KeyFile);
    EXPECT_EQ(After.Id, Before.Id) << "the same queue, not a new one";
    EXPECT_EQ(After.Mode, 0660u);
    EXPECT_EQ(After.Uid, 1000u);
    EXPECT_EQ(After.Gid, 4242u);
    std::vector<testutil::RawRecord> Got = testutil::RawDrain(After.Id);
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0].Bytes, testutil::WireText("AT+CSQ"));
    EXPECT_EQ(Got[1].Bytes, testutil::WireText("AT+COPS?"));
}

class TakenMode : public Setup, public ::testing::WithParamInterface<testutil::NamedRow> {};

TEST_P(TakenMode, TakesModesWhereOwnerAndGroupEachReadAndWriteOrNeither)
{
    // An owner the user namespace does not map is another user: "/" too.
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const char *Mode = GetParam().Name;
    RunResult R = testutil::RunSetup({"--mode", Mode});
    EXPECT_EQ(R.Status, 0) << R.Err;
    // The row's name is also the argument, and reading it in base 8 gives the expected bits
    // however many zeros lead: "600" and "0000600" both give 0600, which is 384.
    EXPECT_EQ(QueueStateOf(KeyFile).Mode, std::stoul(Mode, nullptr, 8));
}

// Leading zeros are octal's own.
const testutil::NamedRow TakenModes[] = {{"0660"}, {"600"}, {"0060"}, {"00660"}, {"0000600"}};
INSTANTIATE_TEST_SUITE_P(Cases, TakenMode, ::testing::ValuesIn(TakenModes), testutil::RowName<testutil::NamedRow>);

TEST_F(Setup, UserWithoutRootMakesItsOwnQueueWithAModeThatShutsItOut)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    const std::string Dir = std::string(ScratchDir()) + "/own";
    ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(Dir.c_str(), 1000, 1000), 0);
    const std::string Key = Dir + "/kiv/KEY";
    // Mode 0060 shuts even the owner out of reading the queue's state: the
    // queue is made for the caller first and given the mode last.
    RunResult R = testutil::RunSetup({"-m", "0060", Key}, User1000);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    // The state can be read here because the test runs as root, which passes the permission check;
    // uid 1000 would be judged by the owner bits of 0060, which are empty, even with its own group
    // on the queue.
    QueueState P = QueueStateOf(Key.c_str());
    EXPECT_EQ(P.Mode, 060u);
    EXPECT_EQ(P.Uid, 1000u);
    EXPECT_EQ(P.Gid, 1000u);
}

// ---- the room --------------------------------------------------------------

TEST_F(Setup, RecordsSetTheRoomOfANewQueueAndOfOneInPlace)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // 20 records of 512 bytes, below msgmnb: the kernel's default room
    // would hold 32.
    RunResult R = testutil::RunSetup({"-g", Group, "-r", "20"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    // On a fresh device the directory and key file lines come first, so the comparison starts at
    // the queue's line.
    EXPECT_EQ(R.Out.substr(R.Out.find("queue ")),
              "queue " + KeyHex(KeyFile) + ": made, mode 0660, owner " + Me() + ", group 4242, room 10240 bytes\n");
    const int Id = QueueStateOf(KeyFile).Id;
    EXPECT_EQ(QueueStateOf(KeyFile).Room, 10240u);
    // Twenty records fill 20 * 512 = 10240 bytes exactly, and one more would need 10752. The
    // results are ignored because the last send is meant to fail; the count below decides.
    for (int I = 0; I < 21; ++I)
        (void)testutil::RawSend(Id, 1, testutil::WireText("AT+" + std::to_string(I)));
    EXPECT_EQ(QueueStateOf(KeyFile).Records, 20u) << "the 21st does not fit";
    // Set in place, records kept; the room alone changes.
    R = testutil::RunSetup({"-g", Group, "--records=30"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    // 30 * 512 = 15360. Mode, owner and group already match, so the line names the room alone.
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": room 10240 -> 15360 bytes\n");
    EXPECT_EQ(QueueStateOf(KeyFile).Id, Id);
    EXPECT_EQ(QueueStateOf(KeyFile).Records, 20u);
    EXPECT_EQ(QueueStateOf(KeyFile).Room, 15360u);
    // Without -r the room stays as it is.
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"-g", Group}));
    EXPECT_EQ(QueueStateOf(KeyFile).Room, 15360u);
}

TEST_F(Setup, RootsRecordsMayExceedMsgmnb)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (std::string Why = ResourceCapUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // 100 records of 512 bytes: 51200 bytes, past the kernel's 16384.
    testutil::SavedFile Mnb("/proc/sys/kernel/msgmnb");
    // The limit is set explicitly so that the case does not depend on the machine: where msgmnb
    // was already 51200 or more, nothing would be exceeded.
    ASSERT_EQ(testutil::WriteFile(Mnb.Path, "16384"), "");
    RunResult R = testutil::RunSetup({"-g", Group, "-r", "100"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(QueueStateOf(KeyFile).Room, 51200u);
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check", "-r", "100"}));
}

// ---- who may post afterwards --------------------------------------------

struct AccessCase {
    const char *Name;
    // An ASSERT inside one of these functions returns from that function only, so the test has to
    // look for a failure itself after calling it.
    std::function<void()> Make; // the queue as the case has it
    // What is expected of uid 1000 in group 4242, and of uid 1001 outside it.
    bool MemberPosts, OtherPosts;
};

void PrintTo(const AccessCase &C, std::ostream *Os)
{
    *Os << C.Name << " {a member " << (C.MemberPosts ? "posts" : "is dropped") << ", another user "
        << (C.OtherPosts ? "posts" : "is dropped") << "}";
}

const AccessCase AccessCases[] = {
    {"no setup: gsm_MSQ made the queue open to everyone",
     [] { ASSERT_GE(Msq_Open(KeyFile), 0); }, true, true},
    {"gsm_MSQ_setup: mode 0660 for the group",
     [] { ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0); }, true, false},
    {"made by hand 0620: the group may write but not read, so members are shut out too",
     [] {
         // The key is derived from the key file, so the file has to exist before the queue can be
         // made by hand.
         ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
         int Id = msgget(testutil::QueueKey(KeyFile), IPC_CREAT | IPC_EXCL | 0620);
         ASSERT_GE(Id, 0) << strerror(errno);
         struct msqid_ds Ds {};
         // IPC_SET writes owner, group, mode and room together. Reading the current values first
         // keeps the other three as they are while the group changes; a zeroed structure would set
         // mode 0 and room 0.
         ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
         Ds.msg_perm.gid = 4242;
         ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
     },
     false, false},
};

class Access : public Setup, public ::testing::WithParamInterface<AccessCase> {};

// Both senders run without root, whose privilege would pass over the mode bits. As a dropped
// record leaves no trace in the exit status or output, the queue's content is the only evidence of
// who got through.
TEST_P(Access, MemberAndOtherPostAsTheModeSays)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run gsm_MSQ as other users";
    const AccessCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    MakeKeyDir();
    C.Make();
    ASSERT_FALSE(HasFailure()) << "setup";
    const std::vector<std::string> Member = testutil::SetprivAs(1000, Group);
    const std::vector<std::string> Other = testutil::SetprivAs(1001);
    // Dropped or not, every run is silent and exits 0, as always.
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"from a member"}, Member));
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"from another user"}, Other));
    // Built in the order of the two sends, since the queue keeps that order; for the 0620 row it
    // stays empty.
    std::vector<std::string> Want;
    if (C.MemberPosts)
        Want.emplace_back("from a member");
    if (C.OtherPosts)
        Want.emplace_back("from another user");
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueueStateOf(KeyFile).Id)), Want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Access, ::testing::ValuesIn(AccessCases), testutil::RowName<AccessCase>);

} // namespace
} // namespace setuptest
