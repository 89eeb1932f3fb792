// SPDX-License-Identifier: MIT
#include "setup_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_ns.h"

namespace setuptest {

const std::vector<std::string> User1000 = testutil::SetprivAs(1000);

std::string Me()
{
    return std::to_string(geteuid());
}

unsigned CreatorOf(int Id)
{
    // The creator is fixed when the queue is made and IPC_SET cannot alter it, so this differs
    // from the owner once a queue has been handed over.
    struct msqid_ds Ds {};
    return msgctl(Id, IPC_STAT, &Ds) == 0 ? Ds.msg_perm.cuid : ~0u;
}

int Chown(const std::string &P, unsigned Uid, unsigned Gid)
{
    return lchown(P.c_str(), Uid, Gid);
}

int MsgctlAs1000(int Id, int Cmd)
{
    struct msqid_ds Ds {};
    // Read with the caller's own rights, since uid 1000 may not be allowed to; -1 thus means the
    // queue could not be read, not that uid 1000 was refused.
    if (msgctl(Id, IPC_STAT, &Ds) != 0)
        return -1;
    Ds.msg_perm.mode = 0666;
    // The child's errno is lost when it exits, so it is handed back as the result.
    return AsUser(1000, [Id, Cmd, &Ds] { return msgctl(Id, Cmd, &Ds) == 0 ? 0 : errno; });
}

// Group 4242 and user 1000 exist only for root of the whole machine: the
// user namespace scripts/ns-run makes for any other caller maps that caller
// alone, and the kernel refuses ids it cannot map.
std::string OtherIdsUnavailable()
{
    return testutil::RealRoot() ? ""
                                : "needs root of the whole machine: this user namespace maps only "
                                  "the caller, not group 4242 or user 1000";
}

std::string ResourceCapUnavailable()
{
    // This test program's own status, read by itself.
    const std::string Status = testutil::ReadFile("/proc/self/status");
    const size_t At = Status.find("CapEff:");
    if (At == std::string::npos)
        return "the capabilities of this process cannot be read";
    const unsigned long long Eff = std::strtoull(Status.c_str() + At + 7, nullptr, 16);
    // CAP_SYS_RESOURCE is bit 24: a mask of 1ffffffffff shifts to 1ffff, whose lowest bit is 1,
    // while 1fffeffffff shifts to 1fffe and gives 0.
    return (Eff >> 24 & 1) != 0 ? "" : "needs CAP_SYS_RESOURCE, which root lacks here: only it may exceed msgmnb";
}

std::string NewBase(const char *Stem)
{
    // One count serves every Stem, so a directory name never comes twice in a process.
    static int Count = 0;
    const std::string Base = std::string(ScratchDir()) + "/" + Stem + std::to_string(++Count);
    return mkdir(Base.c_str(), 0755) == 0 ? Base : "";
}

void QueueMadeBy1000(const std::vector<std::string> &Texts)
{
    ASSERT_EQ(testutil::WriteFile(KeyFile, ""), "");
    ASSERT_EQ(chmod(KeyFile, 0600), 0);
    for (const std::string &T : Texts)
        EXPECT_SILENT_SUCCESS(testutil::RunTool({T}, User1000));
    // A queue has a creator only once it exists, so an empty one needs a post that is taken out
    // again; the count of 1 shows that the silent tool did post.
    if (Texts.empty()) {
        EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+TAKEN"}, User1000));
        EXPECT_EQ(testutil::RawDrain(QueueStateOf(KeyFile).Id).size(), 1u);
    }
    // A failed ASSERT leaves only this helper, so a caller has to look at HasFailure itself.
    ASSERT_EQ(CreatorOf(QueueStateOf(KeyFile).Id), 1000u);
}

std::string MadeAnew()
{
    return "queue " + KeyHex(KeyFile) + ": made anew, mode 0660, owner " + Me() +
           ", group 4242: uid 1000 made the old one, which was empty, and could have undone any lock\n";
}

std::string Filled(int Id, unsigned Records)
{
    const std::string N = std::to_string(Records), Ids = std::to_string(Id);
    return "gsm_MSQ_setup: /var/kiv/GSM_CMD.MSQ: queue with key " + KeyHex(KeyFile) + " (id " + Ids +
           "): made by uid 1000, who could undo any lock, and " + N +
           (Records == 1 ? " record waits" : " records wait") +
           " there, of unknown origin, so nothing is changed; take " + (Records == 1 ? "it" : "them") +
           " out with 'gsm_MSQ_peek -d > FILE' or remove "
           "the queue with 'ipcrm -q " + Ids + "', then run again; or reboot\n";
}

std::string Identity(const char *Path)
{
    struct stat St {};
    // The full numbers are compared because ftok keeps only the low bits of each, so two files can
    // share a key.
    return lstat(Path, &St) == 0 ? std::to_string(St.st_dev) + ":" + std::to_string(St.st_ino) : "missing";
}

} // namespace setuptest
