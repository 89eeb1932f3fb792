// SPDX-License-Identifier: MIT
// gsm_MSQ_setup and a queue another user made: refused while records wait,
// replaced at the same key when empty; a root consumer and senders live at
// every call of a run, a user who keeps making the key's queue, a run
// killed after a chosen call and the next run, two runs at once.
#include <cerrno>
#include <cstring>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include "private_ns.h"
#include "racer.h"
#include "setup_fixture.h"

namespace setuptest {
namespace {

using testutil::RaceShimUnavailable;
using testutil::Racer;

// The queue is locked as asked: root's from its making, mode 0660, group 4242.
void ExpectLocked()
{
    const QueueState W = QueueStateOf(KeyFile);
    EXPECT_EQ(W.Creator, 0u);
    EXPECT_EQ(W.Uid, 0u);
    EXPECT_EQ(W.Mode, 0660u);
    EXPECT_EQ(W.Gid, 4242u);
    EXPECT_NE(W.Room, 0u);
}

TEST_F(Setup, AnotherUsersQueueHoldingRecordsIsRefusedUnchanged)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({"AT+CSQ", "AT+COPS?"});
    const QueueState Before = QueueStateOf(KeyFile);
    const std::string Key = Identity();
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, Filled(Before.Id, 2));
    EXPECT_EQ(QueueStateOf(KeyFile), Before) << "its whole state as it was: id, mode, owner, room, records";
    EXPECT_EQ(Identity(), Key);
    EXPECT_EQ(testutil::QueueCount(), 1);
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(Before.Id)), (std::vector<std::string>{"AT+CSQ", "AT+COPS?"}));
    // Once they are taken out, the next run replaces the queue.
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, MadeAnew());
    ExpectLocked();
}

TEST_F(Setup, AnotherUsersEmptyQueueIsReplacedAtTheSameKey)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({});
    const int OldId = QueueStateOf(KeyFile).Id;
    const std::string Key = Identity();
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, MadeAnew());
    EXPECT_EQ(Identity(), Key) << "the key file stays: its identity is the key";
    QueueState P = QueueStateOf(KeyFile);
    EXPECT_NE(P.Id, OldId);
    ExpectLocked();
    EXPECT_EQ(testutil::QueueCount(), 1);
    // Neither creator, owner nor member, uid 1000 can no longer undo the lock.
    EXPECT_EQ(MsgctlAs1000(P.Id, IPC_SET), EPERM);
    EXPECT_EQ(MsgctlAs1000(P.Id, IPC_RMID), EPERM);
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"-g", Group}));
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
}

TEST_F(Setup, RootsQueueKeepsEveryRecordEvenOneAboveTodaysLimit)
{
    if (std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // Root raised the limits, root's gsm_MSQ made the queue, a record past
    // 64 KiB waits, and msgmax is back to what it was.
    testutil::SavedFile Max("/proc/sys/kernel/msgmax");
    testutil::SavedFile Mnb("/proc/sys/kernel/msgmnb");
    ASSERT_EQ(testutil::WriteFile(Max.Path, "200000"), "");
    ASSERT_EQ(testutil::WriteFile(Mnb.Path, "400000"), "");
    MakeKeyDir();
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+CSQ"}));
    const int Id = QueueStateOf(KeyFile).Id;
    const std::string Big(100000, 'x');
    ASSERT_EQ(testutil::RawSend(Id, 7, Big), 0) << strerror(errno);
    ASSERT_EQ(testutil::WriteFile(Max.Path, Max.Saved), "");
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": mode 0666 -> 0660, group 0 -> 4242\n");
    EXPECT_EQ(QueueStateOf(KeyFile).Id, Id) << "set in place";
    ExpectLocked();
    std::vector<testutil::RawRecord> Got = testutil::RawDrain(Id);
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0].Bytes, testutil::WireText("AT+CSQ"));
    EXPECT_EQ(Got[1].Type, 7);
    EXPECT_TRUE(Got[1].Bytes == Big) << "the large record intact";
}

// Every msgget with IPC_EXCL up to the N-th: "excl#1,excl#2,...".
std::string EveryExcl(int N)
{
    std::string Points;
    for (int I = 1; I <= N; ++I)
        Points += (I == 1 ? "excl#" : ",excl#") + std::to_string(I);
    return Points;
}

struct RemakerRow {
    const char *Name;
    int Tries; // before how many of setup's tries uid 1000 makes the queue
    bool Locked;
};

void PrintTo(const RemakerRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const RemakerRow RemakerRows[] = {{"once, before the first try", 1, true}, {"before every try", 40, false}};

class Remaker : public Setup, public ::testing::WithParamInterface<RemakerRow> {};

TEST_P(Remaker, UserWhoKeepsMakingTheKeysQueueMakesItFailNamed)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const RemakerRow &C = GetParam();
    MakeKeyDir();
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    // As uid 1000's gsm_MSQ would, each time it is let.
    Racer Race(
        [](const std::string &, int &) {
            return msgget(testutil::QueueKey(KeyFile), IPC_CREAT | 0666) >= 0 ? Racer::Acted
                                                                                 : Racer::ActFailed;
        },
        Racer::Options().As(1000));
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix(EveryExcl(C.Tries)));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("excl#1"), 1) << "uid 1000 made the key's queue before setup's first try";
    if (C.Locked) {
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(R.Out, MadeAnew());
        ExpectLocked();
        EXPECT_EQ(testutil::QueueCount(), 1);
        return;
    }
    EXPECT_LT(Race.Met(), C.Tries) << "setup gives up after a bounded number of tries";
    EXPECT_EQ(R.Status, 1) << "never a success unlocked";
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) +
                         ": uid 1000 keeps making the queue at the key, so it is not locked\n");
    EXPECT_EQ(testutil::RunSetup({"--check"}).Status, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Remaker, ::testing::ValuesIn(RemakerRows), testutil::RowName<RemakerRow>);

TEST_F(Setup, QueueRemovedBeforeItIsSeenEachTimeNamesNoOneFalsely)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    // Uid 1000 makes the key's queue before each try and removes it
    // before its state is read: setup never sees who made it.
    std::string Points;
    for (int I = 1; I <= 20; ++I)
        Points += (I == 1 ? "" : ",") + std::string("excl#") + std::to_string(I) + ",stat#" + std::to_string(I);
    Racer Race(
        [](const std::string &Point, int &) {
            const key_t Key = testutil::QueueKey(KeyFile);
            if (Point.rfind("excl", 0) == 0)
                return msgget(Key, IPC_CREAT | 0666) >= 0 ? Racer::Acted : Racer::ActFailed;
            return msgctl(msgget(Key, 0), IPC_RMID, nullptr) == 0 ? Racer::Acted : Racer::ActFailed;
        },
        Racer::Options().As(1000));
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix(Points));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("stat#1"), 1) << "the queue was removed before setup read its state";
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) +
                         ": another process keeps making and removing the queue at the key, so it is not locked\n");
    EXPECT_EQ(testutil::QueueCount(), 0);
}

// A record comes before the stop, so the queue is to be put back as it
// was; before it is, another process acts.
TEST_F(Setup, QueueRemovedBeforeItIsPutBackIsJudgedAgain)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({});
    ASSERT_FALSE(HasFailure()) << "set-up";
    Racer Race([](const std::string &Point, int &) {
        const int Id = msgget(testutil::QueueKey(KeyFile), 0);
        if (Point == "set#1")
            return AsUser(1000, [Id] { return testutil::RawSend(Id, 1, testutil::WireText("AT+LATE")); }) == 0
                       ? Racer::Acted
                       : Racer::ActFailed;
        // Its creator removes it, the record with it.
        return AsUser(1000, [Id] { return msgctl(Id, IPC_RMID, nullptr); }) == 0 ? Racer::Acted : Racer::ActFailed;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("set#1,set#2"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("set#2"), 1) << "the queue was gone when setup put it back";
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": made, mode 0660, owner 0, group 4242\n");
    ExpectLocked();
    EXPECT_EQ(testutil::QueueCount(), 1);
}

TEST_F(Setup, QueueThatCannotBePutBackIsSaidToBeLeftStopped)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run setup as another user";
    // Uid 1001 made the queue and gave it to uid 1000, who runs setup: it
    // may stop it, but may give it back a room above msgmnb no more.
    MakeKeyDir();
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    const key_t Key = testutil::QueueKey(KeyFile);
    ASSERT_EQ(AsUser(1001, [Key] {
                  int Id = msgget(Key, IPC_CREAT | 0666);
                  struct msqid_ds Ds {};
                  if (Id < 0 || msgctl(Id, IPC_STAT, &Ds) != 0)
                      return 1;
                  Ds.msg_perm.uid = 1000;
                  return msgctl(Id, IPC_SET, &Ds) == 0 ? 0 : 1;
              }),
              0);
    const int Id = QueueStateOf(KeyFile).Id;
    testutil::SavedFile Mnb("/proc/sys/kernel/msgmnb");
    Racer Race([Id, &Mnb](const std::string &Point, int &) {
        if (Point == "set#1")
            return AsUser(1001, [Id] { return testutil::RawSend(Id, 1, testutil::WireText("AT+LATE")); }) == 0
                       ? Racer::Acted
                       : Racer::ActFailed;
        return testutil::WriteFile(Mnb.Path, "8192").empty() ? Racer::Acted : Racer::ActFailed;
    });
    std::vector<std::string> Prefix = User1000;
    const std::vector<std::string> Shim = Race.Prefix("set#1,set#2");
    Prefix.insert(Prefix.end(), Shim.begin(), Shim.end());
    RunResult R = testutil::RunSetup({"-g", "1000"}, Prefix);
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("set#2"), 1) << "msgmnb was lowered before the queue was put back";
    const QueueState W = QueueStateOf(KeyFile);
    EXPECT_EQ(W.Room, 0u) << "left stopped";
    EXPECT_EQ(W.Records, 1u);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) + " (id " +
                         std::to_string(Id) +
                         "): made by uid 1001, who could undo any lock, and 1 record waits there, of unknown "
                         "origin, and it could not be put back as it was (Operation not permitted), so it is left "
                         "stopped: nobody can post; take it out with 'gsm_MSQ_peek -d > FILE' or remove the queue "
                         "with 'ipcrm -q " + std::to_string(Id) + "', then run again; or reboot\n");
}

// ---- live consumers and senders ---------------------------------------------

// What a root consumer and uid 1000's senders did during a run: the texts
// the consumer took and those the kernel accepted from the senders, one
// file each in the scratch directory.
struct Traffic {
    std::string Taken = std::string(ScratchDir()) + "/taken";
    std::string Accepted = std::string(ScratchDir()) + "/accepted";
    Traffic()
    {
        (void)unlink(Taken.c_str());
        (void)unlink(Accepted.c_str());
    }

    // At a point of setup's run: a root consumer takes the oldest record of
    // the key's queue, whichever queue that is now, and uid 1000 posts as
    // gsm_MSQ does, the queue opened (made when missing) through the key
    // file right then.
    int Act(const std::string &Point) const
    {
        const key_t Key = testutil::QueueKey(KeyFile);
        testutil::RawRecord Rec;
        int Id = msgget(Key, 0);
        if (Id >= 0 && testutil::RawReceive(Id, Rec))
            (void)Append(Taken, testutil::TextsOf({Rec})[0]);
        const std::string Text = "AT+" + Point;
        int Sent = AsUser(1000, [Key, &Text] {
            int Q = msgget(Key, IPC_CREAT | 0666);
            return Q >= 0 && testutil::RawSend(Q, 1, testutil::WireText(Text)) == 0 ? 0 : 1;
        });
        return Sent != 0 || Append(Accepted, Text) ? Racer::Acted : Racer::ActFailed;
    }
    static bool Append(const std::string &Path, const std::string &Line)
    {
        const std::string Was = testutil::ReadFile(Path);
        return testutil::WriteFile(Path, (Was == "<missing>" ? "" : Was) + Line + "\n").empty();
    }
    static std::multiset<std::string> Lines(const std::string &Path)
    {
        std::multiset<std::string> Out;
        const std::string Text = testutil::ReadFile(Path);
        for (size_t At = 0, End; (End = Text.find('\n', At)) != std::string::npos; At = End + 1)
            Out.insert(Text.substr(At, End - At));
        return Out;
    }
};

// Points: where they act, in order; a run meets those of its path.
struct LiveRow {
    const char *Name;
    bool ByRoot;
    std::vector<std::string> Texts;
    const char *Points;
    int Status; // 1: another user's queue holding records is refused
};

void PrintTo(const LiveRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const LiveRow LiveRows[] = {
    {"root's queue, records waiting", true, {"AT+1", "AT+2", "AT+3"}, "excl#1,stated#1,set#1", 0},
    {"uid 1000's queue, records waiting", false, {"AT+1", "AT+2", "AT+3"}, "excl#1,stated#1", 1},
    {"uid 1000's empty queue, a record before the stop: it comes once the queue was seen empty, "
     "before it is stopped",
     false, {},
     "set#1,stated#2,rmid#1,excl#2", 1},
    {"uid 1000's empty queue, a sender across the removal: one that found the key before the removal "
     "posts after it",
     false, {},
     "rmid#1,excl#2,set#2", 1},
    {"uid 1000's empty queue, a record once root's is made", false, {}, "set#2", 0},
};

class Live : public Setup, public ::testing::WithParamInterface<LiveRow> {};

TEST_P(Live, LiveConsumerAndSendersLoseNoRecord)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const LiveRow &C = GetParam();
    MakeKeyDir();
    if (C.ByRoot) {
        for (const std::string &T : C.Texts)
            EXPECT_SILENT_SUCCESS(testutil::RunTool({T}));
    } else {
        QueueMadeBy1000(C.Texts);
    }
    ASSERT_FALSE(HasFailure()) << "set-up";
    Traffic T;
    Racer Race([&T](const std::string &Point, int &) { return T.Act(Point); });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix(C.Points));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    const std::string First = std::string(C.Points).substr(0, std::string(C.Points).find(','));
    EXPECT_EQ(Race.Met(First), 1) << "the consumer and a sender acted during the run";
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    if (R.Status == 0)
        ExpectLocked();
    // Refused: uid 1000's queue as uid 1000 left it, writers and all
    // (one stopped when a record came first has them back).
    const QueueState W = QueueStateOf(KeyFile);
    if (R.Status == 1)
        EXPECT_TRUE(W.Creator == 1000 && W.Uid == 1000 && W.Mode == 0666 && W.Room != 0)
            << ::testing::PrintToString(W);
    // Every record once: taken by the consumer, or still waiting.
    std::multiset<std::string> Sent(C.Texts.begin(), C.Texts.end());
    for (const std::string &S : Traffic::Lines(T.Accepted))
        Sent.insert(S);
    std::multiset<std::string> Seen = Traffic::Lines(T.Taken);
    const int Id = testutil::ExistingQueue(KeyFile);
    for (const std::string &S : testutil::TextsOf(testutil::RawDrain(Id)))
        Seen.insert(S);
    EXPECT_EQ(Seen, Sent) << "none lost, none doubled";
    EXPECT_EQ(testutil::QueueCount(), Id >= 0 ? 1 : 0) << "no record waits at a key no key file names";
}

INSTANTIATE_TEST_SUITE_P(Cases, Live, ::testing::ValuesIn(LiveRows), testutil::RowName<LiveRow>);

// ---- a run killed, and the next ---------------------------------------------

struct KilledRunCase {
    const char *Name;
    // "fresh" nothing at all, "" the directory alone, "key" the key file
    // too, "root" root's gsm_MSQ's queue, "1000" uid 1000's, emptied
    const char *Made;
    const char *Point; // where the run is killed
};

void PrintTo(const KilledRunCase &C, std::ostream *Os)
{
    *Os << C.Name << " {made " << (*C.Made != '\0' ? C.Made : "the directory") << ", killed at " << C.Point << "}";
}

// A kill after each call that changes something, from each starting state.
const KilledRunCase KilledRunCases[] = {
    {"fresh device, the directory made", "fresh", "mkdir#1@9"},
    {"fresh device, the key file about to be made", "fresh", "creat#1@9"},
    {"fresh device, the key file made", "fresh", "excl#1@9"},
    {"fresh device, the queue made at mode 0", "fresh", "set#1@9"},
    {"key file made, no queue yet", "", "excl#1@9"},
    {"key file there, the queue made at mode 0", "key", "set#1@9"},
    {"queue made at mode 0, its permissions not yet set", "", "set#1@9"},
    {"root's queue, before it is set in place", "root", "set#1@9"},
    {"uid 1000's empty queue judged, not yet stopped", "1000", "set#1@9"},
    {"uid 1000's queue stopped", "1000", "stated#2@9"},
    {"uid 1000's queue stopped and seen empty, not yet removed", "1000", "rmid#1@9"},
    {"uid 1000's queue removed, root's not yet made", "1000", "excl#2@9"},
    {"root's queue made at mode 0 in its place, its permissions not yet set", "1000", "set#2@9"},
};

class RunKilled : public Setup, public ::testing::WithParamInterface<KilledRunCase> {};

TEST_P(RunKilled, TheNextRunEndsLockedWithEveryRecord)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const KilledRunCase &C = GetParam();
    if (std::string(C.Made) != "fresh")
        MakeKeyDir();
    if (std::string(C.Made) == "key")
        ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    std::vector<std::string> Kept;
    if (std::string(C.Made) == "root") {
        Kept = {"AT+1", "AT+2"};
        for (const std::string &T : Kept)
            EXPECT_SILENT_SUCCESS(testutil::RunTool({T}));
    } else if (std::string(C.Made) == "1000") {
        QueueMadeBy1000({});
    }
    ASSERT_FALSE(HasFailure()) << "set-up";
    Racer Race([](const std::string &, int &) { return Racer::Acted; });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix(C.Point));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met(C.Point), 1) << "the point was met once";
    EXPECT_EQ(R.Signal, 9) << "the run was killed there";
    const std::string Key = Identity();
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    if (Key != "missing")
        EXPECT_EQ(Identity(), Key) << "a key file made is the one kept";
    ExpectLocked();
    EXPECT_EQ(testutil::QueueCount(), 1) << "no queue is left behind";
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueueStateOf(KeyFile).Id)), Kept) << "every record once, in order";
    struct stat D {};
    ASSERT_EQ(stat(KeyDir, &D), 0);
    EXPECT_EQ(D.st_mode & 07777, 0755u) << "the directory as made";
}

INSTANTIATE_TEST_SUITE_P(Cases, RunKilled, ::testing::ValuesIn(KilledRunCases), testutil::RowName<KilledRunCase>);

// Killed once it stopped uid 1000's queue and saw a record that came
// before the stop: the queue is left stopped, the record kept. The next
// run refuses it as another user's that holds records; once the record is
// taken, the run after replaces it.
TEST_F(Setup, StoppedQueueHoldingARecordIsRefusedUntilItIsTaken)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    QueueMadeBy1000({});
    ASSERT_FALSE(HasFailure()) << "set-up";
    const int Id = QueueStateOf(KeyFile).Id;
    Racer Race([Id](const std::string &, int &) {
        return AsUser(1000, [Id] { return testutil::RawSend(Id, 1, testutil::WireText("AT+LATE")); }) == 0
                   ? Racer::Acted
                   : Racer::ActFailed;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("set#1,stated#2@9"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("stated#2@9"), 1) << "killed once the stop showed the record";
    EXPECT_EQ(R.Signal, 9);
    const QueueState Stopped = QueueStateOf(KeyFile);
    EXPECT_EQ(Stopped.Room, 0u);
    EXPECT_EQ(Stopped.Records, 1u);
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, Filled(Id, 1));
    EXPECT_EQ(QueueStateOf(KeyFile), Stopped) << "nothing changed";
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(Id)), std::vector<std::string>{"AT+LATE"});
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, MadeAnew());
    ExpectLocked();
}

// While the first run is held (stopped, as by ^Z) at a point, a second
// runs whole: it must not wait for the first. A bound turns a wait into a
// failure rather than a hang.
struct HeldRow {
    const char *Name, *Point;
};

void PrintTo(const HeldRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const HeldRow HeldRows[] = {
    {"the first judged uid 1000's queue", "stated#1"},
    {"the first stopped uid 1000's queue, about to remove it", "rmid#1"},
    {"the first made root's queue, its permissions not yet set", "set#2"},
};

class TwoRuns : public Setup, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(TwoRuns, TwoRunsAtOnceConverge)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const HeldRow &C = GetParam();
    MakeKeyDir();
    QueueMadeBy1000({});
    ASSERT_FALSE(HasFailure()) << "set-up";
    const std::string Out = std::string(ScratchDir()) + "/second";
    Racer Race([&Out](const std::string &, int &) {
        RunResult Second = testutil::RunSetup({"-g", Group}, {"timeout", "-s", "KILL", "60"});
        return testutil::WriteFile(Out, std::to_string(Second.Status) + "\n" + Second.Out + Second.Err).empty()
                   ? Racer::Acted
                   : Racer::ActFailed;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix(C.Point));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met(C.Point), 1) << "the first run was held once";
    const std::string Second = testutil::ReadFile(Out);
    EXPECT_EQ(Second.substr(0, 2), "0\n") << "the second went through without waiting: " << Second;
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(testutil::QueueCount(), 1);
    ExpectLocked();
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoRuns, ::testing::ValuesIn(HeldRows), testutil::RowName<HeldRow>);

// On a fresh device the second run makes the key file between the first
// one's look and its create: the first takes it as found.
TEST_F(Setup, TwoRunsOnAFreshDeviceBothEndLocked)
{
    if (const std::string Why = testutil::FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Out = std::string(ScratchDir()) + "/second";
    Racer Race([&Out](const std::string &, int &) {
        RunResult Second = testutil::RunSetup({"-g", Group}, {"timeout", "-s", "KILL", "60"});
        return testutil::WriteFile(Out, std::to_string(Second.Status) + "\n" + Second.Out + Second.Err).empty()
                   ? Racer::Acted
                   : Racer::ActFailed;
    });
    RunResult R = testutil::RunSetup({"-g", Group}, Race.Prefix("creat#1"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("creat#1"), 1) << "the first run was held before its create";
    EXPECT_EQ(testutil::ReadFile(Out),
              "0\nkey file /var/kiv/GSM_CMD.MSQ: made, mode 0600\nqueue " + KeyHex(KeyFile) +
                  ": made, mode 0660, owner 0, group 4242\n")
        << "the second made the key file and the queue";
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "directory /var/kiv: made, mode 0755\n") << "the first made the directory, and found the rest";
    EXPECT_EQ(testutil::QueueCount(), 1);
    ExpectLocked();
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
}

} // namespace
} // namespace setuptest
