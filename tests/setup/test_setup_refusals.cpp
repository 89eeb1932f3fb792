// SPDX-License-Identifier: MIT
// gsm_MSQ_setup refusing to work below a directory another user may change
// (the whole way judged before anything is changed, a directory swapped for
// a link right after it is made), ACLs and group membership deciding who
// passes, and the runs of a user who may not change the queue.
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "private_ns.h"
#include "racer.h"
#include "setup_fixture.h"

namespace setuptest {
namespace {

using testutil::RaceShimUnavailable;
using testutil::Racer;

// ---- errors and words ----------------------------------------------------

TEST_F(Setup, ErrorNamesThePathAndTheReason)
{
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // The parent of the key file's directory is missing: only that one
    // level is made. The name is shown escaped, as records are.
    RunResult R = testutil::RunSetup({"/var/no\x1b[2J/kiv/KEY"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/no\\x1b[2J: directory: No such file or directory\n");
    EXPECT_EQ(testutil::QueueCount(), 0);
    // A key file named with a slash at its end names no file: the
    // argument is named, as given.
    for (const char *Check : {"-g", "-c"}) {
        SCOPED_TRACE(Check);
        R = testutil::RunSetup({Check, std::string(Check) == "-g" ? Group : "--", "/var/kiv/"});
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/: key file: Is a directory\n");
    }
    EXPECT_EQ(testutil::QueueCount(), 0);
}

// ---- where it refuses to work -----------------------------------------------

// Each case makes the key file's surroundings under Base, where a user
// other than root may change what lies below a directory, and returns what
// setup must say on stderr; it must make nothing anywhere.
struct RefusalCase {
    const char *Name;
    // Returns only the middle of the message: the test puts the program's name before it and
    // RefusalTail after it.
    std::function<std::string(const std::string &Base)> Make;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase; without it a failing case would be shown as raw bytes.
void PrintTo(const RefusalCase &C, std::ostream *Os)
{
    *Os << C.Name;
}

const RefusalCase RefusalCases[] = {
    {"a link planted by the owner of the parent: root would make the key file where it points",
     [](const std::string &B) {
         EXPECT_EQ(Chown(B, 1000, 1000), 0);
         EXPECT_EQ(mkdir((B + "/elsewhere").c_str(), 0755), 0);
         // As uid 1000 would plant it: a link of its own.
         EXPECT_EQ(symlink((B + "/elsewhere").c_str(), (B + "/kiv").c_str()), 0);
         EXPECT_EQ(Chown(B + "/kiv", 1000, 1000), 0);
         return "directory " + B + ": owned by uid 1000 (mode 0755), who may change it whatever its mode says" +
                RefusalTail;
     }},
    {"parent writable by others",
     [](const std::string &B) {
         EXPECT_EQ(chmod(B.c_str(), 0777), 0);
         return "directory " + B + ": writable by others (mode 0777)" + RefusalTail;
     }},
    {"key directory sticky and open to all: anyone may take a name first",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/kiv").c_str(), 01777), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 01777), 0);
         return "directory " + B + "/kiv: writable by others (mode 1777)" + RefusalTail;
     }},
    {"key directory writable by its group",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/kiv").c_str(), 0775), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0775), 0);
         EXPECT_EQ(Chown(B + "/kiv", 0, 4242), 0);
         return "directory " + B + "/kiv: writable by group 4242 or an ACL entry (mode 0775)" + RefusalTail;
     }},
    {"key directory owned by another user, mode 0555",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/kiv").c_str(), 0555), 0);
         EXPECT_EQ(Chown(B + "/kiv", 1000, 1000), 0);
         return "directory " + B + "/kiv: owned by uid 1000 (mode 0555), who may change it whatever its mode says" +
                RefusalTail;
     }},
    {"a directory not every user may pass above one every user may write: neither is changed",
     [](const std::string &B) {
         EXPECT_EQ(chmod(B.c_str(), 0750), 0);
         EXPECT_EQ(mkdir((B + "/kiv").c_str(), 0777), 0);
         EXPECT_EQ(chmod((B + "/kiv").c_str(), 0777), 0);
         return "directory " + B + ": mode 0750: not every user may pass through it" + PassRefusalTail;
     }},
    {"another user's link in a sticky directory",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/pub").c_str(), 01777), 0);
         EXPECT_EQ(chmod((B + "/pub").c_str(), 01777), 0);
         EXPECT_EQ(mkdir((B + "/elsewhere").c_str(), 0755), 0);
         EXPECT_EQ(symlink("../elsewhere", (B + "/pub/l").c_str()), 0);
         EXPECT_EQ(Chown(B + "/pub/l", 1000, 1000), 0);
         EXPECT_EQ(symlink("pub/l", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B + "/kiv): writable by others (mode 1777)" +
                RefusalTail;
     }},
    {"key directory root's link through a directory every user may write",
     [](const std::string &B) {
         EXPECT_EQ(mkdir((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(chmod((B + "/pub").c_str(), 0777), 0);
         EXPECT_EQ(mkdir((B + "/pub/kiv").c_str(), 0755), 0);
         EXPECT_EQ(symlink("pub/kiv", (B + "/kiv").c_str()), 0);
         return "directory " + B + "/pub (reached through the link " + B + "/kiv): writable by others (mode 0777)" +
                RefusalTail;
     }},
};

class Refusal : public Setup, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, MakesNothingBelowADirectoryAnotherUserMayChange)
{
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const RefusalCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    const std::string Base = NewBase("refuse");
    ASSERT_NE(Base, "") << strerror(errno);
    const std::string Want = C.Make(Base);
    struct stat Before {}, After {};
    ASSERT_EQ(stat(Base.c_str(), &Before), 0);
    RunResult R = testutil::RunSetup({"-g", Group, Base + "/kiv/KEY"});
    ASSERT_EQ(stat(Base.c_str(), &After), 0);
    EXPECT_EQ(After.st_mode, Before.st_mode) << "the whole way is judged before anything is changed";
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: " + Want);
    for (const char *Key : {"/kiv/KEY", "/elsewhere/KEY", "/pub/kiv/KEY"})
        EXPECT_FALSE(Exists((Base + Key).c_str())) << Key;
    EXPECT_EQ(testutil::QueueCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(RefusalCases), testutil::RowName<RefusalCase>);

TEST_F(Setup, DirectorySwappedForALinkAfterItIsMadeIsNeverFollowed)
{
    if (const std::string Why = testutil::FirstOf({ForkedUserUnavailable(), RaceShimUnavailable()}); !Why.empty())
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

TEST_F(Setup, OwnersRunSaysWhenTheQueueIsLargerThanTheLimit)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    ASSERT_EQ(testutil::RunSetup({"-g", Group, "-u", "1000"}).Status, 0);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(QueueStateOf(KeyFile).Id, IPC_STAT, &Ds), 0);
    // IPC_SET sends the queue's room back; above msgmnb that needs a
    // privilege the owner lacks.
    testutil::SavedFile Limit("/proc/sys/kernel/msgmnb");
    ASSERT_EQ(testutil::WriteFile(Limit.Path, std::to_string(Ds.msg_qbytes / 2)), "");
    RunResult R = testutil::RunSetup({"-g", "1000"}, User1000);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) + ": its room, " +
                         std::to_string(Ds.msg_qbytes) + " bytes, is above the system's limit msgmnb (" +
                         std::to_string(Ds.msg_qbytes / 2) +
                         "), and only a process with CAP_SYS_RESOURCE may set a queue whose room exceeds it\n");
    EXPECT_EQ(QueueStateOf(KeyFile).Gid, 4242u);
}

TEST_F(Setup, OtherUserCannotTakeRootsQueue)
{
    if (!testutil::RealRoot())
        GTEST_SKIP() << "needs root of the whole machine to run as another user";
    ASSERT_EQ(testutil::RunSetup({"-g", Group}).Status, 0);
    RunResult R = testutil::RunSetup({"-g", "1001"}, testutil::SetprivAs(1001));
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) + ": not the caller's to open or change\n");
    EXPECT_EQ(QueueStateOf(KeyFile).Gid, 4242u);
}

// ---- ACLs and group membership -------------------------------------------

// Sets Path's access ACL as the kernel stores it (no ACL tools needed):
// entries of tag, permission bits and id.
int SetAcl(const char *Path, const std::vector<std::array<unsigned, 3>> &Entries)
{
    std::string Blob;
    // Appends V with its lowest byte first, the order the attribute uses on every machine:
    // Put(0x10, 2) adds the bytes 10 00.
    auto Put = [&Blob](unsigned V, int Bytes) {
        for (int I = 0; I < Bytes; ++I)
            Blob += static_cast<char>((V >> (8 * I)) & 0xff);
    };
    // A four-byte version word opens the value, and eight bytes follow for each entry: two of tag,
    // two of permissions, four of id. Five entries make 4 + 5 * 8 = 44 bytes.
    Put(2, 4);
    for (const auto &E : Entries) {
        Put(E[0], 2);
        Put(E[1], 2);
        Put(E[2], 4);
    }
    return setxattr(Path, "system.posix_acl_access", Blob.data(), Blob.size(), 0);
}

// The kernel wants entries in ascending order of these tags and demands a mask once a user is
// named. The id counts only for named entries; the others pass 0.
constexpr unsigned AclUserObj = 1, AclUser = 2, AclGroupObj = 4, AclMask = 0x10, AclOther = 0x20;

// An ACL of the owner's, group's, mask's and others' entries (the mode
// 0Mask5 as the kernel shows it) and Named users 2000.. with Perm, and
// uid 1000 with Perm1000.
std::vector<std::array<unsigned, 3>> Acl(unsigned Mask, int Named, unsigned Perm, unsigned Perm1000)
{
    std::vector<std::array<unsigned, 3>> E = {{AclUserObj, 7, 0}};
    for (int I = 0; I < Named; ++I)
        E.push_back({AclUser, Perm, 2000u + static_cast<unsigned>(I)});
    E.push_back({AclUser, Perm1000, 1000});
    E.push_back({AclGroupObj, 5, 0});
    E.push_back({AclMask, Mask, 0});
    E.push_back({AclOther, 5, 0});
    return E;
}

// /var/kiv's ACL in each case, then what --check and setup say. An ACL of
// more than 32 entries is as much the rule's as a short one.
const std::string Search = "directory /var/kiv: an ACL entry keeps some user from passing through it";
const std::string Write = "directory /var/kiv: writable by group 0 or an ACL entry (mode 0775)";

struct AclRow {
    const char *Name;
    std::vector<std::array<unsigned, 3>> Entries;
    std::string Said; // "": nothing to say
    bool Pass;        // a pass rule, not a change rule
};

void PrintTo(const AclRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const AclRow AclRows[] = {
    {"uid 1000 may not search, among 4 entries", Acl(5, 0, 5, 4), Search, true},
    {"uid 1000 may not search, among 45 entries", Acl(5, 40, 5, 4), Search, true},
    {"uid 1000 may write, among 45 entries: the mask shows it in the group bits", Acl(7, 40, 5, 7), Write, false},
    {"every entry may search, among 45 entries", Acl(5, 40, 5, 5), "", false},
};

class AclWidest : public Setup, public ::testing::WithParamInterface<AclRow> {};

TEST_P(AclWidest, AclsAreReadWholeAndJudgedByTheirWidestEntry)
{
    if (const std::string Why = testutil::WalkUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    const AclRow &C = GetParam();
    MakeKeyDir();
    ASSERT_EQ(SetAcl(KeyDir, C.Entries), 0) << strerror(errno);
    RunResult R = testutil::RunSetup({"--check"});
    EXPECT_EQ(R.Status, 1) << "no queue yet";
    if (!C.Said.empty())
        EXPECT_EQ(R.Out.rfind(C.Said + (C.Pass ? PassTail : DirTail), 0), 0u) << R.Out;
    R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, C.Said.empty() ? 0 : 1);
    EXPECT_EQ(R.Err, C.Said.empty() ? "" : "gsm_MSQ_setup: " + C.Said + (C.Pass ? PassRefusalTail : RefusalTail));
    EXPECT_EQ(Exists(KeyFile), C.Said.empty()) << "nothing is made where it refuses";
}

INSTANTIATE_TEST_SUITE_P(Cases, AclWidest, ::testing::ValuesIn(AclRows), testutil::RowName<AclRow>);

// Why the tool, built as this program is, cannot run without /proc, or "":
// the sanitizers' runtime reads it at every start and exit.
std::string SanitizerUnavailable()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the sanitizers' runtime in the tool reads /proc itself";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return "the sanitizers' runtime in the tool reads /proc itself";
#endif
#endif
    return "";
}

// A rescue shell, a chroot, early boot: no /proc. Run in a mount namespace
// of its own with /proc hidden under an empty file system, --check still
// reads an ACL whole, and setup locks a fresh device.
TEST_F(Setup, WorksWithoutProc)
{
    if (const std::string Why = testutil::FirstOf({testutil::WalkUnavailable(), ForkedUserUnavailable(), SanitizerUnavailable()});
        !Why.empty())
        GTEST_SKIP() << Why;
    const std::string Said = std::string(ScratchDir()) + "/said";
    MakeKeyDir();
    ASSERT_EQ(SetAcl(KeyDir, Acl(5, 0, 5, 4)), 0) << strerror(errno);
    pid_t Pid = fork();
    if (Pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || access("/proc/self", F_OK) == 0)
            _exit(126);
        RunResult Check = testutil::RunSetup({"--check"});
        (void)removexattr(KeyDir, "system.posix_acl_access");
        RunResult Made = testutil::RunSetup({"-g", Group});
        const std::string Text = std::to_string(Check.Status) + "\n" + Check.Out + Check.Err + "--\n" +
                                 std::to_string(Made.Status) + "\n" + Made.Out + Made.Err;
        _exit(testutil::WriteFile(Said, Text).empty() ? 0 : 125);
    }
    ASSERT_EQ(testutil::WaitStatus(Pid), 0) << "/proc could not be hidden";
    EXPECT_EQ(testutil::ReadFile(Said), "1\n" + Search + PassTail + "queue for /var/kiv/GSM_CMD.MSQ: missing, and so is the key file: " +
                                            OpenTail + "--\n0\nkey file /var/kiv/GSM_CMD.MSQ: made, mode 0600\nqueue " +
                                            KeyHex(KeyFile) + ": made, mode 0660, owner 0, group 4242\n");
    const QueueState Q = QueueStateOf(KeyFile);
    EXPECT_EQ(Q.Mode, 0660u);
    EXPECT_EQ(Q.Gid, 4242u);
}

TEST_F(Setup, FullQueueTableIsNamed)
{
    if (const std::string Why = OtherIdsUnavailable(); !Why.empty())
        GTEST_SKIP() << Why;
    // This namespace's table holds no queue more.
    testutil::SavedFile Mni("/proc/sys/kernel/msgmni");
    ASSERT_EQ(testutil::WriteFile(Mni.Path, "0"), "");
    MakeKeyDir();
    RunResult R = testutil::RunSetup({"-g", Group});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) +
                         ": the system's table of queues is full (msgmni), so none can be made\n");
    EXPECT_EQ(testutil::QueueCount(), 0);
}

} // namespace
} // namespace setuptest
