// SPDX-License-Identifier: MIT
// gsm_MSQ_peek for monitors: --metrics, exactly the bytes of Prometheus's
// text format against a queue made with raw calls and its times as the
// kernel stamped them; a queue that is not there as a value, one the caller
// may not read as an error; --output replacing its file whole; --stuck
// against a clock set where the case needs it.
#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "racer.h"

#include "peek_fixture.h"

namespace peektest {
namespace {

using testutil::Racer;

// The metric families, their help and their order: a contract with every
// monitor's rules, spelt out here rather than taken from the tool.
std::string Exposition(long long Present, long long Records, long long Bytes, long long Capacity,
                       long long Sent, long long Received, long long Running = 0,
                       const std::string &Key = KeyFile)
{
    const struct {
        const char *Name, *Help;
        long long Value;
    } Families[] = {
        {"gsm_msq_build_info", "gsm_MSQ_peek's version, in its label; always 1.", 1},
        {"gsm_msq_queue_present",
         "Whether the GSM command queue exists: 1, or 0 when its key file or the queue is missing.", Present},
        {"gsm_msq_queue_records", "Records waiting in the queue (msg_qnum).", Records},
        {"gsm_msq_queue_bytes", "Bytes of the records waiting in the queue (msg_cbytes).", Bytes},
        {"gsm_msq_queue_capacity_bytes", "Bytes the queue may hold (msg_qbytes); a send that does not fit is dropped.",
         Capacity},
        {"gsm_msq_queue_last_send_timestamp_seconds",
         "Time of the last send into the queue, Unix seconds (msg_stime); 0 for never.", Sent},
        {"gsm_msq_queue_last_receive_timestamp_seconds",
         "Time of the last receive from the queue, Unix seconds (msg_rtime); 0 for never.", Received},
        {"gsm_msq_queue_last_receiver_running",
         "Whether a process with the last receiver's pid (msg_lrpid) exists: 1, else 0.", Running},
    };
    std::string S;
    for (const auto &F : Families)
        S += std::string("# HELP ") + F.Name + " " + F.Help + "\n# TYPE " + F.Name + " gauge\n" + F.Name +
             "{key_file=\"" + Key + "\"" +
             (F.Value == 1 && F.Name == Families[0].Name ? std::string(",version=\"") + CMDMSQ_VERSION + "\"" : "") +
             "} " + std::to_string(F.Value) + "\n";
    return S;
}

const std::string Absent = Exposition(0, 0, 0, 0, 0, 0);

// The queue as a foreign program makes it: the key file, then ftok with
// 109 and msgget with IPC_CREAT, never through the module or the tools.
int RawQueue()
{
    EXPECT_EQ(testutil::WriteFile(KeyFile, ""), "");
    key_t Key = ftok(KeyFile, 109);
    EXPECT_NE(Key, -1) << strerror(errno);
    int Id = msgget(Key, IPC_CREAT | 0666);
    EXPECT_GE(Id, 0) << strerror(errno);
    return Id;
}

// A directory of the test's own under the private /var, empty.
std::string FreshDir(mode_t Mode = 0755)
{
    static int Count = 0;
    const std::string Dir = "/var/cmdmsq-textfile-" + std::to_string(++Count);
    EXPECT_EQ(mkdir(Dir.c_str(), 0700), 0) << strerror(errno);
    EXPECT_EQ(chmod(Dir.c_str(), Mode), 0);
    return Dir;
}

// The names in Dir, sorted, "." and ".." left out.
std::vector<std::string> Entries(const std::string &Dir)
{
    std::vector<std::string> Names;
    DIR *D = opendir(Dir.c_str());
    if (D == nullptr)
        return {"<" + std::string(strerror(errno)) + ">"};
    while (const struct dirent *E = readdir(D))
        if (strcmp(E->d_name, ".") != 0 && strcmp(E->d_name, "..") != 0)
            Names.emplace_back(E->d_name);
    closedir(D);
    std::sort(Names.begin(), Names.end());
    return Names;
}

mode_t ModeOf(const std::string &Path)
{
    struct stat St {};
    EXPECT_EQ(lstat(Path.c_str(), &St), 0) << Path << ": " << strerror(errno);
    return St.st_mode & 07777;
}

// Sets the queue's capacity (msg_qbytes) with a raw IPC_SET.
void SetCapacity(int Id, unsigned long Bytes)
{
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0) << strerror(errno);
    Ds.msg_qbytes = Bytes;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
}

// Every family, in order, with the values the kernel holds; looking takes
// nothing and writes the same bytes into a file.
TEST_F(Peek, MetricsAreTheQueuesStateExactly)
{
    MakeKeyDir();
    int Id = RawQueue();
    SetCapacity(Id, 4000);
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("AT+CSQ")), 0);
    ASSERT_EQ(testutil::RawSend(Id, 7, "foreign"), 0);
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("AT+COPS?")), 0);
    testutil::RawRecord Taken;
    ASSERT_TRUE(testutil::RawReceive(Id, Taken));
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    ASSERT_NE(Ds.msg_stime, 0);
    ASSERT_NE(Ds.msg_rtime, 0);
    // Two records are left: 7 bytes and 512; the capacity is the one set.
    // The last receiver is this test, which runs. qemu-user's IPC_STAT
    // loses the pids (8-byte words where aarch64 has 4-byte ones): there
    // that gauge is not checked.
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    const bool PidLost = Ds.msg_lrpid != getpid() || (Emulator != nullptr && *Emulator != '\0');
    const std::string Want = Exposition(1, 2, 519, 4000, Ds.msg_stime, Ds.msg_rtime, 1);
    auto Seen = [PidLost](std::string Out) {
        const std::string Gone = "gsm_msq_queue_last_receiver_running{key_file=\"/var/kiv/GSM_CMD.MSQ\"} 0\n";
        if (size_t At = Out.find(Gone); PidLost && At != std::string::npos)
            Out.replace(At + Gone.size() - 2, 1, "1");
        return Out;
    };
    QueueState Before = Now();

    for (const char *Opt : {"--metrics", "-m"}) {
        SCOPED_TRACE(Opt);
        RunResult R = RunPeek({Opt});
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Err, "");
        EXPECT_EQ(Seen(R.Out), Want);
    }

    EXPECT_TRUE(Now() == Before) << "looking changed the queue";
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << "the metrics on standard output are checked; into a file " << Why;

    // Whatever the caller's umask, a reader of another user may read it.
    const std::string Dir = FreshDir();
    const std::string File = Dir + "/gsm_msq.prom";
    mode_t Was = umask(077);
    RunResult R = RunPeek({"--metrics", "--output", File});
    umask(Was);
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(Seen(testutil::ReadFile(File)), Want);
    EXPECT_EQ(ModeOf(File), 0644u);
    EXPECT_EQ(Entries(Dir), std::vector<std::string>{"gsm_msq.prom"});
    EXPECT_TRUE(Now() == Before) << "looking changed the queue";
}

// No key directory, no key file, no queue, or a queue removed between
// opening it and reading its state: a value a scrape reads (present 0),
// and nothing waits, so nothing is stuck. Nothing is made.
struct AbsentRow {
    const char *Name;
    bool Dir, File, Queue, RemovedMeanwhile;
};

void PrintTo(const AbsentRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const AbsentRow AbsentRows[] = {
    {"no key directory", false, false, false, false},
    {"no key file", true, false, false, false},
    {"a key file and no queue", true, true, false, false},
    {"a queue removed before its state was read", true, true, true, true},
};

class QueueNotThere : public Peek, public ::testing::WithParamInterface<AbsentRow> {};

TEST_P(QueueNotThere, IsAValueNotAnError)
{
    const AbsentRow &C = GetParam();
    if (C.RemovedMeanwhile && !testutil::RaceShimUnavailable().empty())
        GTEST_SKIP() << testutil::RaceShimUnavailable();
    if (C.Dir)
        MakeKeyDir();
    if (C.File)
        ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    if (C.Queue)
        ASSERT_EQ(testutil::RawSend(RawQueue(), 1, testutil::WireText("AT+CSQ")), 0);
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"--metrics"}, std::vector<std::string>{"--stuck", "1"}}) {
        SCOPED_TRACE(Args[0]);
        RunResult R;
        if (C.RemovedMeanwhile) {
            Racer Race([](const std::string &, int &) {
                struct msqid_ds Ds {};
                return msgctl(testutil::ExistingQueue(KeyFile), IPC_RMID, &Ds) == 0 ? Racer::Acted
                                                                                    : Racer::ActFailed;
            });
            R = RunPeek(Args, Race.Prefix("stat"));
            EXPECT_EQ(Race.Finish(), Racer::Acted);
            EXPECT_EQ(Race.Met("stat"), 1);
        } else {
            R = RunPeek(Args);
        }
        // --stuck cannot tell without a key file: its own status, and why.
        const bool CannotTell = Args[0] == "--stuck" && !C.File;
        EXPECT_EQ(R.Status, CannotTell ? 3 : 0);
        EXPECT_EQ(R.Err, CannotTell ? "gsm_MSQ_peek: /var/kiv/GSM_CMD.MSQ: key file: No such file or directory\n" : "");
        EXPECT_EQ(R.Out, Args[0] == "--metrics" ? Absent : "");
        EXPECT_EQ(Exists(KeyDir), C.Dir);
        EXPECT_EQ(Exists(KeyFile), C.File);
        EXPECT_EQ(testutil::QueueCount(), 0);
        if (C.Queue) // made again for --stuck
            ASSERT_EQ(testutil::RawSend(RawQueue(), 1, testutil::WireText("AT+CSQ")), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueNotThere, ::testing::ValuesIn(AbsentRows), testutil::RowName<AbsentRow>);

// What the caller may not read is an error, said on one line with status
// 1 (--stuck: 3, it cannot tell), not a queue absent: a scrape must not
// read "nothing waits" from a queue it cannot see. A file written before
// is left as it was. One row a run, so that a row that skips skips alone.
struct DeniedRow {
    const char *Name;
    mode_t DirMode;
    bool KeyDenied; // else the queue's mode denies it
    std::vector<std::string> Args;
};
void PrintTo(const DeniedRow &R, std::ostream *Os)
{
    *Os << R.Name;
}
const DeniedRow DeniedRows[] = {
    {"queue mode 0600, metrics", 0755, false, {"--metrics"}},
    {"queue mode 0600, metrics into a file", 0755, false, {"--metrics", "-o", "F"}},
    {"queue mode 0600, stuck", 0755, false, {"--stuck", "1"}},
    {"key directory nobody may search, metrics", 0700, true, {"--metrics"}},
    {"key directory nobody may search, metrics into a file", 0700, true, {"--metrics", "-o", "F"}},
    {"key directory nobody may search, stuck", 0700, true, {"--stuck", "1"}},
};
class Denied : public Peek, public ::testing::WithParamInterface<DeniedRow> {};

TEST_P(Denied, WhatTheCallerMayNotReadIsAnError)
{
    const DeniedRow &C = GetParam();
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs real root to run the tool as user nobody";
    MakeKeyDir();
    int Id = RawQueue();
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("secret")), 0);
    const std::string Dir = FreshDir();
    ASSERT_EQ(chown(Dir.c_str(), 65534, 65534), 0);
    const std::string File = Dir + "/gsm_msq.prom";
    ASSERT_EQ(testutil::WriteFile(File, "old\n"), "");
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    Ds.msg_perm.mode = 0600;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0);
    ASSERT_EQ(chmod(KeyDir, C.DirMode), 0);
    std::vector<std::string> Args = C.Args;
    if (Args.back() == "F")
        Args.back() = File;
    RunResult R = RunPeek(Args, testutil::AsNobody);
    ASSERT_EQ(chmod(KeyDir, 0755), 0);
    if (std::string Why = testutil::SetprivRefused(R); !Why.empty())
        GTEST_SKIP() << Why;
    EXPECT_EQ(R.Status, Args[0] == "--stuck" ? 3 : 1) << "--stuck cannot tell";
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err.rfind(C.KeyDenied ? "gsm_MSQ_peek: /var/kiv/GSM_CMD.MSQ: key file: Permission denied\n"
                                      : "gsm_MSQ_peek: /var/kiv/GSM_CMD.MSQ: queue ",
                          0),
              0u)
        << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, ": Permission denied\n")) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line";
    EXPECT_EQ(testutil::ReadFile(File), "old\n");
    EXPECT_EQ(Entries(Dir), std::vector<std::string>{"gsm_msq.prom"});
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(Id)), std::vector<std::string>{"secret"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Denied, ::testing::ValuesIn(DeniedRows), testutil::RowName<DeniedRow>);

// The file changes only by the rename: just before it, the old file is
// whole in place and the new one whole under a name no "*.prom" reader
// takes; a rename that fails leaves the old file and no temporary one.
TEST_F(Peek, OutputReplacesTheFileWhole)
{
    if (const std::string Why = testutil::FirstOf({testutil::WalkUnavailable(), testutil::RaceShimUnavailable()});
        !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Dir = FreshDir();
    const std::string File = Dir + "/gsm_msq.prom";
    ASSERT_EQ(testutil::WriteFile(File, "old\n"), "");
    std::string Temp;
    Racer Race([&](const std::string &, int &) {
        EXPECT_EQ(testutil::ReadFile(File), "old\n");
        std::vector<std::string> Names = Entries(Dir);
        EXPECT_EQ(Names.size(), 2u);
        Temp = Names.front(); // "." sorts first
        EXPECT_EQ(Temp.rfind(".gsm_msq.prom.", 0), 0u) << Temp;
        EXPECT_EQ(ModeOf(Dir + "/" + Temp), 0644u);
        EXPECT_EQ(testutil::ReadFile(Dir + "/" + Temp), Absent);
        return Racer::Acted;
    });
    RunResult R = RunPeek({"-m", "-o", File}, Race.Prefix("rename"));
    EXPECT_EQ(Race.Finish(), Racer::Acted);
    EXPECT_EQ(Race.Met("rename"), 1);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(testutil::ReadFile(File), Absent);
    EXPECT_EQ(Entries(Dir), std::vector<std::string>{"gsm_msq.prom"});

    // The name taken by a directory just before the rename.
    ASSERT_EQ(testutil::WriteFile(File, "old\n"), "");
    Racer Taken([&](const std::string &, int &) {
        const std::string Aside = Dir + "/aside";
        return rename(File.c_str(), Aside.c_str()) == 0 && mkdir(File.c_str(), 0755) == 0 &&
                       testutil::WriteFile(File + "/inside", "").empty()
                   ? Racer::Acted
                   : Racer::ActFailed;
    });
    R = RunPeek({"-m", "-o", File}, Taken.Prefix("rename"));
    EXPECT_EQ(Taken.Finish(), Racer::Acted);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_peek: " + File + ": renaming it into place: Is a directory\n");
    EXPECT_EQ(Entries(Dir), (std::vector<std::string>{"aside", "gsm_msq.prom"}));
    EXPECT_EQ(testutil::ReadFile(Dir + "/aside"), "old\n");
}

// A write that fails (a full file system) is said, and leaves the old
// file and no temporary one.
TEST_F(Peek, OutputThatCannotBeWrittenLeavesTheOldFile)
{
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Dir = FreshDir();
    // Two pages: one for the old file, one for a filler.
    ASSERT_EQ(mount("cmdmsq-full", Dir.c_str(), "tmpfs", 0, "size=8k,mode=0755"), 0) << strerror(errno);
    const std::string File = Dir + "/gsm_msq.prom";
    ASSERT_EQ(testutil::WriteFile(File, "old\n"), "");
    ASSERT_EQ(testutil::WriteFile(Dir + "/filler", std::string(4096, 'x')), "");
    RunResult R = RunPeek({"--metrics", "--output", File});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_peek: " + File + ": writing it: No space left on device\n");
    EXPECT_EQ(testutil::ReadFile(File), "old\n");
    EXPECT_EQ(Entries(Dir), (std::vector<std::string>{"filler", "gsm_msq.prom"}));
    EXPECT_EQ(umount(Dir.c_str()), 0) << strerror(errno);
}

// Where the file may go, by gsm_MSQ_setup's rule for the key file's
// directory: one that another user could change under the tool is refused,
// sticky or not, and nothing is written; a path that names no file in a
// directory is an error.
TEST_F(Peek, OutputDirectoriesOthersCouldChangeAreRefused)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs real root: the directories are given to other users";
    const struct {
        const char *Name;
        mode_t Mode;
        uid_t Owner;
        const char *Why; // nullptr: written
    } Cases[] = {
        {"every user may write", 0777, 0, "writable by others (mode 0777)"},
        {"the group may write", 0775, 0, "writable by group 0 or an ACL entry (mode 0775)"},
        {"every user may write, sticky", 01777, 0, "writable by others (mode 1777)"},
        {"another user's", 0755, 1000, "owned by uid 1000 (mode 0755), who may change it whatever its mode says"},
        {"root's", 0755, 0, nullptr},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Dir = FreshDir(C.Mode);
        ASSERT_EQ(chown(Dir.c_str(), C.Owner, 0), 0) << strerror(errno);
        ASSERT_EQ(chmod(Dir.c_str(), C.Mode), 0);
        const std::string File = Dir + "/gsm_msq.prom";
        RunResult R = RunPeek({"-m", "-o", File});
        EXPECT_EQ(R.Status, C.Why == nullptr ? 0 : 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, C.Why == nullptr ? ""
                                          : "gsm_MSQ_peek: " + File + ": directory " + Dir + ": " + C.Why +
                                                ": not written\n");
        EXPECT_EQ(Entries(Dir), C.Why == nullptr ? std::vector<std::string>{"gsm_msq.prom"}
                                                 : std::vector<std::string>{});
    }
    const std::string Dir = FreshDir();
    const struct {
        std::string Path, Err;
    } Paths[] = {
        {Dir + "/", "names a directory, not a file"},
        {Dir + "/missing/gsm_msq.prom", "reaching its directory: No such file or directory"},
    };
    for (const auto &P : Paths) {
        SCOPED_TRACE(P.Path);
        RunResult R = RunPeek({"-m", "-o", P.Path});
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, "gsm_MSQ_peek: " + P.Path + ": " + P.Err + "\n");
        EXPECT_EQ(Entries(Dir), std::vector<std::string>{});
    }
}

// A target that exists and is not a regular file is refused as it is: as
// root a rename would have made /dev/null, a FIFO or a link's place a
// regular file. Nothing is written and nothing is left beside it.
struct TargetRow {
    const char *Name;
    const char *Kind; // as the tool names it
    int (*Make)(const char *Path);
};
void PrintTo(const TargetRow &R, std::ostream *Os)
{
    *Os << R.Name;
}
const TargetRow TargetRows[] = {
    {"a FIFO", "a FIFO", [](const char *P) { return mkfifo(P, 0644); }},
    {"a link to a regular file", "a symbolic link",
     [](const char *P) { return testutil::WriteFile("/var/cmdmsq-linked", "kept\n").empty() ? symlink("/var/cmdmsq-linked", P) : -1; }},
    {"a link to nothing", "a symbolic link", [](const char *P) { return symlink("/var/cmdmsq-nowhere", P); }},
    {"a link to /dev/null", "a symbolic link", [](const char *P) { return symlink("/dev/null", P); }},
    {"a directory", "a directory", [](const char *P) { return mkdir(P, 0755); }},
    {"a character device", "a device", [](const char *P) { return mknod(P, S_IFCHR | 0666, makedev(1, 3)); }},
};
class OutputTarget : public Peek, public ::testing::WithParamInterface<TargetRow> {};

TEST_P(OutputTarget, ThatIsNotARegularFileIsLeftAsItIs)
{
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const TargetRow &C = GetParam();
    const std::string Dir = FreshDir();
    const std::string File = Dir + "/gsm_msq.prom";
    if (C.Make(File.c_str()) != 0 && C.Kind == std::string("a device"))
        GTEST_SKIP() << "mknod: " << strerror(errno) << ": no right to make a device here";
    struct stat Before {}, After {};
    ASSERT_EQ(lstat(File.c_str(), &Before), 0) << strerror(errno);
    RunResult R = RunPeek({"-m", "-o", File});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "gsm_MSQ_peek: " + File + ": not a regular file (" + C.Kind + "): left as it is\n");
    ASSERT_EQ(lstat(File.c_str(), &After), 0);
    EXPECT_EQ(After.st_ino, Before.st_ino);
    EXPECT_EQ(After.st_mode, Before.st_mode);
    EXPECT_EQ(Entries(Dir), std::vector<std::string>{"gsm_msq.prom"});
    if (C.Kind == std::string("a symbolic link") && Exists("/var/cmdmsq-linked"))
        EXPECT_EQ(testutil::ReadFile("/var/cmdmsq-linked"), "kept\n");
    EXPECT_FALSE(Exists("/var/cmdmsq-nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputTarget, ::testing::ValuesIn(TargetRows), testutil::RowName<TargetRow>);

// A stop signal at the rename ends the tool only once the file took its
// name: no temporary is left behind; an empty path is a usage error.
TEST_F(Peek, OutputStoppedAtTheRenameLeavesNoTemporary)
{
    if (const std::string Why = testutil::FirstOf({testutil::WalkUnavailable(), testutil::RaceShimUnavailable()});
        !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Dir = FreshDir();
    const std::string File = Dir + "/gsm_msq.prom";
    Racer Race([](const std::string &, int &) { return Racer::Acted; });
    RunResult R = RunPeek({"-m", "-o", File}, Race.Prefix("rename@15"));
    (void)Race.Finish();
    EXPECT_EQ(Race.Met("rename@15"), 1) << "the signal came at the rename";
    EXPECT_EQ(Entries(Dir), std::vector<std::string>{"gsm_msq.prom"});
    EXPECT_EQ(testutil::ReadFile(File), Absent);
    EXPECT_USAGE_ERROR(RunPeek({"-m", "-o", ""}), "gsm_MSQ_peek", "invalid output file '': an empty path names no file");
}

// Stuck: records wait and nothing was received for more than SECONDS, by
// the clock against the kernel's own stamps: the last receive, or, for a
// queue never received from, its last change. Exactly SECONDS is not
// more; a clock set back before the stamp is never stuck; an empty queue
// never is.
TEST_F(Peek, StuckWhenRecordsWaitAndNothingWasReceived)
{
    if (const std::string Why = testutil::RaceShimUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    MakeKeyDir();
    int Id = RawQueue();
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("AT+CSQ")), 0);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    ASSERT_EQ(Ds.msg_rtime, 0);
    const long long Made = Ds.msg_ctime;
    const std::string Head = "gsm_MSQ_peek: /var/kiv/GSM_CMD.MSQ: stuck: ";
    auto AtClock = [](long long Clock, const std::string &Seconds) {
        return RunPeek({"--stuck", Seconds}, testutil::Preloaded("CMDMSQ_RACE_LIB",
                                                                 {"CMDMSQ_RACE_CLOCK=" + std::to_string(Clock)}));
    };
    struct Case {
        const char *Name;
        long long Clock;
        const char *Seconds;
        std::string Out; // "": exit 0
    };
    auto Check = [&](const Case &C) {
        SCOPED_TRACE(C.Name);
        RunResult R = AtClock(C.Clock, C.Seconds);
        EXPECT_EQ(R.Status, C.Out.empty() ? 0 : 1);
        EXPECT_EQ(R.Err, "");
        EXPECT_EQ(R.Out, C.Out);
    };
    for (const Case &C : {
             Case{"never received, made 60 s ago, bound 60", Made + 60, "60", ""},
             Case{"never received, made 61 s ago, bound 60", Made + 61, "60",
                  Head + "1 record waiting, none ever received, the queue made or set 61 s ago\n"},
             Case{"clock set back before the queue was made", Made - 100, "1", ""},
         })
        Check(C);

    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("AT+COPS?")), 0);
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("AT+CREG?")), 0);
    testutil::RawRecord Taken;
    ASSERT_TRUE(testutil::RawReceive(Id, Taken));
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    const long long Received = Ds.msg_rtime;
    ASSERT_NE(Received, 0);
    for (const Case &C : {
             Case{"received 300 s ago, bound 300", Received + 300, "300", ""},
             Case{"received 3600 s ago, bound 300", Received + 3600, "300",
                  Head + "2 records waiting, none received for 3600 s\n"},
         })
        Check(C);

    (void)testutil::RawDrain(Id);
    Check({"nothing waits", Received + 3600, "300", ""});
    EXPECT_EQ(testutil::QueueCount(), 1);
}

// The options that go together and those that do not.
TEST_F(Peek, MetricsAndStuckUsageErrors)
{
    const struct {
        std::vector<std::string> Args;
        std::string What;
    } Cases[] = {
        {{"--metrics", "--json"}, "--metrics goes alone: not with --json, --drain or --stuck"},
        {{"-m", "-d"}, "--metrics goes alone: not with --json, --drain or --stuck"},
        {{"-m", "-s", "5"}, "--metrics goes alone: not with --json, --drain or --stuck"},
        {{"--stuck", "5", "--json"}, "--stuck goes alone: not with --json or --drain"},
        {{"-s", "5", "-d"}, "--stuck goes alone: not with --json or --drain"},
        {{"--output", "f"}, "--output writes the metrics: it needs --metrics"},
        {{"-j", "-o", "f"}, "--output writes the metrics: it needs --metrics"},
        {{"--stuck", "0"}, "invalid seconds '0'"},
        {{"--stuck", "-5"}, "invalid seconds '-5'"},
        {{"--stuck", "5s"}, "invalid seconds '5s'"},
        {{"--stuck"}, "option '--stuck' requires an argument"},
        {{"-m", "-o"}, "option requires an argument -- 'o'"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.What);
        EXPECT_USAGE_ERROR(RunPeek(C.Args), "gsm_MSQ_peek", C.What);
    }
}

} // namespace
} // namespace peektest
