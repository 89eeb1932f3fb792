// SPDX-License-Identifier: MIT
// What the cases of test_gsm_MSQ_setup share: the real gsm_MSQ_setup run as
// root in the private namespace with numeric ids only (the host's user and
// group files are never read or written). Queue permissions are read back
// with raw msgctl, records with raw msgrcv. Other users are made with
// setpriv (the tool: SetprivAs) or setresuid (a forked attacker: AsUser;
// both testutil.h); races are met at one exact call through the race_point
// shim (racer.h).
#pragma once

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "CmdMSQ.h"
#include "tool_fixture.h"

namespace setuptest {

using testutil::KeyDir;
using testutil::KeyFile;
using testutil::AsUser;
using testutil::ForkedUserUnavailable;
using testutil::KeyHex;
using testutil::QueueState;
using testutil::QueueStateOf;
using testutil::RunResult;

constexpr char Group[] = "4242"; // a group nobody on the host need have
// The ends of what the tool says, as literals: a tool that words them
// otherwise fails.
constexpr char RefusedTail[] = " write but not read: gsm_MSQ asks for both, so those senders would be shut out\n"
                               "Try 'gsm_MSQ_setup --help'.\n";
constexpr char OpenTail[] = "the first gsm_MSQ will make it open to everyone (mode 0666)\n";
constexpr char DirTail[] = ": the key file can be replaced, and the next gsm_MSQ makes a new queue open to everyone\n";
constexpr char RefusalTail[] = ": another user could swap what lies below it, so nothing is made or changed there\n";
// Where not every user may pass a directory on the way.
constexpr char PassTail[] = ": senders of some users may not reach the key file, so their commands are dropped\n";
constexpr char PassRefusalTail[] =
    ": senders of some users could not reach the key file, so nothing is made or changed there\n";
// The Prefix that runs a tool as uid 1000, with no supplementary groups.
extern const std::vector<std::string> User1000;

// This process's uid, as the tool shows it.
std::string Me();
// The uid that made queue Id, or ~0 when it cannot be read.
unsigned CreatorOf(int Id);
// lchown: a link itself, not what it points to.
int Chown(const std::string &P, unsigned Uid, unsigned Gid);

// What uid 1000 gets from IPC_SET (back to mode 0666) or IPC_RMID on queue
// Id: 0, or the errno.
int MsgctlAs1000(int Id, int Cmd);

// Why group 4242 and user 1000 cannot be used here, or "".
std::string OtherIdsUnavailable();
// Why this process lacks CAP_SYS_RESOURCE, which a room above msgmnb
// needs (a container may drop it from root), or "".
std::string ResourceCapUnavailable();

// A directory of a case's own for a key file elsewhere than /var/kiv: Stem
// and a number in the scratch directory, root's, mode 0755; "" when it
// cannot be made (errno says why).
std::string NewBase(const char *Stem);

// Root made the key file at boot, the queue is gone (a reboot), and uid
// 1000's gsm_MSQ posted Texts (none: one, taken again): the kernel records
// uid 1000 as the queue's creator, who may change and remove it whatever
// its owner and mode say.
void QueueMadeBy1000(const std::vector<std::string> &Texts);
// What setup says when it replaced uid 1000's empty queue.
std::string MadeAnew();
// What setup says when it refuses uid 1000's queue Id, Records waiting.
std::string Filled(int Id, unsigned Records);
// The key file's identity, which is the key: device and inode.
std::string Identity(const char *Path = KeyFile);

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

} // namespace setuptest
