// SPDX-License-Identifier: MIT
// The real gsm_MSQ_setup, run as root in the private namespace with numeric
// ids only (the host's user and group files are never read or written):
// a fresh device, who may post afterwards, an open queue tightened with its
// records kept, a queue another user made replaced, the modes it refuses,
// the directories it refuses to work below, --check, and its usage words.
// Queue permissions are read back with raw msgctl, records with raw msgrcv.
// Other users are made with setpriv (the tool) or setresuid (a forked
// attacker); races are met at one exact call through the race_point shim.
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "racer.h"
#include "tool_fixture.h"

namespace {

using testutil::KeyDir;
using testutil::KeyFile;
using testutil::RunResult;

constexpr char Group[] = "4242"; // a group nobody on the host need have
constexpr char RefusedTail[] = " write but not read: gsm_MSQ asks for both, so those senders would be shut out\n"
                               "Try 'gsm_MSQ_setup --help'.\n";
constexpr char OpenTail[] = "the first gsm_MSQ will make it open to everyone (mode 0666)\n";
constexpr char DirTail[] = ": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n";
constexpr char Unsticky[] = " without the sticky bit";
constexpr char RefusalTail[] = ": another user could swap what lies below it, so nothing is made or changed there\n";
const std::vector<std::string> User1000 = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};

struct Perm {
    int Id = -1;
    unsigned Mode = 0, Uid = 0, Gid = 0;
};

// The queue behind Path as the kernel holds it.
Perm QueuePerm(const char *Path = KeyFile)
{
    Perm P;
    struct msqid_ds Ds {};
    P.Id = testutil::ExistingQueue(Path);
    if (P.Id < 0 || msgctl(P.Id, IPC_STAT, &Ds) != 0)
        return P;
    P.Mode = Ds.msg_perm.mode & 0777;
    P.Uid = Ds.msg_perm.uid;
    P.Gid = Ds.msg_perm.gid;
    return P;
}

std::string KeyHex(const char *Path = KeyFile)
{
    char S[16];
    snprintf(S, sizeof S, "0x%08x", static_cast<unsigned>(ftok(Path, MSQ_PROJECT_ID)));
    return S;
}

std::string Me()
{
    return std::to_string(geteuid());
}

// Fn's result, run in a child process that is user Uid: what that user may
// do, not what root may.
int AsUser(uid_t Uid, const std::function<int()> &Fn)
{
    pid_t Pid = fork();
    if (Pid == 0)
        _exit(testutil::DropTo(Uid) ? Fn() : 126);
    int St = 0;
    return Pid > 0 && waitpid(Pid, &St, 0) == Pid && WIFEXITED(St) ? WEXITSTATUS(St) : -1;
}

// Why a case that forks a child of the test which changes its ids cannot
// run here, or "": under qemu-user such a child never returns. The guest
// stage runs these cases on the arm64 kernel, where they must run.
std::string ForkedUserUnavailable()
{
    if (!testutil::RealRoot())
        return "needs root of the whole machine to act as another user";
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    if (Emulator != nullptr && *Emulator != '\0')
        return "under qemu-user a forked child of the test that changes its ids hangs; the arm64 guest runs this case";
    return "";
}

// What uid 1000 gets from IPC_SET (back to mode 0666) or IPC_RMID on queue
// Id: 0, or the errno.
int MsgctlAs1000(int Id, int Cmd)
{
    struct msqid_ds Ds {};
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -1;
    Ds.msg_perm.mode = 0666;
    return AsUser(1000, [Id, Cmd, &Ds] { return msgctl(Id, Cmd, &Ds) == 0 ? 0 : errno; });
}

unsigned CreatorOf(int Id)
{
    struct msqid_ds Ds {};
    return msgctl(Id, IPC_STAT, &Ds) == 0 ? Ds.msg_perm.cuid : ~0u;
}

using testutil::RaceShimUnavailable;
using testutil::Racer;

// Group 4242 and user 1000 exist only for root of the whole machine: the
// user namespace scripts/ns-run makes for any other caller maps that caller
// alone, and the kernel refuses ids it cannot map.
std::string OtherIdsUnavailable()
{
    return testutil::RealRoot() ? ""
                                : "needs root of the whole machine: this user namespace maps only "
                                  "the caller, not group 4242 or user 1000";
}

class Setup : public testutil::ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        testutil::SetupPath();
    }
    // The queue as gsm_MSQ makes it on a device that ran no setup.
    static void MakeOpenQueue() { ASSERT_GE(Msq_Open(KeyFile), 0); }
};

TEST_F(Setup, FreshDeviceGetsDirectoryKeyFileAndLockedQueue)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    ASSERT_FALSE(Exists(KeyDir));
    // A narrow umask must not narrow what is made: senders pass through
    // the directory whoever they are.
    mode_t Old = umask(077);
    RunResult R = testutil::RunSetup({"-g", Group});
    umask(Old);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "directory /var/kiv: made, mode 0755\n"
                     "key file /var/kiv/GSM_CMD.MSQ: made, mode 0600\n"
                     "queue " + KeyHex() + ": made, mode 0660, owner " + Me() + ", group 4242\n");
    struct stat D {}, K {};
    ASSERT_EQ(stat(KeyDir, &D), 0);
    EXPECT_TRUE(S_ISDIR(D.st_mode));
    EXPECT_EQ(D.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(KeyFile, &K), 0);
    EXPECT_TRUE(S_ISREG(K.st_mode));
    EXPECT_EQ(K.st_mode & 07777, 0600u);
    EXPECT_EQ(K.st_size, 0);
    Perm P = QueuePerm();
    EXPECT_EQ(P.Mode, 0660u);
    EXPECT_EQ(P.Uid, geteuid());
    EXPECT_EQ(P.Gid, 4242u);
    EXPECT_EQ(testutil::QueueCount(), 1);
}

TEST_F(Setup, SecondRunChangesNothing)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"-g", Group}, {"--group=4242", "--owner=1000", "--mode=0640"}}) {
        SCOPED_TRACE(Args[0]);
        SetUp();
        ASSERT_EQ(testutil::RunSetup(Args).Status, 0);
        Perm First = QueuePerm();
        EXPECT_SILENT_SUCCESS(testutil::RunSetup(Args));
        Perm Second = QueuePerm();
        EXPECT_EQ(Second.Id, First.Id);
        EXPECT_EQ(Second.Mode, First.Mode);
        EXPECT_EQ(Second.Uid, First.Uid);
        EXPECT_EQ(Second.Gid, First.Gid);
    }
}

TEST_F(Setup, OpenQueueIsTightenedInPlaceWithItsRecords)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    for (const char *Text : {"AT+CSQ", "AT+COPS?"})
        EXPECT_SILENT_SUCCESS(testutil::RunTool({Text}));
    Perm Before = QueuePerm();
    ASSERT_EQ(Before.Mode, 0666u);
    RunResult R = testutil::RunSetup({"-g", Group, "-u", "1000"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "queue " + KeyHex() + ": mode 0666 -> 0660, owner " + Me() +
                         " -> 1000, group " + std::to_string(Before.Gid) + " -> 4242\n");
    Perm After = QueuePerm();
    EXPECT_EQ(After.Id, Before.Id) << "the same queue, not a new one";
    EXPECT_EQ(After.Mode, 0660u);
    EXPECT_EQ(After.Uid, 1000u);
    EXPECT_EQ(After.Gid, 4242u);
    std::vector<testutil::RawRecord> Got = testutil::RawDrain(After.Id);
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0].Bytes, testutil::WireText("AT+CSQ"));
    EXPECT_EQ(Got[1].Bytes, testutil::WireText("AT+COPS?"));
}

// ---- a queue another user made ------------------------------------------

// Root made the key file at boot, the queue is gone (a reboot), and uid
// 1000's gsm_MSQ posted Texts: the kernel records uid 1000 as the queue's
// creator, who may change and remove it whatever its owner and mode say.
void QueueMadeBy1000(const std::vector<std::string> &Texts)
{
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    ASSERT_EQ(chmod(KeyFile, 0600), 0);
    for (const std::string &T : Texts)
        EXPECT_SILENT_SUCCESS(testutil::RunTool({T}, User1000));
    ASSERT_EQ(CreatorOf(QueuePerm().Id), 1000u);
}

std::string MadeAnew(unsigned Records)
{
    return "queue " + KeyHex() + ": made anew, mode 0660, owner " + Me() +
           ", group 4242: uid 1000 made the old one and could have undone any lock; " + std::to_string(Records) +
           " records moved\n";
}

TEST_F(Setup, QueueAnotherUserMadeIsMadeAnewWithItsRecords)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({"AT+CSQ", "AT+COPS?"});
    int OldId = QueuePerm().Id;
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, MadeAnew(2));
    Perm P = QueuePerm();
    EXPECT_NE(P.Id, OldId);
    EXPECT_EQ(CreatorOf(P.Id), geteuid());
    EXPECT_EQ(P.Mode, 0660u);
    EXPECT_EQ(P.Gid, 4242u);
    EXPECT_EQ(testutil::QueueCount(), 1) << "the old queue, and any used for the move, are gone";
    // Neither owner nor member, uid 1000 can no longer undo the lock.
    EXPECT_EQ(MsgctlAs1000(P.Id, IPC_SET), EPERM);
    EXPECT_EQ(MsgctlAs1000(P.Id, IPC_RMID), EPERM);
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"-g", Group}));
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), (std::vector<std::string>{"AT+CSQ", "AT+COPS?"}));
}

TEST_F(Setup, SenderBetweenRemovalAndMakingEndsInTheNewQueue)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({"AT+CSQ"});
    // The first msgget with IPC_EXCL finds the old queue; the second makes
    // the new one, out of sight: uid 1000's gsm_MSQ posts meanwhile into
    // the old queue, still in place, and its record moves with the rest.
    Racer Race([](const std::string &, int &) {
        (void)testutil::RunTool({"AT+RACE"}, User1000);
        return Racer::Acted;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("excl#2"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("excl#2"), 1) << "the point was met once";
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, MadeAnew(2));
    Perm P = QueuePerm();
    EXPECT_EQ(CreatorOf(P.Id), geteuid());
    EXPECT_EQ(P.Mode, 0660u);
    EXPECT_EQ(testutil::QueueCount(), 1);
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), (std::vector<std::string>{"AT+CSQ", "AT+RACE"}));
}

// What uid 1000 does, as often as it is let, to keep the key's queue its
// own: makes it open to everyone wherever the key file names none, and
// removes one setup has shut (mode 0) to make it again.
void KeepMakingTheKeysQueue()
{
    key_t Key = ftok(KeyFile, MSQ_PROJECT_ID);
    if (Key == -1)
        return;
    int Id = msgget(Key, 0);
    struct msqid_ds Ds {};
    if (Id >= 0 && msgctl(Id, IPC_STAT, &Ds) == 0 && (Ds.msg_perm.mode & 0777) == 0)
        (void)msgctl(Id, IPC_RMID, nullptr);
    (void)msgget(Key, IPC_CREAT | 0666);
}

// Every msgget with IPC_EXCL up to the N-th: "excl#1,excl#2,...".
std::string EveryExcl(int N)
{
    std::string Points;
    for (int I = 1; I <= N; ++I)
        Points += (I == 1 ? "excl#" : ",excl#") + std::to_string(I);
    return Points;
}

TEST_F(Setup, UserWhoKeepsMakingTheKeysQueueCannotWin)
{
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const struct {
        const char *Name;
        std::vector<std::string> Texts; // none: a fresh device, no key file
    } Cases[] = {{"fresh device", {}}, {"uid 1000 made the queue", {"AT+CSQ"}}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        SetUp();
        MakeKeyDir();
        if (!C.Texts.empty())
            QueueMadeBy1000(C.Texts);
        ASSERT_FALSE(HasFailure());
        // Before each msgget with IPC_EXCL that setup makes, uid 1000 makes
        // the key's queue again.
        Racer Race(
            [](const std::string &, int &) {
                KeepMakingTheKeysQueue();
                return Racer::Acted;
            },
            Racer::Options().As(1000));
        const int Points = 120;
        RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix(EveryExcl(Points)));
        EXPECT_EQ(Race.Finish(), Racer::Acted);
        EXPECT_EQ(Race.Met("excl#1"), 1) << "uid 1000 made the key's queue before setup's first try";
        EXPECT_LT(Race.Met(), Points) << "setup got through in fewer tries than the points given";
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(R.Err, "");
        Perm P = QueuePerm();
        EXPECT_EQ(CreatorOf(P.Id), geteuid());
        EXPECT_EQ(P.Mode, 0660u);
        EXPECT_EQ(P.Gid, 4242u);
        EXPECT_EQ(testutil::QueueCount(), 1) << "no queue of uid 1000's is left anywhere";
        EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), C.Texts);
    }
}

TEST_F(Setup, NothingIsAcceptedIntoTheQueueBeingEmptied)
{
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({"AT+CSQ"});
    const int OldId = QueuePerm().Id;
    const std::string Sent = std::string(ScratchDir()) + "/sent";
    // Just before the old queue goes, once its records were taken: root's
    // gsm_MSQ posts through the key file, and a sender that still holds
    // the old queue's id, root's privilege and all, posts there.
    Racer Race([OldId, &Sent](const std::string &, int &) {
        (void)testutil::RunTool({"AT+LATE"});
        return testutil::WriteFile(Sent, testutil::RawSend(OldId, 1, testutil::WireText("AT+LOST")) == 0
                                             ? "accepted"
                                             : "refused")
                       .empty()
                   ? Racer::Acted
                   : Racer::ActFailed;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("rmid#1"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("rmid#1"), 1) << "the point was met once";
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(testutil::ReadFile(Sent), "refused") << "nothing is accepted into a queue about to go";
    Perm P = QueuePerm();
    EXPECT_EQ(testutil::QueueCount(), 1);
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), (std::vector<std::string>{"AT+CSQ", "AT+LATE"}));
}

TEST_F(Setup, RecordsOfAnySizeMove)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // Root raised the limits, and a record past 64 KiB waits.
    testutil::SavedFile Max("/proc/sys/kernel/msgmax");
    testutil::SavedFile Mnb("/proc/sys/kernel/msgmnb");
    ASSERT_EQ(testutil::WriteFile(Max.Path, "200000"), "");
    ASSERT_EQ(testutil::WriteFile(Mnb.Path, "400000"), "");
    MakeKeyDir();
    QueueMadeBy1000({"AT+CSQ"});
    int Id = QueuePerm().Id;
    const std::string Big(100000, 'x');
    ASSERT_EQ(testutil::RawSend(Id, 7, Big), 0) << strerror(errno);
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, MadeAnew(2));
    EXPECT_EQ(testutil::QueueCount(), 1);
    std::vector<testutil::RawRecord> Got = testutil::RawDrain(QueuePerm().Id);
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0].Bytes, testutil::WireText("AT+CSQ"));
    EXPECT_EQ(Got[1].Type, 7);
    EXPECT_TRUE(Got[1].Bytes == Big) << "the large record intact";
}

// The key of the new key file a run keeps hidden in the work directory.
key_t HiddenKey()
{
    return ftok("/var/kiv/.GSM_CMD.MSQ.setup/new", MSQ_PROJECT_ID);
}

TEST_F(Setup, RunKilledAtAnyStepIsFinishedByTheNextWithEveryRecordOnce)
{
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const struct {
        const char *Point;
        bool NoCopy;        // as on a kernel without MSG_COPY
        bool Resumed;       // the next run goes on with the move
        unsigned Recovered; // records the next run moves
    } Cases[] = {
        {"excl#2@9", false, false, 0},    // the new key file made, not its queue: starts over
        {"copy:0#1@9", false, true, 3},   // stopped and counted, nothing moved
        {"copied:0#2@9", false, true, 2}, // the second record copied, not sent
        {"sent#1@9", false, true, 2},     // the first sent, still in the old queue too
        {"sent#2@9", false, true, 1},     // the second sent, still in the old queue too
        {"taken#2@9", false, true, 1},    // two moved, the third not yet copied
        {"sent#3@9", false, true, 0},     // the last sent, still in the old queue too
        {"rename#1@9", false, true, 0},   // every record moved, the key file not in place
        {"rmid#1@9", false, true, 0},     // in place, the old queue not yet removed
        {"rmid#1@15", false, false, 0},   // asked to stop there: the run goes through first
        // Where records are taken before they are sent:
        {"sent#1@9", true, true, 2},      // the first taken and sent
        {"sent#3@9", true, true, 0},      // the last taken and sent
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.Point) + (C.NoCopy ? " without MSG_COPY" : ""));
        SetUp();
        MakeKeyDir();
        const int Parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        QueueMadeBy1000({"AT+1", "AT+2", "AT+3"});
        // A set-up that failed ends the test; a row that failed, only itself.
        ASSERT_EQ(::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(), Parts);
        const std::string Old = KeyHex();
        const bool Killed = std::string(C.Point).find("@9") != std::string::npos;
        Racer Race([](const std::string &, int &) { return Racer::Acted; });
        std::vector<std::string> Prefix = Race.Prefix(C.Point);
        const char *NoCopy = getenv("CMDMSQ_NO_MSG_COPY");
        if (C.NoCopy) {
            // Both shims: the copy refused first, every other call on to the race shim.
            ASSERT_TRUE(NoCopy != nullptr && *NoCopy != '\0') << "CMDMSQ_NO_MSG_COPY names no shim";
            const std::string::size_type At = Prefix[1].find("LD_PRELOAD=") + 11;
            Prefix[1].insert(At, std::string(NoCopy) + ":");
        }
        RunResult R = testutil::RunSetup({"-g", Group}, Prefix);
        EXPECT_EQ(Race.Finish(), Racer::Acted);
        EXPECT_EQ(Race.Met(C.Point), 1) << "the point was met once";
        EXPECT_EQ(R.Status, -1) << "the signal ended the run";
        if (Killed) {
            R = testutil::RunSetup({"--check"});
            EXPECT_EQ(R.Status, 1);
            EXPECT_NE(R.Out.find("work directory /var/kiv/.GSM_CMD.MSQ.setup: a gsm_MSQ_setup run is at work, or "
                                 "stopped before it was through; the next run finishes its work\n"),
                      std::string::npos)
                << R.Out;
        }
        R = testutil::RunSetup({"-g", Group});
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(R.Err, "");
        if (C.Resumed)
            EXPECT_EQ(R.Out, "queue " + KeyHex() + ": " + std::to_string(C.Recovered) + " record" +
                                 (C.Recovered == 1 ? "" : "s") + " moved from the queue " + Old +
                                 ", which an earlier run was emptying when it stopped\n");
        else if (Killed)
            EXPECT_EQ(R.Out, MadeAnew(3));
        else
            EXPECT_EQ(R.Out, "");
        EXPECT_EQ(testutil::QueueCount(), 1) << "no queue is left behind";
        EXPECT_FALSE(Exists("/var/kiv/.GSM_CMD.MSQ.setup"));
        EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
        Perm P = QueuePerm();
        EXPECT_EQ(CreatorOf(P.Id), geteuid());
        EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), (std::vector<std::string>{"AT+1", "AT+2", "AT+3"}))
            << "every record once, in order";
    }
}

TEST_F(Setup, RunKilledBetweenTakingAndSendingWithoutMsgCopySaysTheRecordIsLost)
{
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const char *NoCopy = getenv("CMDMSQ_NO_MSG_COPY");
    ASSERT_TRUE(NoCopy != nullptr && *NoCopy != '\0') << "CMDMSQ_NO_MSG_COPY names no shim";
    MakeKeyDir();
    QueueMadeBy1000({"AT+1", "AT+2", "AT+3"});
    const std::string Old = KeyHex();
    // Where the kernel cannot copy a record out, the second is taken and
    // the run killed before it is sent: that record is gone, and said.
    Racer Race([](const std::string &, int &) { return Racer::Acted; });
    std::vector<std::string> Prefix = Race.Prefix("send#2@9");
    Prefix[1].insert(Prefix[1].find("LD_PRELOAD=") + 11, std::string(NoCopy) + ":");
    RunResult R = testutil::RunSetup({"-g", Group}, Prefix);
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("send#2@9"), 1) << "the point was met once";
    EXPECT_EQ(R.Status, -1) << "the signal ended the run";
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "an earlier run was stopped between taking a record from the queue " + Old +
                         " and sending it on: that record is lost (this kernel cannot copy records out)\n"
                         "queue " + KeyHex() + ": 1 record moved from the queue " + Old +
                         ", which an earlier run was emptying when it stopped\n");
    EXPECT_EQ(testutil::QueueCount(), 1);
    EXPECT_FALSE(Exists("/var/kiv/.GSM_CMD.MSQ.setup"));
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), (std::vector<std::string>{"AT+1", "AT+3"}));
}

TEST_F(Setup, NewQueueRemovedDuringTheMoveTakesOnlyWhatItHeld)
{
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({"AT+1", "AT+2", "AT+3"});
    // Once the second record is copied, root removes the new queue, still
    // hidden: its send fails, and the record stays in the old queue.
    Racer Race([](const std::string &, int &) {
        return msgctl(msgget(HiddenKey(), 0), IPC_RMID, nullptr) == 0 ? Racer::Acted : Racer::ActFailed;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("copied:0#2"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("copied:0#2"), 1) << "the point was met once";
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_NE(R.Err.find(": the queue was removed meanwhile\n"
                         "gsm_MSQ_setup: the records not yet moved wait in the old queue, its writers stopped; the "
                         "next run moves them\n"),
              std::string::npos)
        << R.Err;
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "an earlier run's new queue was removed while it moved records into it: those went with it, "
                     "and the rest move again\n" + MadeAnew(2));
    EXPECT_EQ(testutil::QueueCount(), 1);
    EXPECT_FALSE(Exists("/var/kiv/.GSM_CMD.MSQ.setup"));
    // The first went with the queue root removed; the rest keep their order.
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), (std::vector<std::string>{"AT+2", "AT+3"}));
}

TEST_F(Setup, FailedRunLeavesNothingOfItsOwn)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // Uid 1001 may write the key file's directory, but the queue is uid
    // 1000's: it may not stop that queue's writers.
    MakeKeyDir();
    ASSERT_EQ(chown(KeyDir, 1001, 1001), 0);
    QueueMadeBy1000({"AT+CSQ"});
    for (int Run = 0; Run < 2; ++Run) {
        RunResult R = testutil::RunSetup({"-g", "1001"}, {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"});
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex() +
                             ": made by uid 1000 and owned by uid 1000: only they or root may stop its writers, "
                             "so it is left as it was\n");
        EXPECT_EQ(testutil::QueueCount(), 1) << "no queue of the run's own is left";
        EXPECT_FALSE(Exists("/var/kiv/.GSM_CMD.MSQ.setup"));
    }
    Perm P = QueuePerm();
    EXPECT_EQ(P.Mode, 0666u) << "left as it was";
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), std::vector<std::string>{"AT+CSQ"});
}

TEST_F(Setup, TwoRunsAtOnceEndWithEveryRecord)
{
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({"AT+1", "AT+2"});
    const std::string Scratch = ScratchDir();
    // While the first run holds its first record, a second run starts and
    // is let go on once it reaches its lock, or once it is through.
    static pid_t Second = -1;
    Racer Race(
        [&Scratch](const std::string &, int &) {
            int Tell[2];
            if (pipe(Tell) != 0)
                return Racer::ActFailed;
            int Out = open((Scratch + "/second.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int Err = open((Scratch + "/second.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int Nothing = open("/dev/null", O_RDONLY);
            Second = testutil::StartSetupInto(
                Out, Err, {"-g", Group},
                testutil::Preloaded("CMDMSQ_RACE_LIB", testutil::RaceEnv("flock#1", Tell[1], Nothing)));
            close(Tell[1]);
            std::string Line;
            char Ch;
            while (read(Tell[0], &Ch, 1) == 1 && Ch != '\n')
                Line += Ch;
            (void)testutil::WriteFile(Scratch + "/second.point", Line);
            close(Tell[0]);
            close(Out);
            close(Err);
            close(Nothing);
            return Racer::Acted;
        },
        Racer::Options().Then([&Scratch] {
            (void)testutil::WriteFile(Scratch + "/second.status", std::to_string(testutil::WaitStatus(Second)));
        }));
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("taken#1"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("taken#1"), 1) << "the first run was held once";
    EXPECT_EQ(testutil::ReadFile(Scratch + "/second.point"), "flock#1") << "the second run reached the lock meanwhile";
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, MadeAnew(2));
    EXPECT_EQ(testutil::ReadFile(Scratch + "/second.status"), "0") << testutil::ReadFile(Scratch + "/second.err");
    EXPECT_EQ(testutil::ReadFile(Scratch + "/second.out"), "") << "the second found the work done";
    EXPECT_EQ(testutil::QueueCount(), 1);
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), (std::vector<std::string>{"AT+1", "AT+2"}));
}

TEST_F(Setup, CheckReportsAQueueAnotherUserMadeOrOwns)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Made = ": made by uid 1000, who may change or remove it whatever its owner and mode say: "
                             "gsm_MSQ_setup makes it anew\n";
    const std::string Owned = ": owned by uid 1000, who may open it to everyone whatever its mode says\n";
    const struct {
        const char *Name;
        unsigned Owner, Mode;
        std::vector<std::string> Args;
        bool MadeSaid, OwnedSaid;
    } Cases[] = {
        {"owner, group and mode as setup gives them: only the creator is wrong", 0, 0660, {}, true, false},
        {"mode 0600, made and owned by uid 1000", 1000, 0600, {}, true, true},
        {"owned by uid 1000, the owner asked", 1000, 0600, {"-u", "1000"}, true, false},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        SetUp();
        MakeKeyDir();
        QueueMadeBy1000({"AT+CSQ"});
        int Id = QueuePerm().Id;
        struct msqid_ds Ds {};
        ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
        Ds.msg_perm.uid = C.Owner;
        Ds.msg_perm.gid = 4242;
        Ds.msg_perm.mode = C.Mode;
        ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0);
        std::vector<std::string> Args = {"--check"};
        Args.insert(Args.end(), C.Args.begin(), C.Args.end());
        RunResult R = testutil::RunSetup(Args);
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, "");
        EXPECT_EQ(R.Out, (C.MadeSaid ? "queue " + KeyHex() + Made : "") + (C.OwnedSaid ? "queue " + KeyHex() + Owned : ""));
        EXPECT_EQ(MsgctlAs1000(Id, IPC_SET), 0) << "which is why: its creator still may";
    }
}

TEST_F(Setup, CheckWithoutPrivilegeOnTheSoundLayout)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as other users";
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    // A member sees everything and finds nothing; another user may not read
    // the queue's state and is told so, without calling root's files faults.
    EXPECT_SILENT_SUCCESS(
        testutil::RunSetup({"--check"}, {"setpriv", "--reuid=1000", "--regid=1000", "--groups=4242"}));
    RunResult R = testutil::RunSetup({"--check"}, {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "queue " + KeyHex() + ": the caller may not read its state, so who may post there is not checked\n");
}

// ---- who may post afterwards --------------------------------------------

struct AccessCase {
    const char *Name;
    std::function<void()> Make; // the queue as the case has it
    bool MemberPosts, OtherPosts;
};

const AccessCase AccessCases[] = {
    {"no setup: gsm_MSQ made the queue open to everyone",
     [] { ASSERT_GE(Msq_Open(KeyFile), 0); }, true, true},
    {"gsm_MSQ_setup: mode 0660 for the group",
     [] { ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0); }, true, false},
    {"made by hand 0620: the group may write but not read, so members are shut out too",
     [] {
         ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
         int Id = msgget(ftok(KeyFile, MSQ_PROJECT_ID), IPC_CREAT | IPC_EXCL | 0620);
         ASSERT_GE(Id, 0) << strerror(errno);
         struct msqid_ds Ds {};
         ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
         Ds.msg_perm.gid = 4242;
         ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
     },
     false, false},
    {"key directory 0700 before gsm_MSQ_setup: it gives members the way to the key file",
     [] {
         ASSERT_EQ(chmod(KeyDir, 0700), 0);
         RunResult R = testutil::RunSetup({"-g", Group});
         ASSERT_EQ(R.Status, 0) << R.Err;
         EXPECT_EQ(R.Out.rfind("directory /var/kiv: mode 0700 -> 0701, so the queue's writers reach the key file\n", 0),
                   0u)
             << R.Out;
     },
     true, false},
};

class Access : public Setup, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Access, MemberAndOtherPostAsTheModeSays)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run gsm_MSQ as other users";
    const AccessCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    MakeKeyDir();
    C.Make();
    ASSERT_FALSE(HasFailure()) << "setup";
    const std::vector<std::string> Member = {"setpriv", "--reuid=1000", "--regid=1000", "--groups=4242"};
    const std::vector<std::string> Other = {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"};
    // Dropped or not, every run is silent and exits 0, as always.
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"from a member"}, Member));
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"from another user"}, Other));
    std::vector<std::string> Want;
    if (C.MemberPosts)
        Want.emplace_back("from a member");
    if (C.OtherPosts)
        Want.emplace_back("from another user");
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), Want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Access, ::testing::ValuesIn(AccessCases),
                         [](const ::testing::TestParamInfo<AccessCase> &I) {
                             return testutil::CaseName(I.param.Name);
                         });

// ---- ACLs and group membership -------------------------------------------

// Sets Path's access ACL as the kernel stores it (no ACL tools needed):
// entries of tag, permission bits and id.
int SetAcl(const char *Path, const std::vector<std::array<unsigned, 3>> &Entries)
{
    std::string Blob;
    auto Put = [&Blob](unsigned V, int Bytes) {
        for (int I = 0; I < Bytes; ++I)
            Blob += static_cast<char>((V >> (8 * I)) & 0xff);
    };
    Put(2, 4);
    for (const auto &E : Entries) {
        Put(E[0], 2);
        Put(E[1], 2);
        Put(E[2], 4);
    }
    return setxattr(Path, "system.posix_acl_access", Blob.data(), Blob.size(), 0);
}

constexpr unsigned AclUserObj = 1, AclUser = 2, AclGroupObj = 4, AclMask = 0x10, AclOther = 0x20;

// The user database this case's namespace sees: uid 1000, primary group
// 1000, a member of group 4242. Bind mounts in the test's own mount
// namespace: the host's files are neither read nor written.
class Database {
public:
    Database()
    {
        const std::string Dir = ScratchDir();
        Ok = testutil::WriteFile(Dir + "/passwd", "root:x:0:0::/:/bin/sh\nm:x:1000:1000::/:/bin/false\n") == "" &&
             testutil::WriteFile(Dir + "/group", "root:x:0:\nm:x:1000:\nq:x:4242:m\n") == "" &&
             mount((Dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
             mount((Dir + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    }
    ~Database()
    {
        (void)umount("/etc/passwd");
        (void)umount("/etc/group");
    }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    bool Ok = false;
};

TEST_F(Setup, AclsAndGroupsDecideWhoPasses)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine: the directories up to / must be root's";
    Database Db;
    ASSERT_TRUE(Db.Ok) << strerror(errno);
    const std::string Member = "a member of group 4242";
    // /var/kiv as each case leaves it, then what --check says and what
    // setup (root, the directory's owner) says or does.
    const struct {
        const char *Name;
        std::function<void()> Make;
        std::string Check, SetupErr, SetupOut;
        unsigned ModeAfter;
        bool MemberPosts;
    } Cases[] = {
        {"ACL entry denying a member search: the directory is root's, so it is mended",
         [] {
             ASSERT_EQ(SetAcl(KeyDir, {{AclUserObj, 7, 0}, {AclUser, 0, 1000}, {AclGroupObj, 5, 0},
                                       {AclMask, 5, 0}, {AclOther, 5, 0}}),
                       0)
                 << strerror(errno);
         },
         "directory /var/kiv: the ACL entry user:1000:--- keeps writers of the queue from passing through it to "
         "the key file, so their commands are dropped\n",
         "", "directory /var/kiv: the ACL entry user:1000:--- -> user:1000:--x, so the queue's writers reach the key "
             "file\n",
         0755, true},
        {"ACL entry letting a user write",
         [] {
             ASSERT_EQ(SetAcl(KeyDir, {{AclUserObj, 7, 0}, {AclUser, 7, 1000}, {AclGroupObj, 5, 0},
                                       {AclMask, 7, 0}, {AclOther, 5, 0}}),
                       0)
                 << strerror(errno);
         },
         "directory /var/kiv: its ACL lets uid 1000 write (mode 0775) without the sticky bit" + std::string(DirTail),
         "gsm_MSQ_setup: directory /var/kiv: its ACL lets uid 1000 write (mode 0775) without the sticky bit" +
             std::string(RefusalTail),
         "", 0775, true},
        {"group class without search, the member's primary group",
         [] {
             ASSERT_EQ(chown(KeyDir, 0, 1000), 0);
             ASSERT_EQ(chmod(KeyDir, 0705), 0);
         },
         "directory /var/kiv: mode 0705: the queue's writers may not pass through it to the key file, so their "
         "commands are dropped\n",
         "", "directory /var/kiv: mode 0705 -> 0715, so the queue's writers reach the key file\n", 0715, true},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        SetUp();
        MakeKeyDir();
        ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
        C.Make();
        RunResult R = testutil::RunSetup({"--check"});
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Out, C.Check);
        R = testutil::RunSetup({"-g", Group});
        EXPECT_EQ(R.Status, C.SetupErr.empty() ? 0 : 1);
        EXPECT_EQ(R.Err, C.SetupErr);
        EXPECT_EQ(R.Out, C.SetupOut);
        struct stat St {};
        ASSERT_EQ(stat(KeyDir, &St), 0);
        EXPECT_EQ(St.st_mode & 07777, C.ModeAfter);
        // What a member may do once setup is through.
        EXPECT_SILENT_SUCCESS(
            testutil::RunTool({"AT+M"}, {"setpriv", "--reuid=1000", "--regid=1000", "--groups=1000,4242"}));
        EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)),
                  C.MemberPosts ? std::vector<std::string>{"AT+M"} : std::vector<std::string>{})
            << Member;
    }
}

// ---- modes ---------------------------------------------------------------

TEST_F(Setup, RefusesModesWhoseWritersCannotRead)
{
    const struct {
        const char *Mode, *Who;
    } Refused[] = {
        {"0620", "the group"}, {"0602", "others"},    {"0622", "the group"},
        {"0200", "the owner"}, {"0642", "others"},    {"266", "the owner"},
    };
    for (const auto &C : Refused) {
        SCOPED_TRACE(C.Mode);
        RunResult R = testutil::RunSetup({"-m", C.Mode, "-g", Group});
        EXPECT_EQ(R.Status, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_setup: mode '") + C.Mode + "' lets " + C.Who + RefusedTail);
        EXPECT_FALSE(Exists(KeyDir)) << "nothing is made";
    }
    // An existing open queue keeps its mode and its records.
    MakeKeyDir();
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+CSQ"}));
    EXPECT_EQ(testutil::RunSetup({"-m", "0620"}).Status, 2);
    EXPECT_EQ(QueuePerm().Mode, 0666u);
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), std::vector<std::string>{"AT+CSQ"});
}

TEST_F(Setup, TakesModesWhoseWritersRead)
{
    // Leading zeros are octal's own.
    for (const char *Mode : {"0660", "0640", "600", "0400", "0", "0666", "00660", "0000640"}) {
        SCOPED_TRACE(Mode);
        SetUp();
        RunResult R = testutil::RunSetup({"--mode", Mode});
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(QueuePerm().Mode, std::stoul(Mode, nullptr, 8));
    }
}

// ---- --check -------------------------------------------------------------

TEST_F(Setup, CheckBeforeAndAfter)
{
    // In a user namespace the unmapped root owning / shows as another user,
    // which --check rightly reports.
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine: the directories up to / must be root's";
    // Without its directory gsm_MSQ makes nothing: it drops every command.
    RunResult R = testutil::RunSetup({"--check"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue for /var/kiv/GSM_CMD.MSQ: missing, and so is the directory /var/kiv: gsm_MSQ "
                     "makes neither and drops every command until the directory exists; then the first "
                     "gsm_MSQ makes the queue open to everyone (mode 0666)\n");
    EXPECT_EQ(R.Err, "");
    EXPECT_FALSE(Exists(KeyDir)) << "--check makes nothing";

    MakeKeyDir();
    R = testutil::RunSetup({"--check"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, std::string("queue for /var/kiv/GSM_CMD.MSQ: missing, and so is the key file: ") + OpenTail);

    MakeOpenQueue();
    int Id = QueuePerm().Id;
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0);
    R = testutil::RunSetup({"-c"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue " + KeyHex() + ": missing: " + OpenTail);
    EXPECT_EQ(testutil::QueueCount(), 0) << "--check makes nothing";

    MakeOpenQueue();
    R = testutil::RunSetup({"-c"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue " + KeyHex() + ": writable by others (mode 0666): any local process can post commands\n");
    EXPECT_EQ(QueuePerm().Mode, 0666u) << "--check changes nothing";

    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
}

// Each case changes a key file's surroundings under Base (made by setup,
// all locked down) and returns what --check must print.
struct CheckCase {
    const char *Name;
    std::function<std::string(const std::string &Base, const std::string &Key)> Change;
};

int Chown(const std::string &P, unsigned Uid, unsigned Gid)
{
    return lchown(P.c_str(), Uid, Gid);
}

const CheckCase CheckCases[] = {
    {"key directory writable by others",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0777), 0);
         return "directory " + B + "/kiv: writable by others (mode 0777)" + Unsticky + DirTail;
     }},
    {"key directory writable by others, sticky: no one may replace another's file",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 01777), 0);
         return std::string();
     }},
    {"key directory writable by its group",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(Chown(B + "/kiv", 0, 4242), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0775), 0);
         return "directory " + B + "/kiv: writable by group 4242 (mode 0775)" + Unsticky + DirTail;
     }},
    {"key directory owned by another user",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(Chown(B + "/kiv", 1000, 0), 0);
         return "directory " + B + "/kiv: owned by uid 1000 (mode 0755), who may change it whatever its mode says" +
                DirTail;
     }},
    {"key directory owned by another user, mode 0555: its owner may chmod it back",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(Chown(B + "/kiv", 1000, 0), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0555), 0);
         return "directory " + B + "/kiv: owned by uid 1000 (mode 0555), who may change it whatever its mode says" +
                DirTail;
     }},
    {"key directory a link through a directory every user may write",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(mkdir((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(chmod((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(rename((B + "/kiv").c_str(), (B + "/pub/kiv").c_str()), 0);
         EXPECT_EQ(symlink("pub/kiv", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B + "/kiv): writable by others (mode 0777)" +
                Unsticky + DirTail;
     }},
    {"key directory root's link into root's own directories: nothing to say",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(mkdir((B + "/real").c_str(), 0755), 0);
         EXPECT_EQ(rename((B + "/kiv").c_str(), (B + "/real/kiv").c_str()), 0);
         EXPECT_EQ(symlink((B + "/real/kiv").c_str(), (B + "/kiv").c_str()), 0);
         return std::string();
     }},
    {"key directory the queue's group may not pass",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0700), 0);
         return "directory " + B +
                "/kiv: mode 0700: the queue's writers may not pass through it to the key file, so their commands "
                "are dropped\n";
     }},
    {"a directory above it writable by others",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod(B.c_str(), 0777), 0);
         return "directory " + B + ": writable by others (mode 0777)" + Unsticky + DirTail;
     }},
    {"key file a symbolic link",
     [](const std::string &B, const std::string &K) {
         EXPECT_EQ(rename(K.c_str(), (B + "/elsewhere").c_str()), 0);
         EXPECT_EQ(symlink((B + "/elsewhere").c_str(), K.c_str()), 0);
         return "key file " + K + ": not a regular file (a symbolic link)\n";
     }},
    {"key file owned by another user in a directory only root may change: it stays in place",
     [](const std::string &, const std::string &K) {
         EXPECT_EQ(Chown(K, 1000, 0), 0);
         return std::string();
     }},
    {"key file owned by another user in a sticky directory: that user may replace it",
     [](const std::string &B, const std::string &K) {
         EXPECT_EQ(Chown(K, 1000, 0), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 01777), 0);
         return "directory " + B + "/kiv: sticky (mode 1777), but its entry KEY is owned by uid 1000, who may "
                                  "replace it" + DirTail;
     }},
    {"key directory reached through another user's link in a sticky directory",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(rename((B + "/kiv").c_str(), (B + "/real").c_str()), 0);
         EXPECT_EQ(mkdir((B + "/pub").c_str(), 01777), 0);
         EXPECT_EQ(chmod((B + "/pub").c_str(), 01777), 0);
         EXPECT_EQ(symlink("../real", (B + "/pub/l").c_str()), 0);
         EXPECT_EQ(Chown(B + "/pub/l", 1000, 1000), 0);
         EXPECT_EQ(symlink("pub/l", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B +
                "/kiv): sticky (mode 1777), but its link l is owned by uid 1000, who may replace it" + DirTail;
     }},
};

class Check : public Setup, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, ReportsWhatLetsOthersIn)
{
    // The walk goes up to "/": in a user namespace the host's root
    // directory belongs to an unmapped user and would be reported too.
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine: the directories up to / must be root's";
    const CheckCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    static int Count = 0;
    const std::string Base = std::string(ScratchDir()) + "/check" + std::to_string(++Count);
    const std::string Key = Base + "/kiv/KEY";
    ASSERT_EQ(mkdir(Base.c_str(), 0755), 0);
    RunResult R = testutil::RunSetup({"-g", Group, Key});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check", Key}));
    Perm Before = QueuePerm(Key.c_str());
    const std::string Want = C.Change(Base, Key);
    R = testutil::RunSetup({"--check", "--", Key});
    EXPECT_EQ(R.Status, Want.empty() ? 0 : 1);
    EXPECT_EQ(R.Out, Want);
    EXPECT_EQ(R.Err, "");
    Perm After = QueuePerm(Key.c_str());
    EXPECT_EQ(After.Id, Before.Id);
    EXPECT_EQ(After.Mode, 0660u) << "--check changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, ::testing::ValuesIn(CheckCases),
                         [](const ::testing::TestParamInfo<CheckCase> &I) {
                             return testutil::CaseName(I.param.Name);
                         });

TEST_F(Setup, CheckInAUserNamespaceThatMapsTheOverflowUid)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // A directory of uid 65534's: in a user namespace that maps ids 0 to
    // 65534, that is a user like any other, who may change it.
    const std::string Base = std::string(ScratchDir()) + "/mapped";
    const std::string Key = Base + "/kiv/KEY";
    const std::string Said = std::string(ScratchDir()) + "/said";
    ASSERT_EQ(mkdir(Base.c_str(), 0755), 0);
    ASSERT_EQ(chown(Base.c_str(), 65534, 65534), 0);
    int Go[2], Mapped[2];
    ASSERT_EQ(pipe(Go), 0);
    ASSERT_EQ(pipe(Mapped), 0);
    pid_t Pid = fork();
    if (Pid == 0) {
        char C;
        if (unshare(CLONE_NEWUSER) != 0 || write(Go[1], "u", 1) != 1 || read(Mapped[0], &C, 1) != 1)
            _exit(126);
        RunResult R = testutil::RunSetup({"--check", Key});
        _exit(testutil::WriteFile(Said, R.Out) == "" ? R.Status : 125);
    }
    char C;
    ASSERT_EQ(read(Go[0], &C, 1), 1);
    const std::string Proc = "/proc/" + std::to_string(Pid);
    EXPECT_EQ(testutil::WriteFile(Proc + "/uid_map", "0 0 65535\n"), "");
    EXPECT_EQ(testutil::WriteFile(Proc + "/gid_map", "0 0 65535\n"), "");
    ASSERT_EQ(write(Mapped[1], "m", 1), 1);
    EXPECT_EQ(testutil::WaitStatus(Pid), 1);
    EXPECT_EQ(testutil::ReadFile(Said).rfind("directory " + Base +
                                                 ": owned by uid 65534 (mode 0755), who may change it whatever its "
                                                 "mode says" + DirTail,
                                             0),
              0u)
        << testutil::ReadFile(Said);
}

// ---- errors and words ----------------------------------------------------

TEST_F(Setup, ErrorNamesThePathAndTheReason)
{
    // The parent of the key file's directory is missing: only that one
    // level is made. The name is shown escaped, as records are.
    RunResult R = testutil::RunSetup({"/var/no\x1b[2J/kiv/KEY"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/no\\x1b[2J: directory: No such file or directory\n");
    EXPECT_EQ(testutil::QueueCount(), 0);
}

// ---- where it refuses to work -----------------------------------------------

// Each case makes the key file's surroundings under Base, where a user
// other than root may change what lies below a directory, and returns what
// setup must say on stderr; it must make nothing anywhere.
struct RefusalCase {
    const char *Name;
    std::function<std::string(const std::string &Base)> Make;
};

const RefusalCase RefusalCases[] = {
    {"a link planted by the owner of the parent: root would make the key file where it points",
     [](const std::string &B) {
         EXPECT_EQ(Chown(B, 1000, 1000), 0);
         EXPECT_EQ(mkdir((B + "/elsewhere").c_str(), 0755), 0);
         // As uid 1000 would plant it: a link of its own.
         EXPECT_EQ(symlink((B + "/elsewhere").c_str(), (B + "/kiv").c_str()), 0);
         EXPECT_EQ(Chown(B + "/kiv", 1000, 1000), 0);
         return "directory " + B + ": owned by uid 1000 (mode 0755), who may change it whatever its mode says";
     }},
    {"parent writable by others",
     [](const std::string &B) {
         EXPECT_EQ(chmod(B.c_str(), 0777), 0);
         return "directory " + B + ": writable by others (mode 0777)" + Unsticky;
     }},
    {"key directory owned by another user, mode 0555",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/kiv").c_str(), 0555), 0);
         EXPECT_EQ(Chown(B + "/kiv", 1000, 1000), 0);
         return "directory " + B + "/kiv: owned by uid 1000 (mode 0555), who may change it whatever its mode says";
     }},
    {"a directory the writers may not pass above one every user may write: neither is changed",
     [](const std::string &B) {
         EXPECT_EQ(chmod(B.c_str(), 0700), 0);
         EXPECT_EQ(mkdir((B + "/kiv").c_str(), 0777), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0777), 0);
         return "directory " + B + "/kiv: writable by others (mode 0777)" + Unsticky;
     }},
    {"another user's link in a sticky directory",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/pub").c_str(), 01777), 0);
         EXPECT_EQ(chmod((B + "/pub").c_str(), 01777), 0);
         EXPECT_EQ(mkdir((B + "/elsewhere").c_str(), 0755), 0);
         EXPECT_EQ(symlink("../elsewhere", (B + "/pub/l").c_str()), 0);
         EXPECT_EQ(Chown(B + "/pub/l", 1000, 1000), 0);
         EXPECT_EQ(symlink("pub/l", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B +
                "/kiv): sticky (mode 1777), but its link l is owned by uid 1000, who may replace it";
     }},
    {"key directory root's link through a directory every user may write",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(chmod((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(mkdir((B + "/pub/kiv").c_str(), 0755), 0);
         EXPECT_EQ(symlink("pub/kiv", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B + "/kiv): writable by others (mode 0777)" +
                Unsticky;
     }},
};

class Refusal : public Setup, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, MakesNothingBelowADirectoryAnotherUserMayChange)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine: the directories up to / must be root's";
    const RefusalCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    static int Count = 0;
    const std::string Base = std::string(ScratchDir()) + "/refuse" + std::to_string(++Count);
    ASSERT_EQ(mkdir(Base.c_str(), 0755), 0);
    const std::string Want = C.Make(Base);
    struct stat Before {}, After {};
    ASSERT_EQ(stat(Base.c_str(), &Before), 0);
    RunResult R = testutil::RunSetup({"-g", Group, Base + "/kiv/KEY"});
    ASSERT_EQ(stat(Base.c_str(), &After), 0);
    EXPECT_EQ(After.st_mode, Before.st_mode) << "the whole way is judged before anything is changed";
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: " + Want + RefusalTail);
    for (const char *Key : {"/kiv/KEY", "/elsewhere/KEY", "/pub/kiv/KEY"})
        EXPECT_FALSE(Exists((Base + Key).c_str())) << Key;
    EXPECT_EQ(testutil::QueueCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(RefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase> &I) {
                             return testutil::CaseName(I.param.Name);
                         });

TEST_F(Setup, RefusesAKeyFileAnotherUserOwnsInAStickyDirectory)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine: the directories up to / must be root's";
    MakeKeyDir();
    ASSERT_EQ(chmod(KeyDir, 01777), 0);
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    ASSERT_EQ(Chown(KeyFile, 1000, 1000), 0);
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: directory /var/kiv: sticky (mode 1777), but its entry GSM_CMD.MSQ is owned by "
                     "uid 1000, who may replace it" + std::string(RefusalTail));
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Setup, DirectorySwappedForALinkAfterItIsMadeIsNeverFollowed)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    if (const std::string Why = RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // Uid 1000 runs setup below a directory of its own, which the walk
    // accepts, so the key file's directory is made; the same user, as
    // anyone who may write there could, swaps it for a link to another
    // directory between its making and anything done to it.
    const std::string Base = std::string(ScratchDir()) + "/swap";
    const std::string Target = std::string(ScratchDir()) + "/target";
    ASSERT_EQ(mkdir(Base.c_str(), 0755), 0);
    ASSERT_EQ(Chown(Base, 1000, 1000), 0);
    ASSERT_EQ(mkdir(Target.c_str(), 0700), 0);
    ASSERT_EQ(Chown(Target, 1000, 1000), 0);
    Racer Race(
        [&Base, &Target](const std::string &, int &) {
            return rename((Base + "/kiv").c_str(), (Base + "/kiv.made").c_str()) == 0 &&
                           symlink(Target.c_str(), (Base + "/kiv").c_str()) == 0
                       ? Racer::Acted
                       : Racer::ActFailed;
        },
        Racer::Options().As(1000));
    std::vector<std::string> Prefix = User1000;
    const std::vector<std::string> Shim = Race.Prefix("mkdir#1");
    Prefix.insert(Prefix.end(), Shim.begin(), Shim.end());
    RunResult R = testutil::RunSetup({Base + "/kiv/KEY"}, Prefix);
    ASSERT_EQ(Race.Finish(), Racer::Acted) << "the directory was swapped";
    ASSERT_EQ(Race.Met("mkdir#1"), 1) << "the directory was made, and swapped once";
    struct stat St {};
    ASSERT_EQ(lstat((Base + "/kiv").c_str(), &St), 0);
    ASSERT_TRUE(S_ISLNK(St.st_mode)) << "the race was met: a link stands where the directory was made";
    ASSERT_EQ(lstat(Target.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0700u) << "the link's target keeps its mode";
    EXPECT_FALSE(Exists((Target + "/KEY").c_str())) << "nothing is made through the link";
    EXPECT_FALSE(Exists((Base + "/kiv.made/KEY").c_str()));
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: " + Base + "/kiv: directory: replaced meanwhile by something not a directory, so nothing is "
                     "made there\n");
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Setup, RefusesWhereWritersCannotPassAndTheDirectoryIsNotTheCallers)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    MakeKeyDir();
    ASSERT_EQ(chmod(KeyDir, 0700), 0);
    RunResult R = testutil::RunSetup({"-g", Group}, User1000);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: directory /var/kiv: mode 0700, owned by uid 0: the queue's writers may not pass "
                     "through it to the key file, and it is not the caller's to change\n");
    EXPECT_FALSE(Exists(KeyFile));
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Setup, OwnersRunSaysWhenTheQueueIsLargerThanTheLimit)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    ASSERT_EQ(testutil::RunSetup({"-g", Group, "-u", "1000"}).Status, 0);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(QueuePerm().Id, IPC_STAT, &Ds), 0);
    // IPC_SET sends the queue's room back; above msgmnb that needs a
    // privilege the owner lacks.
    testutil::SavedFile Limit("/proc/sys/kernel/msgmnb");
    ASSERT_EQ(testutil::WriteFile(Limit.Path, std::to_string(Ds.msg_qbytes / 2)), "");
    RunResult R = testutil::RunSetup({"-g", "1000"}, User1000);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex() + ": its room, " +
                         std::to_string(Ds.msg_qbytes) + " bytes, is above the system's limit msgmnb (" +
                         std::to_string(Ds.msg_qbytes / 2) +
                         "), and only root may set a queue whose room exceeds it\n");
    EXPECT_EQ(QueuePerm().Gid, 4242u);
}

TEST_F(Setup, OtherUserCannotTakeRootsQueue)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    RunResult R = testutil::RunSetup({"-g", "1001"}, {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex() + ": not the caller's to open or change\n");
    EXPECT_EQ(QueuePerm().Gid, 4242u);
}

TEST_F(Setup, UserWithoutRootMakesItsOwnQueueWithAnyMode)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    const std::string Dir = std::string(ScratchDir()) + "/own";
    ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(Dir.c_str(), 1000, 1000), 0);
    const std::string Key = Dir + "/kiv/KEY";
    // Mode 0 shuts even the owner out of reading the queue's state: the
    // queue is made for the caller first and given the mode last.
    RunResult R = testutil::RunSetup({"-m", "0", Key}, {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    Perm P = QueuePerm(Key.c_str());
    EXPECT_EQ(P.Mode, 0u);
    EXPECT_EQ(P.Uid, 1000u);
    EXPECT_EQ(P.Gid, 1000u);
}

TEST_F(Setup, UsageErrors)
{
    const struct {
        std::vector<std::string> Args;
        const char *Err;
    } Cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-g"}, "option requires an argument -- 'g'"},
        {{"--mode"}, "option '--mode' requires an argument"},
        {{"a", "b"}, "too many arguments"},
        {{"-m", "0999"}, "invalid mode '0999': an octal number up to 0777"},
        {{"-m", "01660"}, "invalid mode '01660': an octal number up to 0777"},
        {{"-m", ""}, "invalid mode '': an octal number up to 0777"},
        {{"-u", "4294967295"}, "no such user '4294967295'"},
        {{"-g", "no\x1bsuch"}, "no such group 'no\\x1bsuch'"},
        {{"--check", "-m", "0660"}, "--check changes nothing: it takes no -g or -m"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Args[0]);
        RunResult R = testutil::RunSetup(C.Args);
        EXPECT_EQ(R.Status, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_setup: ") + C.Err + "\nTry 'gsm_MSQ_setup --help'.\n");
    }
    EXPECT_FALSE(Exists(KeyDir)) << "a usage error makes nothing";
}

TEST_F(Setup, HelpAndVersion)
{
    RunResult R = testutil::RunSetup({"--help"});
    EXPECT_EQ(R.Status, 0);
    // --check is shown as its own form: beside -g/-u/-m it is refused.
    EXPECT_EQ(R.Out.rfind("usage: gsm_MSQ_setup [-g GROUP] [-u OWNER] [-m MODE] [KEY_FILE]\n"
                          "       gsm_MSQ_setup -c|--check [-u OWNER] [KEY_FILE]\n",
                          0),
              0u);
    EXPECT_EQ(R.Err, "");
    R = testutil::RunSetup({"-V"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Out, "gsm_MSQ_setup " CMDMSQ_VERSION "\n");
    EXPECT_FALSE(Exists(KeyDir));
}

} // namespace
