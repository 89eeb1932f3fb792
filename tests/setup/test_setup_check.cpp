// SPDX-License-Identifier: MIT
// gsm_MSQ_setup --check: what it reports before and after a run, a queue
// another user made or owns, a caller without privilege, and every way the
// key file's surroundings may let another user in; it changes nothing.
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <csignal>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_ns.h"
#include "setup_fixture.h"

namespace setuptest {
namespace {

// Walks one key through its states in order: no directory, no key file, no queue, an open queue,
// one readable by others, a stopped one, and last the one setup locked. Each step starts from what
// the step before left behind, so the steps can't be reordered or run alone. Status stays 1 until
// the last step, where --check must be silent.
TEST_F(Setup, CheckBeforeAndAfter)
{
    // In a user namespace the unmapped root owning / shows as another user,
    // which --check rightly reports.
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // Without its directory gsm_MSQ makes nothing: it drops every command.
    RunResult R = testutil::RunSetup({"--check"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue for /var/kiv/GSM_CMD.MSQ: missing, and so is the directory /var/kiv: gsm_MSQ "
                     "makes neither and drops every command until the directory exists; then the first "
                     "gsm_MSQ makes the queue open to everyone (mode 0666)\n");
    // Findings go to standard output and count as status 1; standard error stays empty, so a
    // finding can't be confused with a failure of the run itself.
    EXPECT_EQ(R.Err, "");
    EXPECT_FALSE(Exists(KeyDir)) << "--check makes nothing";

    MakeKeyDir();
    R = testutil::RunSetup({"--check"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, std::string("queue for /var/kiv/GSM_CMD.MSQ: missing, and so is the key file: ") + OpenTail);

    // Making the queue and then removing it by id leaves the key file alone in place. The report
    // can now name the queue by its key rather than by the path, as it did while the file was
    // missing.
    MakeOpenQueue();
    int Id = QueueStateOf(KeyFile).Id;
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0);
    R = testutil::RunSetup({"-c"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": missing: " + OpenTail);
    EXPECT_EQ(testutil::QueueCount(), 0) << "--check makes nothing";

    MakeOpenQueue();
    R = testutil::RunSetup({"-c"});
    EXPECT_EQ(R.Status, 1);
    // Mode 0666 gives others both write (2) and read (4). Each bit gets its own line, the write
    // line first, and the comparison is of the whole text, so that order matters.
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": writable by others (mode 0666): any local process can post commands\n"
                     "queue " + KeyHex(KeyFile) + ": readable by others (mode 0666): any local process can take commands "
                     "before the consumer sees them\n");
    EXPECT_EQ(QueueStateOf(KeyFile).Mode, 0666u) << "--check changes nothing";

    // Others who may only read take the modem's commands all the same.
    struct msqid_ds Ds {};
    // IPC_SET writes owner, group, mode and room together, so the struct is first filled by
    // IPC_STAT. Set from a zeroed struct, the queue would lose its room as well as change its
    // mode.
    ASSERT_EQ(msgctl(QueueStateOf(KeyFile).Id, IPC_STAT, &Ds), 0);
    // 0664 takes away only the others' write bit, so of the two lines above just the "readable"
    // one may remain.
    Ds.msg_perm.mode = 0664;
    ASSERT_EQ(msgctl(QueueStateOf(KeyFile).Id, IPC_SET, &Ds), 0);
    R = testutil::RunSetup({"-c"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": readable by others (mode 0664): any local process can take commands "
                     "before the consumer sees them\n");

    // A run killed once it stopped another user's queue leaves it so.
    Ds.msg_perm.mode = 0660;
    // Ds still holds the values read earlier. Mode 0660 clears both findings about others, which
    // leaves the room of 0 as the only thing to report.
    Ds.msg_qbytes = 0;
    ASSERT_EQ(msgctl(QueueStateOf(KeyFile).Id, IPC_SET, &Ds), 0);
    R = testutil::RunSetup({"-c"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": stopped (room 0 bytes): nobody can post; gsm_MSQ_setup gives it "
                     "its room back, or makes it anew when another user made it and it is empty\n");

    // Setup is run on the stopped queue itself, not on a fresh one: the silent check after it
    // shows that setup mends what --check complained of.
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check"}));
}

// A queue setup locked, then given a state by hand, and what --check says
// of it: each thing that keeps senders out, by the rule setup's -m and -r
// follow. "K" in Said stands for the key.
struct FindingRow {
    const char *Name;
    // Mode and Room are written to the queue with IPC_SET after setup has run, so a row can hold
    // states that setup itself would not leave.
    unsigned Mode;
    unsigned long Room;
    // Args are added after --check. Each entry of Said is one expected line without its "queue
    // <key>: " prefix and newline; an empty Said means no output and status 0.
    std::vector<std::string> Args;
    std::vector<std::string> Said;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failing row would be printed as raw bytes.
void PrintTo(const FindingRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

// The room rows turn on the 512-byte record: 511 is one byte short of a single record, 8192 / 512
// = 16 records, and 20 * 512 = 10240 is just enough for the 20 asked. Where a row expects two
// lines, their order counts: room before mode, owner before group. The row with mode 0600 expects
// nothing about the group, so a group with no access at all is no finding; half an access is.
const FindingRow FindingRows[] = {
    {"the group may read but not write: its members take commands, their own dropped", 0640, 16384, {},
     {"the group may read but not write (mode 0640): it can take commands, and its own are dropped"}},
    {"the owner and the group may only read", 0440, 16384, {},
     {"the owner may read but not write (mode 0440): it can take commands, and its own are dropped",
      "the group may read but not write (mode 0440): it can take commands, and its own are dropped"}},
    {"the group may write but not read", 0620, 16384, {},
     {"the group may write but not read (mode 0620): gsm_MSQ asks for both, so those senders' commands are "
      "dropped"}},
    {"mode 0: nobody posts", 0, 16384, {},
     {"neither the owner nor the group may read and write (mode 0000): every command is dropped"}},
    {"stopped, as a killed run leaves it", 0, 0, {},
     {"stopped (room 0 bytes): nobody can post; gsm_MSQ_setup gives it its room back, or makes it anew when "
      "another user made it and it is empty",
      "neither the owner nor the group may read and write (mode 0000): every command is dropped"}},
    {"room for less than one record", 0660, 511, {},
     {"room 511 bytes, less than one record (512 bytes): every post is dropped"}},
    {"room for 16 records, 20 asked", 0600, 8192, {"-r", "20"},
     {"room 8192 bytes, less than the 20 records asked (10240 bytes): posts are dropped once 16 wait"}},
    {"room for 20 records, 20 asked: nothing to say", 0660, 10240, {"--records=20"}, {}},
};

class Finds : public Setup, public ::testing::WithParamInterface<FindingRow> {};

TEST_P(Finds, CheckNamesWhatKeepsSendersOut)
{
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const FindingRow &C = GetParam();
    // Setup makes everything sound first, so whatever --check then reports comes from the row's
    // mode and room alone.
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    const int Id = QueueStateOf(KeyFile).Id;
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    Ds.msg_perm.mode = static_cast<unsigned short>(C.Mode);
    Ds.msg_qbytes = C.Room;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
    // Taken after the row's own change, so the comparison at the end covers only what --check did.
    const QueueState Before = QueueStateOf(KeyFile);
    std::vector<std::string> Args = {"--check"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    RunResult R = testutil::RunSetup(Args);
    std::string Want;
    // For mode 0440 this joins two full lines, owner then group; for a row with nothing in Said,
    // Want stays empty and the status must be 0.
    for (const std::string &Line : C.Said)
        Want += "queue " + KeyHex(KeyFile) + ": " + Line + "\n";
    EXPECT_EQ(R.Out, Want);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Status, C.Said.empty() ? 0 : 1);
    EXPECT_EQ(QueueStateOf(KeyFile), Before) << "--check changes nothing";
}

// GoogleTest allows only letters, digits and underscores in a test's name, while these names hold
// spaces and punctuation, so the names come from a generator function.
INSTANTIATE_TEST_SUITE_P(Cases, Finds, ::testing::ValuesIn(FindingRows), testutil::RowName<FindingRow>);

// Each case changes a key file's surroundings under Base (made by setup,

// all locked down) and returns what --check must print.
struct CheckCase {
    const char *Name;
    // Makes the change and returns the complete expected output, newline included; an empty string
    // means nothing to report and status 0. The lambdas use EXPECT and not ASSERT, because ASSERT
    // returns without a value and so can't stand in a function that returns a string.
    std::function<std::string(const std::string &Base, const std::string &Key)> Change;
};

void PrintTo(const CheckCase &C, std::ostream *Os)
{
    *Os << C.Name;
}

const CheckCase CheckCases[] = {
    {"key directory writable by others",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0777), 0);
         return "directory " + B + "/kiv: writable by others (mode 0777)" + DirTail;
     }},
    {"key directory writable by others, sticky: anyone may take a name first",
     [](const std::string &B, const std::string &) {
         // The sticky bit keeps others from removing or renaming entries they don't own, but not
         // from creating new ones, so the finding stays the same as without it.
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 01777), 0);
         return "directory " + B + "/kiv: writable by others (mode 1777)" + DirTail;
     }},
    {"key directory writable by its group",
     [](const std::string &B, const std::string &) {
         // Needs both a group other than root's and the group write bit. The message also mentions
         // an ACL because, on a directory that has one, the group bits of the mode show the ACL
         // mask and not the group's own rights.
         EXPECT_EQ(Chown(B + "/kiv", 0, 4242), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0775), 0);
         return "directory " + B + "/kiv: writable by group 4242 or an ACL entry (mode 0775)" + DirTail;
     }},
    {"key directory owned by another user",
     [](const std::string &B, const std::string &) {
         // The mode stays 0755, with no write bit for anyone but the owner, so ownership alone
         // must cause this finding.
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
         // mkdir's mode is cut by the umask, for instance 0777 to 0755 under 022, so chmod sets
         // the exact mode the message names.
         EXPECT_EQ(chmod((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(rename((B + "/kiv").c_str(), (B + "/pub/kiv").c_str()), 0);
         // The relative target is resolved from the directory that holds the link, so Base/kiv/KEY
         // still reaches the same file, now by way of Base/pub. The finding must name pub, the
         // directory others can change, and the link only as the way there.
         EXPECT_EQ(symlink("pub/kiv", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B + "/kiv): writable by others (mode 0777)" +
                DirTail;
     }},
    {"key directory root's link into root's own directories: nothing to say",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(mkdir((B + "/real").c_str(), 0755), 0);
         EXPECT_EQ(rename((B + "/kiv").c_str(), (B + "/real/kiv").c_str()), 0);
         // Here the target is absolute and every directory added is root's with mode 0755: a link
         // is no finding in itself.
         EXPECT_EQ(symlink((B + "/real/kiv").c_str(), (B + "/kiv").c_str()), 0);
         return std::string();
     }},
    {"key directory not every user may pass",
     [](const std::string &B, const std::string &) {
         // 0750 has no execute bit for others, and without it they can't reach the key file by its
         // path.
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0750), 0);
         return "directory " + B + "/kiv: mode 0750: not every user may pass through it" + PassTail;
     }},
    {"a directory above it writable by others",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod(B.c_str(), 0777), 0);
         return "directory " + B + ": writable by others (mode 0777)" + DirTail;
     }},
    {"key file a symbolic link",
     [](const std::string &B, const std::string &K) {
         // The file is moved and linked back, so opening the key still works; the link itself is
         // the finding, though its directory is still root's alone.
         EXPECT_EQ(rename(K.c_str(), (B + "/elsewhere").c_str()), 0);
         EXPECT_EQ(symlink((B + "/elsewhere").c_str(), K.c_str()), 0);
         return "key file " + K + ": not a regular file (a symbolic link)\n";
     }},
    {"key file owned by another user in a directory only root may change: it stays in place",
     [](const std::string &, const std::string &K) {
         // Removing or renaming a file takes write permission on its directory, not ownership of
         // the file, so uid 1000 can't put another file in its place.
         EXPECT_EQ(Chown(K, 1000, 0), 0);
         return std::string();
     }},
};

class Check : public Setup, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, ReportsWhatLetsOthersIn)
{
    // The walk goes up to "/": in a user namespace the host's root
    // directory belongs to an unmapped user and would be reported too.
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const CheckCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    const std::string Base = NewBase("check");
    ASSERT_NE(Base, "") << strerror(errno);
    const std::string Key = Base + "/kiv/KEY";
    RunResult R = testutil::RunSetup({"-g", Group, Key});
    ASSERT_EQ(R.Status, 0) << R.Err;
    // Base must be free of findings before the change, or the output compared below could not be
    // put down to the case alone.
    EXPECT_SILENT_SUCCESS(testutil::RunSetup({"--check", Key}));
    QueueState Before = QueueStateOf(Key.c_str());
    // Must run before the check: the call both alters the surroundings and yields the text to
    // expect.
    const std::string Want = C.Change(Base, Key);
    // "--" ends the options; the check above passes the key without it, so both forms are covered.
    R = testutil::RunSetup({"--check", "--", Key});
    EXPECT_EQ(R.Status, Want.empty() ? 0 : 1);
    EXPECT_EQ(R.Out, Want);
    EXPECT_EQ(R.Err, "");
    QueueState After = QueueStateOf(Key.c_str());
    // The same id, found by the same path, shows the queue was neither removed nor made anew.
    EXPECT_EQ(After.Id, Before.Id);
    EXPECT_EQ(After.Mode, 0660u) << "--check changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, ::testing::ValuesIn(CheckCases), testutil::RowName<CheckCase>);

// Runs setup with Args as root of a new user namespace whose uid and gid
// maps are Map: its status, then what it printed, into the file Said.
int SetupInUserNamespace(const std::string &Map, const std::vector<std::string> &Args, const std::string &Said)
{
    // Two pipes keep parent and child in step. The child reports on Go that its namespace exists,
    // since there is nothing to map before that; the parent reports on Mapped that both maps are
    // written, since until then the child has no valid ids. The parent writes the maps because
    // mapping a range of ids takes privilege in the outer namespace, which the child gives up by
    // unsharing.
    int Go[2], Mapped[2];
    if (pipe(Go) != 0 || pipe(Mapped) != 0)
        return -1;
    pid_t Pid = fork();
    if (Pid == 0) {
        char C;
        // 126 means the namespace or the handshake failed, and 125 below that the output could not
        // be saved; otherwise the child's status is setup's own.
        if (unshare(CLONE_NEWUSER) != 0 || write(Go[1], "u", 1) != 1 || read(Mapped[0], &C, 1) != 1)
            _exit(126);
        RunResult R = testutil::RunSetup(Args);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(testutil::WriteFile(Said, R.Out + R.Err).empty() ? R.Status : 125);
    }
    char C;
    const std::string Proc = "/proc/" + std::to_string(Pid);
    // The "m" is sent only when both maps were written, so setup can't start with half of its ids
    // mapped.
    if (read(Go[0], &C, 1) != 1 || !testutil::WriteFile(Proc + "/uid_map", Map).empty() ||
        !testutil::WriteFile(Proc + "/gid_map", Map).empty() || write(Mapped[1], "m", 1) != 1) {
        (void)kill(Pid, SIGKILL);
        (void)testutil::WaitStatus(Pid);
        return -1;
    }
    for (int Fd : {Go[0], Go[1], Mapped[0], Mapped[1]})
        (void)close(Fd);
    return testutil::WaitStatus(Pid);
}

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
    EXPECT_EQ(SetupInUserNamespace("0 0 65535\n", {"--check", Key}, Said), 1);
    // rfind with position 0 matches only at the start. Further findings may follow this one, as no
    // kiv was made below Base.
    EXPECT_EQ(testutil::ReadFile(Said).rfind("directory " + Base +
                                                 ": owned by uid 65534 (mode 0755), who may change it whatever its "
                                                 "mode says" + DirTail,
                                             0),
              0u)
        << testutil::ReadFile(Said);
}

// Root of a user namespace that maps root alone sees uid 1000's directory
// as the overflow uid's: a user outside, who may still change it.
TEST_F(Setup, AnOwnerTheUserNamespaceDoesNotMapIsAnotherUser)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Base = std::string(ScratchDir()) + "/unmapped";
    const std::string Key = Base + "/kiv/KEY";
    const std::string Said = std::string(ScratchDir()) + "/said";
    ASSERT_EQ(mkdir(Base.c_str(), 0755), 0);
    ASSERT_EQ(chown(Base.c_str(), 1000, 1000), 0);
    // The directory belongs to 1000 outside, but the text says 65534, the overflow uid the kernel
    // shows for an owner the namespace doesn't map. Check and setup are both held to this same
    // text.
    const std::string Fault = "directory " + Base + ": owned by uid 65534 (mode 0755), who may change it whatever "
                              "its mode says";
    EXPECT_EQ(SetupInUserNamespace("0 0 1\n", {"--check", Key}, Said), 1);
    EXPECT_EQ(testutil::ReadFile(Said).rfind(Fault + DirTail, 0), 0u) << testutil::ReadFile(Said);
    // The same fault without --check is a refusal: it goes out under the program's name, and the
    // comparison is exact, so nothing else may be printed.
    EXPECT_EQ(SetupInUserNamespace("0 0 1\n", {Key}, Said), 1);
    EXPECT_EQ(testutil::ReadFile(Said), "gsm_MSQ_setup: " + Fault + RefusalTail);
    EXPECT_FALSE(Exists((Base + "/kiv").c_str())) << "nothing is made below it";
}

struct MadeOrOwnedRow {
    const char *Name;
    // Given to the queue with IPC_SET after uid 1000 made it. IPC_SET can change the owner but not
    // the creator, so the creator is 1000 in every row.
    unsigned Owner, Mode;
    std::vector<std::string> Args;
    // Whether the "made by" and the "owned by" line is expected; either one makes the status 1.
    bool MadeSaid, OwnedSaid;
};

void PrintTo(const MadeOrOwnedRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const MadeOrOwnedRow MadeOrOwnedRows[] = {
    {"owner, group and mode as setup gives them: only the creator is wrong", 0, 0660, {}, true, false},
    {"mode 0600, made and owned by uid 1000", 1000, 0600, {}, true, true},
    // As setting trusts it: setup -u 1000 sets such a queue in place.
    {"owned by uid 1000, the owner asked: uid 1000 made it too, and -u trusts it as setting does", 1000, 0600, {"-u", "1000"}, false, false},
};

class MadeOrOwned : public Setup, public ::testing::WithParamInterface<MadeOrOwnedRow> {};

TEST_P(MadeOrOwned, CheckReportsAQueueAnotherUserMadeOrOwns)
{
    if (const std::string Why = ForkedUserUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const MadeOrOwnedRow &C = GetParam();
    const std::string Made = ": made by uid 1000, who may change or remove it whatever its owner and mode say: "
                             "gsm_MSQ_setup replaces it when empty, and refuses it while records wait\n";
    const std::string Owned = ": owned by uid 1000, who may open it to everyone whatever its mode says\n";
    MakeKeyDir();
    QueueMadeBy1000({"AT+CSQ"});
    int Id = QueueStateOf(KeyFile).Id;
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    Ds.msg_perm.uid = C.Owner;
    Ds.msg_perm.gid = 4242;
    Ds.msg_perm.mode = C.Mode;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0);
    std::vector<std::string> Args = {"--check"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    RunResult R = testutil::RunSetup(Args);
    EXPECT_EQ(R.Status, C.MadeSaid || C.OwnedSaid ? 1 : 0);
    EXPECT_EQ(R.Err, "");
    // When both lines are due, the creator's comes first.
    EXPECT_EQ(R.Out, (C.MadeSaid ? "queue " + KeyHex(KeyFile) + Made : "") + (C.OwnedSaid ? "queue " + KeyHex(KeyFile) + Owned : ""));
    // The kernel lets the creator as well as the owner use IPC_SET, so this succeeds even in the
    // row where the queue belongs to root.
    EXPECT_EQ(MsgctlAs1000(Id, IPC_SET), 0) << "which is why: its creator still may";
}

INSTANTIATE_TEST_SUITE_P(Cases, MadeOrOwned, ::testing::ValuesIn(MadeOrOwnedRows), testutil::RowName<MadeOrOwnedRow>);

TEST_F(Setup, CheckWithoutPrivilegeOnTheSoundLayout)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as other users";
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    // A member sees everything and finds nothing; another user may not read
    // the queue's state and is told so, without calling root's files faults.
    EXPECT_SILENT_SUCCESS(
        testutil::RunSetup({"--check"}, testutil::SetprivAs(1000, Group)));
    // Uid 1001 is outside the group and mode 0660 gives others nothing, so the kernel refuses to
    // show it the queue's state. That is a limit of the caller and not a finding: a line is
    // printed, yet the status is 0.
    RunResult R = testutil::RunSetup({"--check"}, testutil::SetprivAs(1001));
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "queue " + KeyHex(KeyFile) + ": the caller may not read its state, so who may post there is not checked\n");
}

} // namespace
} // namespace setuptest
