// SPDX-License-Identifier: MIT
// The real gsm_MSQ_setup, run as root in the private namespace with numeric
// ids only (the host's user and group files are never read or written):
// a fresh device, who may post afterwards, an open queue tightened with its
// records kept, the modes it refuses, --check, and its usage words. Queue
// permissions are read back with raw msgctl, records with raw msgrcv.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "tool_fixture.h"

namespace {

using testutil::KeyDir;
using testutil::KeyFile;
using testutil::RunResult;

// Given as a number so that no group entry has to exist. The expected texts and raw ids below
// spell out 4242, so a change here must be made there as well.
constexpr char Group[] = "4242"; // a group nobody on the host need have
// Follows "mode '0620' lets the group" in the message, hence the leading space. The second line is
// the hint that ends each usage error.
constexpr char RefusedTail[] = " write but not read: gsm_MSQ asks for both, so those senders would be shut out\n"
                               "Try 'gsm_MSQ_setup --help'.\n";
// Shared end of both "missing" reports of --check, with and without a key file.
constexpr char OpenTail[] = "the first gsm_MSQ will make it open to everyone (mode 0666)\n";
// Starts with a space because it follows the "(mode 0777)" of a directory report.
constexpr char DirTail[] = " without the sticky bit: the key file can be replaced, and the next gsm_MSQ "
                           "makes a new queue open to everyone\n";

// With no queue behind the path, Id holds the negative errno from ExistingQueue and the other
// fields stay 0. A Mode of 0 alone therefore does not tell a missing queue from one whose mode is
// 0; look at Id or the owner too.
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
    // Keeps only the nine permission bits, so the value compares directly with octal constants
    // such as 0660.
    P.Mode = Ds.msg_perm.mode & 0777;
    P.Uid = Ds.msg_perm.uid;
    P.Gid = Ds.msg_perm.gid;
    return P;
}

// The key as the tool prints it, worked out afresh from the file's identity through ftok. The file
// must exist by then: otherwise ftok gives -1 and the text is "0xffffffff". Tests therefore call
// this only after the key file has been made.
std::string KeyHex(const char *Path = KeyFile)
{
    char S[16];
    snprintf(S, sizeof S, "0x%08x", static_cast<unsigned>(ftok(Path, MSQ_PROJECT_ID)));
    return S;
}

// A tool started without a setpriv prefix runs with this process's uid, so this is the owner it
// gives a new queue when -u is absent.
std::string Me()
{
    return std::to_string(geteuid());
}


class Setup : public testutil::ToolTest {
protected:
    // Also called from inside test bodies that loop over several runs, to return to no directory
    // and no queue before each round.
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
    ASSERT_FALSE(Exists(KeyDir));
    // A narrow umask must not narrow what is made: senders pass through
    // the directory whoever they are.
    mode_t Old = umask(077);
    // The child inherits the umask: a directory simply made with 0755 would end up as 0755 & ~077
    // = 0700, and the mode check below would fail.
    RunResult R = testutil::RunSetup({"-g", Group});
    // Put back before the first check, because the umask belongs to the whole process and would
    // reach later tests.
    umask(Old);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    // KeyHex is evaluated after the run, when the key file is there for ftok to look at.
    EXPECT_EQ(R.Out, "directory /var/kiv: made, mode 0755\n"
                     "key file /var/kiv/GSM_CMD.MSQ: made, mode 0600\n"
                     "queue " + KeyHex() + ": made, mode 0660, owner " + Me() + ", group 4242\n");
    struct stat D {}, K {};
    ASSERT_EQ(stat(KeyDir, &D), 0);
    EXPECT_TRUE(S_ISDIR(D.st_mode));
    EXPECT_EQ(D.st_mode & 07777, 0755u);
    // lstat does not follow links, so a symbolic link in the key file's place would fail the
    // regular file check.
    ASSERT_EQ(lstat(KeyFile, &K), 0);
    EXPECT_TRUE(S_ISREG(K.st_mode));
    EXPECT_EQ(K.st_mode & 07777, 0600u);
    // The file carries no data: ftok uses only its device and inode numbers.
    EXPECT_EQ(K.st_size, 0);
    Perm P = QueuePerm();
    EXPECT_EQ(P.Mode, 0660u);
    EXPECT_EQ(P.Uid, geteuid());
    EXPECT_EQ(P.Gid, 4242u);
    EXPECT_EQ(testutil::QueueCount(), 1);
}

// Running setup twice with the same arguments must report nothing the second time. The first round
// leaves owner and mode to their defaults, the second sets all three values through long options.
TEST_F(Setup, SecondRunChangesNothing)
{
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"-g", Group}, {"--group=4242", "--owner=1000", "--mode=0640"}}) {
        SCOPED_TRACE(Args[0]);
        SetUp();
        ASSERT_EQ(testutil::RunSetup(Args).Status, 0);
        Perm First = QueuePerm();
        EXPECT_SILENT_SUCCESS(testutil::RunSetup(Args));
        Perm Second = QueuePerm();
        // An equal id shows that the queue was left standing, not removed and made again with the
        // same permissions.
        EXPECT_EQ(Second.Id, First.Id);
        EXPECT_EQ(Second.Mode, First.Mode);
        EXPECT_EQ(Second.Uid, First.Uid);
        EXPECT_EQ(Second.Gid, First.Gid);
    }
}

// The directory and the key file already exist when setup runs, so its report has the queue line
// alone. Each of the three values changes here, and each shows as old -> new.
TEST_F(Setup, OpenQueueIsTightenedInPlaceWithItsRecords)
{
    MakeKeyDir();
    for (const char *Text : {"AT+CSQ", "AT+COPS?"})
        EXPECT_SILENT_SUCCESS(testutil::RunTool({Text}));
    Perm Before = QueuePerm();
    // Stops here unless the queue starts out open, as there would be nothing to tighten.
    ASSERT_EQ(Before.Mode, 0666u);
    RunResult R = testutil::RunSetup({"-g", Group, "-u", "1000"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    // The old group is read from the queue rather than assumed: it is whatever group the creating
    // process had.
    EXPECT_EQ(R.Out, "queue " + KeyHex() + ": mode 0666 -> 0660, owner " + Me() +
                         " -> 1000, group " + std::to_string(Before.Gid) + " -> 4242\n");
    Perm After = QueuePerm();
    EXPECT_EQ(After.Id, Before.Id) << "the same queue, not a new one";
    EXPECT_EQ(After.Mode, 0660u);
    EXPECT_EQ(After.Uid, 1000u);
    EXPECT_EQ(After.Gid, 4242u);
    // The queue now belongs to 1000:4242 with mode 0660. The drain still gets in because the test
    // is root in its namespace.
    std::vector<testutil::RawRecord> Got = testutil::RawDrain(After.Id);
    ASSERT_EQ(Got.size(), 2u);
    // Compares the whole wire field, not just the text, and in posting order, so a lost, reordered
    // or rewritten record fails.
    EXPECT_EQ(Got[0].Bytes, testutil::WireText("AT+CSQ"));
    EXPECT_EQ(Got[1].Bytes, testutil::WireText("AT+COPS?"));
}

// ---- who may post afterwards --------------------------------------------

struct AccessCase {
    // The words before the colon become the test name; the rest explains the case in the failure
    // trace.
    const char *Name;
    // An ASSERT in here leaves only this function, so the test has to ask HasFailure afterwards.
    std::function<void()> Make; // the queue as the case has it
    // Whether the record of a user in group 4242, and that of a user outside it, reaches the
    // queue.
    bool MemberPosts, OtherPosts;
};

const AccessCase AccessCases[] = {
    {"no setup: gsm_MSQ made the queue open to everyone",
     [] { ASSERT_GE(Msq_Open(KeyFile), 0); }, true, true},
    {"gsm_MSQ_setup: mode 0660 for the group",
     [] { ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0); }, true, false},
    {"made by hand 0620: the group may write but not read, so members are shut out too",
     [] {
         // Makes the empty key file first, since ftok needs an existing file.
         ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
         // IPC_EXCL makes this fail rather than adopt a queue already under the key. In 0620 the
         // group digit is 2, write only. A sender asking for read and write needs 6, lacks the 4,
         // and is refused altogether.
         int Id = msgget(ftok(KeyFile, MSQ_PROJECT_ID), IPC_CREAT | IPC_EXCL | 0620);
         ASSERT_GE(Id, 0) << strerror(errno);
         struct msqid_ds Ds {};
         ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
         // msgget gives the queue its creator's group, so the group is changed afterwards.
         // Starting from the IPC_STAT result matters: IPC_SET also writes owner, mode and size
         // limit, which must stay as they were.
         Ds.msg_perm.gid = 4242;
         ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
     },
     false, false},
};

class Access : public Setup, public ::testing::WithParamInterface<AccessCase> {};

// Posts once as a member and once as another user, then reads the queue to see whose record
// arrived. The exit status cannot tell, being 0 either way.
TEST_P(Access, MemberAndOtherPostAsTheModeSays)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run gsm_MSQ as other users";
    const AccessCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    MakeKeyDir();
    C.Make();
    // Catches a fatal failure inside MakeKeyDir or Make, which by itself would not end this test.
    ASSERT_FALSE(HasFailure()) << "setup";
    // 4242 is only a supplementary group here, the primary one being 1000. Neither user owns the
    // queue, so the group digit decides for this one and the last digit for the other.
    const std::vector<std::string> Member = {"setpriv", "--reuid=1000", "--regid=1000", "--groups=4242"};
    const std::vector<std::string> Other = {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"};
    // Dropped or not, every run is silent and exits 0, as always.
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"from a member"}, Member));
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"from another user"}, Other));
    // Built in the order of the two runs, which is the order in which the records come out.
    std::vector<std::string> Want;
    if (C.MemberPosts)
        Want.emplace_back("from a member");
    if (C.OtherPosts)
        Want.emplace_back("from another user");
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), Want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Access, ::testing::ValuesIn(AccessCases),
                         [](const ::testing::TestParamInfo<AccessCase> &I) {
                             // gtest needs distinct names within a suite, so rows must differ
                             // before their colon.
                             return testutil::CaseName(I.param.Name);
                         });

// ---- modes ---------------------------------------------------------------

TEST_F(Setup, RefusesModesWhoseWritersCannotRead)
{
    // A digit of 2 is write (2) without read (4). Who is the first such class in the order owner,
    // group, others: 0622 has two and names the group. "266" shows that the leading zero is
    // optional.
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
    // The same refusal with a queue already in place: the mode is turned down before the queue is
    // touched.
    EXPECT_EQ(testutil::RunSetup({"-m", "0620"}).Status, 2);
    EXPECT_EQ(QueuePerm().Mode, 0666u);
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueuePerm().Id)), std::vector<std::string>{"AT+CSQ"});
}

TEST_F(Setup, TakesModesWhoseWritersRead)
{
    // 0400 and 0 let nobody write, so there is no writer who cannot read. 0666 is accepted too
    // when asked for outright.
    for (const char *Mode : {"0660", "0640", "600", "0400", "0", "0666"}) {
        SCOPED_TRACE(Mode);
        SetUp();
        RunResult R = testutil::RunSetup({"--mode", Mode});
        EXPECT_EQ(R.Status, 0) << R.Err;
        // Base 8 is given explicitly, so "600" without a leading zero is read as 0600 as well.
        // Reading a queue's state needs read permission, which root does without even at mode 0.
        EXPECT_EQ(QueuePerm().Mode, std::stoul(Mode, nullptr, 8));
    }
}

// ---- --check -------------------------------------------------------------

TEST_F(Setup, CheckBeforeAndAfter)
{
    // Takes one device through four states: nothing there, key file without queue, open queue,
    // locked queue. The first three exit 1 with one line of report, the last is silent with 0.
    RunResult R = testutil::RunSetup({"--check"});
    EXPECT_EQ(R.Status, 1);
    // Names the path instead of a key, since without a key file there is no key to show.
    EXPECT_EQ(R.Out, std::string("queue for /var/kiv/GSM_CMD.MSQ: missing, and so is the key file: ") + OpenTail);
    EXPECT_EQ(R.Err, "");
    EXPECT_FALSE(Exists(KeyDir)) << "--check makes nothing";

    MakeKeyDir();
    MakeOpenQueue();
    int Id = QueuePerm().Id;
    // Removes the queue but leaves the key file, so the next report can name the key.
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
    // Returns the expected output; an empty string means silence and exit 0. The changes use
    // EXPECT because gtest's ASSERT macros only work in functions returning void.
    std::function<std::string(const std::string &Base, const std::string &Key)> Change;
};

// lchown acts on a symbolic link itself, not on what it points to.
int Chown(const std::string &P, unsigned Uid, unsigned Gid)
{
    return lchown(P.c_str(), Uid, Gid);
}

const CheckCase CheckCases[] = {
    {"key directory writable by others",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0777), 0);
         return "directory " + B + "/kiv: writable by others (mode 0777)" + DirTail;
     }},
    {"key directory writable by others, sticky: no one may replace another's file",
     [](const std::string &B, const std::string &) {
         // With the sticky bit only a file's owner, the directory's owner or root may rename or
         // remove an entry, so write access for others is not reported.
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 01777), 0);
         return std::string();
     }},
    {"key directory writable by its group",
     [](const std::string &B, const std::string &) {
         EXPECT_EQ(Chown(B + "/kiv", 0, 4242), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0775), 0);
         return "directory " + B + "/kiv: writable by group 4242 (mode 0775)" + DirTail;
     }},
    {"key directory owned by another user",
     [](const std::string &B, const std::string &) {
         // The mode stays 0755: here it is the owner's own write bit that lets uid 1000 replace
         // the key file.
         EXPECT_EQ(Chown(B + "/kiv", 1000, 0), 0);
         return "directory " + B + "/kiv: writable by its owner, uid 1000 (mode 0755)" + DirTail;
     }},
    {"a directory above it writable by others",
     [](const std::string &B, const std::string &) {
         // Write access one level up is enough, as the whole kiv directory could be renamed away
         // and another put in its place.
         EXPECT_EQ(chmod(B.c_str(), 0777), 0);
         return "directory " + B + ": writable by others (mode 0777)" + DirTail;
     }},
    {"key file a symbolic link",
     [](const std::string &B, const std::string &K) {
         // The rename keeps the inode and ftok follows the link, so the key is unchanged and the
         // same queue is found. Only the link is left to report.
         EXPECT_EQ(rename(K.c_str(), (B + "/elsewhere").c_str()), 0);
         EXPECT_EQ(symlink((B + "/elsewhere").c_str(), K.c_str()), 0);
         return "key file " + K + ": not a regular file (a symbolic link)\n";
     }},
    {"key file owned by another user",
     [](const std::string &, const std::string &K) {
         EXPECT_EQ(Chown(K, 1000, 0), 0);
         return "key file " + K + ": owned by uid 1000, not by the caller (uid " + Me() + ")\n";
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
    // Static, so that rows run in one process get separate directories; SetUp clears only the
    // fixed key directory.
    static int Count = 0;
    const std::string Base = std::string(ScratchDir()) + "/check" + std::to_string(++Count);
    const std::string Key = Base + "/kiv/KEY";
    // Only Base is made by hand. Setup makes the kiv level below it.
    ASSERT_EQ(mkdir(Base.c_str(), 0755), 0);
    RunResult R = testutil::RunSetup({"-g", Group, Key});
    ASSERT_EQ(R.Status, 0) << R.Err;
    // Silence before the change proves that whatever is printed later comes from the change alone.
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

// ---- errors and words ----------------------------------------------------

TEST_F(Setup, ErrorNamesThePathAndTheReason)
{
    // The parent of the key file's directory is missing: only that one
    // level is made. The name is shown escaped, as records are.
    RunResult R = testutil::RunSetup({"/var/no\x1b[2J/kiv/KEY"});
    // Status 1 is for a failure while doing the work; wrong usage gives 2.
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/no\\x1b[2J/kiv: directory: No such file or directory\n");
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Setup, OtherUserCannotTakeRootsQueue)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    // Uid 1001 is neither the owner nor in group 4242, and the last digit of 0660 is 0, so the
    // existing queue gives it no access at all.
    RunResult R = testutil::RunSetup({"-g", "1001"}, {"setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex() + ": Permission denied\n");
    // The group is still the one root set, not the 1001 asked for.
    EXPECT_EQ(QueuePerm().Gid, 4242u);
}

TEST_F(Setup, UserWithoutRootMakesItsOwnQueueWithAnyMode)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    const std::string Dir = std::string(ScratchDir()) + "/own";
    ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0);
    // Uid 1000 must own the parent to be able to make kiv inside it.
    ASSERT_EQ(chown(Dir.c_str(), 1000, 1000), 0);
    const std::string Key = Dir + "/kiv/KEY";
    // Mode 0 shuts even the owner out of reading the queue's state: the
    // queue is made for the caller first and given the mode last.
    RunResult R = testutil::RunSetup({"-m", "0", Key}, {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    Perm P = QueuePerm(Key.c_str());
    // A missing queue would give mode 0 here too; the two checks for 1000 below show that the
    // queue was found and read.
    EXPECT_EQ(P.Mode, 0u);
    EXPECT_EQ(P.Uid, 1000u);
    EXPECT_EQ(P.Gid, 1000u);
}

TEST_F(Setup, UsageErrors)
{
    // Err is the middle of the message, between the program name and the hint. 0999 fails for not
    // being octal, 01660 is octal but above 0777.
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
        {{"--check", "-m", "0660"}, "--check changes nothing: it takes no -g, -u or -m"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Args[0]);
        RunResult R = testutil::RunSetup(C.Args);
        EXPECT_EQ(R.Status, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_setup: ") + C.Err + "\nTry 'gsm_MSQ_setup --help'.\n");
    }
    // One check after the loop covers all rows, because nothing is cleaned up between them.
    EXPECT_FALSE(Exists(KeyDir)) << "a usage error makes nothing";
}

TEST_F(Setup, HelpAndVersion)
{
    // The help is checked with rfind(text, 0), which gives 0 only when the output starts with that
    // text, so later help lines may change freely.
    RunResult R = testutil::RunSetup({"--help"});
    EXPECT_EQ(R.Status, 0);
    // --check is shown as its own form: beside -g/-u/-m it is refused.
    EXPECT_EQ(R.Out.rfind("usage: gsm_MSQ_setup [-g GROUP] [-u OWNER] [-m MODE] [KEY_FILE]\n"
                          "       gsm_MSQ_setup -c|--check [KEY_FILE]\n",
                          0),
              0u);
    EXPECT_EQ(R.Err, "");
    R = testutil::RunSetup({"-V"});
    EXPECT_EQ(R.Status, 0);
    // The version macro is joined to its neighbours as adjacent string literals, so it must itself
    // be a string literal.
    EXPECT_EQ(R.Out, "gsm_MSQ_setup " CMDMSQ_VERSION "\n");
    EXPECT_FALSE(Exists(KeyDir));
}

} // namespace
