// SPDX-License-Identifier: MIT
// Faults the real gsm_MSQ meets running unattended on the device: a queue
// or key file that vanished, limits that are reached, a key file path that
// is not what it should be, a huge argument. Whatever happens the tool ends
// with status 0 and prints nothing; each case also states what must (and
// must not) have changed. The key file path and the IPC limits are those of
// the test's own namespace (private_ns.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "testutil.h"
#include "tool_fixture.h"

namespace {

using testutil::KeyDir;
using testutil::KeyFile;
constexpr char MsgMni[] = "/proc/sys/kernel/msgmni";

// Everything a case's setup leaves for its check.
struct State {
    int OldId = -1;
    struct stat Before {};
    std::string SavedMsgMni;
    // Why the case cannot run on this machine; set by a setup that found
    // something missing here, never for a step that failed.
    // cppcheck-suppress unusedStructMember ; set by the table's lambdas
    std::string Skip;
};

struct FaultCase {
    const char *Name;
    // Brings the fault about; returns what failed, or "". A failed step is
    // a failure of the case: the tool may have done nothing it should.
    std::function<std::string(State &)> Setup;
    std::vector<std::string> Texts; // one run of the tool for each
    bool AsNobody;
    std::function<void(State &)> Check;
};

// A failing case names itself in GoogleTest's output, not a dump of bytes.
void PrintTo(const FaultCase &C, std::ostream *Os)
{
    *Os << C.Name;
}

using testutil::WriteFile;

// In this process's scratch directory, not /var/kiv, so that clearing the
// key directory leaves them be; and never a name the host may have in /var.
const char *Hold() // keeps an old key file's inode in use
{
    static const std::string Path = std::string(ScratchDir()) + "/hold.MSQ";
    return Path.c_str();
}
const char *Precious() // a file the tool must never change
{
    static const std::string Path = std::string(ScratchDir()) + "/precious";
    return Path.c_str();
}

void RemoveTree(const char *Path)
{
    nftw(
        Path, [](const char *P, const struct stat *, int, struct FTW *) { return remove(P); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

std::string MakeKeyDir()
{
    return mkdir(KeyDir, 0755) == 0 ? "" : std::string("mkdir: ") + strerror(errno);
}

// The tool run as part of a setup: it must be as silent as every other run.
void RunQuietly(const std::string &Text)
{
    testutil::RunResult R = testutil::RunTool({Text});
    EXPECT_SILENT_SUCCESS(R);
}

// One run posts "old", then the key file goes away. A second name keeps the
// old inode alive, so a new file cannot get its number back, and lets the
// old key be found again.
std::string DeleteKeyFileAfterARun(State &S)
{
    std::string Err = MakeKeyDir();
    if (!Err.empty())
        return Err;
    RunQuietly("old");
    S.OldId = testutil::ExistingQueue(KeyFile);
    if (stat(KeyFile, &S.Before) != 0 || link(KeyFile, Hold()) != 0 || unlink(KeyFile) != 0)
        return std::string("cannot replace the key file: ") + strerror(errno);
    return "";
}

std::vector<std::string> Texts(const std::vector<testutil::RawRecord> &All)
{
    std::vector<std::string> Out;
    Out.reserve(All.size());
    for (const auto &R : All)
        Out.push_back(R.Type == 1 ? R.Bytes : "<type " + std::to_string(R.Type) + ">");
    return Out;
}

std::vector<std::string> Wire(const std::vector<std::string> &T)
{
    std::vector<std::string> Out;
    Out.reserve(T.size());
    for (const auto &S : T)
        Out.push_back(testutil::WireText(S));
    return Out;
}

// The queue of Path's key holds exactly these texts, and loses them now.
void ExpectQueueHolds(const char *Path, const std::vector<std::string> &Want)
{
    int Id = testutil::ExistingQueue(Path);
    ASSERT_GE(Id, 0) << Path << ": no queue: " << strerror(-Id);
    EXPECT_EQ(Texts(testutil::RawDrain(Id)), Wire(Want));
}

// A file the tool was pointed at kept its identity, mode, size and times.
void ExpectUnchanged(const char *Path, const struct stat &Before)
{
    struct stat Now {};
    ASSERT_EQ(stat(Path, &Now), 0) << Path;
    EXPECT_EQ(Now.st_ino, Before.st_ino);
    EXPECT_EQ(Now.st_mode, Before.st_mode);
    EXPECT_EQ(Now.st_size, Before.st_size);
    EXPECT_EQ(Now.st_nlink, Before.st_nlink);
    EXPECT_EQ(Now.st_mtim.tv_sec, Before.st_mtim.tv_sec);
    EXPECT_EQ(Now.st_mtim.tv_nsec, Before.st_mtim.tv_nsec);
}

std::string MakePrecious(State &S)
{
    std::string Err = WriteFile(Precious(), "device settings");
    if (Err.empty() && stat(Precious(), &S.Before) != 0)
        Err = strerror(errno);
    return Err;
}

// The largest single argument execve takes: MAX_ARG_STRLEN (128 KiB)
// counts the terminating zero byte. Cycling letters show where it was cut.
std::string HugeArgument()
{
    std::string S(128 * 1024 - 1, ' ');
    for (size_t I = 0; I < S.size(); ++I)
        S[I] = static_cast<char>('a' + I % 26);
    return S;
}

const FaultCase Cases[] = {
    {"queue removed between runs: the next run makes a new one",
     [](State &) {
         std::string Err = MakeKeyDir();
         if (!Err.empty())
             return Err;
         RunQuietly("before");
         int Id = testutil::ExistingQueue(KeyFile);
         if (Id < 0 || msgctl(Id, IPC_RMID, nullptr) != 0)
             return std::string("cannot remove the queue");
         return std::string();
     },
     {"after"}, false,
     [](State &) {
         EXPECT_EQ(testutil::QueueCount(), 1);
         ExpectQueueHolds(KeyFile, {"after"});
     }},

    {"key file deleted, the tool makes it anew: new key and queue, the old one untouched",
     [](State &S) {
         return DeleteKeyFileAfterARun(S);
     },
     {"new"}, false,
     [](State &S) {
         struct stat Now {};
         ASSERT_EQ(stat(KeyFile, &Now), 0);
         EXPECT_NE(Now.st_ino, S.Before.st_ino);
         EXPECT_EQ(testutil::QueueCount(), 2);
         EXPECT_NE(testutil::ExistingQueue(KeyFile), S.OldId);
         EXPECT_EQ(testutil::ExistingQueue(Hold()), S.OldId);
         ExpectQueueHolds(Hold(), {"old"});
         ExpectQueueHolds(KeyFile, {"new"});
     }},

    {"key file deleted and made anew by someone else: new key and queue, the old one untouched",
     [](State &S) {
         std::string Err = DeleteKeyFileAfterARun(S);
         return Err.empty() ? WriteFile(KeyFile, "") : Err;
     },
     {"new"}, false,
     [](State &S) {
         struct stat Now {};
         ASSERT_EQ(stat(KeyFile, &Now), 0);
         EXPECT_NE(Now.st_ino, S.Before.st_ino);
         EXPECT_EQ(Now.st_mode & 07777, 0644u) << "an existing key file keeps its mode";
         EXPECT_EQ(testutil::QueueCount(), 2);
         ExpectQueueHolds(Hold(), {"old"});
         ExpectQueueHolds(KeyFile, {"new"});
     }},

    {"key file missing, its directory read-only for the caller: nothing is created",
     [](State &S) {
         S.Skip = testutil::NobodyUnavailable();
         return S.Skip.empty() ? MakeKeyDir() : ""; // root's 0755: nobody may not write in it
     },
     {"AT+CSQ"}, true,
     [](State &) {
         EXPECT_EQ(access(KeyFile, F_OK), -1);
         EXPECT_EQ(testutil::QueueCount(), 0);
     }},

    {"queue count exhausted: the open fails with ENOSPC, the tool stays silent",
     [](State &S) {
         std::string Err = MakeKeyDir();
         if (!Err.empty())
             return Err;
         // Another program's queue takes the last place there is.
         if (msgget(IPC_PRIVATE, IPC_CREAT | 0600) < 0)
             return std::string("msgget: ") + strerror(errno);
         // Put back only what was lowered: where /proc/sys is read-only
         // (a container, a build chroot) nothing was, and nothing can be.
         std::string Saved = testutil::ReadFile(MsgMni);
         Err = WriteFile(MsgMni, std::to_string(testutil::QueueCount()));
         if (!Err.empty())
             S.Skip = "cannot lower msgmni in this IPC namespace (" + Err + ")";
         else
             S.SavedMsgMni = Saved;
         return std::string();
     },
     {"AT+CSQ", "again"}, false,
     [](State &) {
         EXPECT_EQ(testutil::QueueCount(), 1);
         EXPECT_EQ(testutil::ExistingQueue(KeyFile), -ENOENT);
         EXPECT_EQ(Msq_Open(KeyFile), -ENOSPC);
     }},

    {"queue byte limit lowered: records beyond it are dropped, the rest intact",
     [](State &) {
         std::string Err = MakeKeyDir();
         if (!Err.empty())
             return Err;
         int Id = Msq_Open(KeyFile);
         struct msqid_ds Ds {};
         if (Id < 0 || msgctl(Id, IPC_STAT, &Ds) != 0)
             return std::string("no queue");
         Ds.msg_qbytes = 3 * 512 + 511; // room for 3
         if (msgctl(Id, IPC_SET, &Ds) != 0)
             return std::string("IPC_SET: ") + strerror(errno);
         return std::string();
     },
     {"one", "two", "three", "four", "five"}, false,
     [](State &) {
         struct msqid_ds Ds {};
         ASSERT_EQ(msgctl(testutil::ExistingQueue(KeyFile), IPC_STAT, &Ds), 0);
         EXPECT_EQ(Ds.msg_qbytes, 4u * 512 - 1);
         ExpectQueueHolds(KeyFile, {"one", "two", "three"});
     }},

    {"key file path is a directory: used by identity, contents unchanged",
     [](State &S) {
         std::string Err = MakeKeyDir();
         if (!Err.empty())
             return Err;
         if (mkdir(KeyFile, 0700) != 0)
             return std::string("mkdir: ") + strerror(errno);
         Err = WriteFile(GSM_CMD_KEY_FILE "/inside", "keep");
         if (Err.empty() && stat(KeyFile, &S.Before) != 0)
             Err = strerror(errno);
         return Err;
     },
     {"AT+CSQ"}, false,
     [](State &S) {
         ExpectUnchanged(KeyFile, S.Before);
         EXPECT_EQ(testutil::ReadFile(GSM_CMD_KEY_FILE "/inside"), "keep");
         EXPECT_EQ(testutil::QueueCount(), 1);
         ExpectQueueHolds(KeyFile, {"AT+CSQ"});
     }},

    {"key file path is a symbolic link to a file: used by identity, never written",
     [](State &S) {
         std::string Err = MakeKeyDir();
         if (Err.empty())
             Err = MakePrecious(S);
         if (Err.empty() && symlink(Precious(), KeyFile) != 0)
             Err = std::string("symlink: ") + strerror(errno);
         return Err;
     },
     {"AT+CSQ"}, false,
     [](State &S) {
         ExpectUnchanged(Precious(), S.Before);
         EXPECT_EQ(testutil::ReadFile(Precious()), "device settings");
         struct stat L {};
         ASSERT_EQ(lstat(KeyFile, &L), 0);
         EXPECT_TRUE(S_ISLNK(L.st_mode));
         ExpectQueueHolds(Precious(), {"AT+CSQ"}); // the target's key
     }},

    {"key file path is a hard link to a file: used by identity, never written",
     [](State &S) {
         std::string Err = MakeKeyDir();
         if (Err.empty())
             Err = MakePrecious(S);
         if (Err.empty() && link(Precious(), KeyFile) != 0)
             Err = std::string("link: ") + strerror(errno);
         if (Err.empty() && stat(Precious(), &S.Before) != 0)
             Err = strerror(errno);
         return Err;
     },
     {"AT+CSQ"}, false,
     [](State &S) {
         ExpectUnchanged(Precious(), S.Before);
         EXPECT_EQ(testutil::ReadFile(Precious()), "device settings");
         ExpectQueueHolds(KeyFile, {"AT+CSQ"});
     }},

    {"argument of the kernel's maximum (128 KiB) is cut to 511 bytes",
     [](State &) { return MakeKeyDir(); },
     {HugeArgument()}, false,
     [](State &) { ExpectQueueHolds(KeyFile, {HugeArgument().substr(0, 511)}); }},
};

// The tool fixture, with a key directory that a case may have filled, and
// the files it made beside it.
class Fault : public testutil::ToolTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    State S;
    void SetUp() override
    {
        RemoveTree(KeyDir);
        unlink(Hold());
        unlink(Precious());
        ToolTest::SetUp();
    }
    void TearDown() override
    {
        if (!S.SavedMsgMni.empty())
            EXPECT_EQ(WriteFile(MsgMni, S.SavedMsgMni), "");
    }
};

TEST_P(Fault, ToolStaysSilentAndTheOutcomeHolds)
{
    const FaultCase &C = GetParam();
    SCOPED_TRACE(C.Name);
    const std::string Failed = C.Setup(S);
    if (!S.Skip.empty())
        GTEST_SKIP() << S.Skip;
    ASSERT_EQ(Failed, "") << "set-up failed";
    ASSERT_FALSE(HasFailure()) << "setup";
    const std::vector<std::string> None;
    for (const auto &Text : C.Texts) {
        SCOPED_TRACE("run with a text of " + std::to_string(Text.size()) + " bytes");
        testutil::RunResult R = testutil::RunTool({Text}, C.AsNobody ? testutil::AsNobody : None);
        EXPECT_SILENT_SUCCESS(R);
    }
    C.Check(S);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fault, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<FaultCase> &I) {
                             return testutil::CaseName(I.param.Name);
                         });

} // namespace
