// SPDX-License-Identifier: MIT
// gsm_MSQ_setup replacing a queue another user made: its records moved, a
// sender or that user racing the replacement at the exact call, a run killed
// at any step and finished by the next, two runs at once, records past
// 64 KiB, and a run that fails leaving nothing of its own.
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "private_ns.h"
#include "racer.h"
#include "setup_fixture.h"

namespace setuptest {
namespace {

using testutil::RaceShimUnavailable;
using testutil::Racer;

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
    if (const std::string Why = FirstOf({ForkedUserUnavailable(), RaceShimUnavailable()}); !Why.empty())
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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), OtherIdsUnavailable()}); !Why.empty())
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

// A run replacing uid 1000's queue of AT+1, AT+2 and AT+3 meets a signal
// at one point of its work (the race shim raises it there); the next run
// finishes that work, every record once, in order.
struct KilledRunCase {
    const char *Name;
    const char *Point;  // "@9" kills the run; "@15" asks it to stop
    bool NoCopy;        // as on a kernel without MSG_COPY: records taken before they are sent
    bool Resumed;       // the next run goes on with the move
    unsigned Recovered; // records the next run moves
    bool Lost = false;  // AT+2 was taken and never sent: gone, and said
};

void PrintTo(const KilledRunCase &C, std::ostream *Os)
{
    *Os << C.Name << " {point " << C.Point << (C.NoCopy ? ", without MSG_COPY" : "")
        << (C.Resumed ? ", resumed moving " + std::to_string(C.Recovered) : ", not resumed")
        << (C.Lost ? ", AT+2 lost" : "") << "}";
}

const KilledRunCase KilledRunCases[] = {
    {"new key file made, not its queue: the next run starts over", "excl#2@9", false, false, 0},
    {"before the first copy: stopped and counted, nothing moved", "copy:0#1@9", false, true, 3},
    {"second record copied, not sent", "copied:0#2@9", false, true, 2},
    {"first record sent: still in the old queue too", "sent#1@9", false, true, 2},
    {"second record sent: still in the old queue too", "sent#2@9", false, true, 1},
    {"two records moved, the third not yet copied", "taken#2@9", false, true, 1},
    {"last record sent: still in the old queue too", "sent#3@9", false, true, 0},
    {"every record moved, the key file not in place", "rename#1@9", false, true, 0},
    {"key file in place, the old queue not yet removed", "rmid#1@9", false, true, 0},
    {"asked to stop before the old queue goes: the run goes through first", "rmid#1@15", false, false, 0},
    {"without MSG_COPY, first record taken and sent", "sent#1@9", true, true, 2},
    {"without MSG_COPY, last record taken and sent", "sent#3@9", true, true, 0},
    {"without MSG_COPY, second record taken, not sent: that record is lost, and said", "send#2@9", true, true, 1,
     true},
};

class RunKilled : public Setup, public ::testing::WithParamInterface<KilledRunCase> {};

TEST_P(RunKilled, IsFinishedByTheNextRun)
{
    if (const std::string Why = FirstOf({RaceShimUnavailable(), OtherIdsUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const KilledRunCase &C = GetParam();
    MakeKeyDir();
    QueueMadeBy1000({"AT+1", "AT+2", "AT+3"});
    ASSERT_FALSE(HasFailure()) << "set-up";
    const std::string Old = KeyHex();
    const bool Killed = std::string(C.Point).find("@9") != std::string::npos;
    Racer Race([](const std::string &, int &) { return Racer::Acted; });
    std::vector<std::string> Prefix = Race.Prefix(C.Point);
    if (C.NoCopy) {
        // Both shims: the copy refused first, every other call on to the race shim.
        const char *NoCopy = getenv("CMDMSQ_NO_MSG_COPY");
        ASSERT_TRUE(NoCopy != nullptr && *NoCopy != '\0') << "CMDMSQ_NO_MSG_COPY names no shim";
        Prefix[1].insert(Prefix[1].find("LD_PRELOAD=") + 11, std::string(NoCopy) + ":");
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
    const std::string Lost = "an earlier run was stopped between taking a record from the queue " + Old +
                             " and sending it on: that record is lost (this kernel cannot copy records out)\n";
    if (C.Resumed)
        EXPECT_EQ(R.Out, (C.Lost ? Lost : "") + "queue " + KeyHex() + ": " + std::to_string(C.Recovered) +
                             " record" + (C.Recovered == 1 ? "" : "s") + " moved from the queue " + Old +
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
    const std::vector<std::string> Every = {"AT+1", "AT+2", "AT+3"}, AllButTheLost = {"AT+1", "AT+3"};
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(P.Id)), C.Lost ? AllButTheLost : Every)
        << "every record once, in order";
}

INSTANTIATE_TEST_SUITE_P(Cases, RunKilled, ::testing::ValuesIn(KilledRunCases), testutil::RowName<KilledRunCase>);

TEST_F(Setup, NewQueueRemovedDuringTheMoveTakesOnlyWhatItHeld)
{
    if (const std::string Why = FirstOf({RaceShimUnavailable(), OtherIdsUnavailable()}); !Why.empty())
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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), OtherIdsUnavailable()}); !Why.empty())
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

} // namespace
} // namespace setuptest
