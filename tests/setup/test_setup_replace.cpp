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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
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
    const char *Made;  // "" none (a fresh device), "root" root's gsm_MSQ, "1000" uid 1000's, emptied
    const char *Point; // where the run is killed
};

void PrintTo(const KilledRunCase &C, std::ostream *Os)
{
    *Os << C.Name << " {queue " << (*C.Made != '\0' ? C.Made : "none") << ", killed at " << C.Point << "}";
}

const KilledRunCase KilledRunCases[] = {
    {"key file made, no queue yet", "", "excl#1@9"},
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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
        GTEST_SKIP() << Why;
    const KilledRunCase &C = GetParam();
    MakeKeyDir();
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
    EXPECT_EQ(Identity(), Key);
    ExpectLocked();
    EXPECT_EQ(testutil::QueueCount(), 1) << "no queue is left behind";
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueueStateOf(KeyFile).Id)), Kept) << "every record once, in order";
}

INSTANTIATE_TEST_SUITE_P(Cases, RunKilled, ::testing::ValuesIn(KilledRunCases), testutil::RowName<KilledRunCase>);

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
    if (const std::string Why = FirstOf({RaceShimUnavailable(), ForkedUserUnavailable()}); !Why.empty())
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

} // namespace
} // namespace setuptest
