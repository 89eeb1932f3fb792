// SPDX-License-Identifier: MIT
// The queue module against real System V queues, with a private key file.
// Records are read back with raw msgrcv as well as the module's receive, so
// the wire format is checked on its own.
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "queue_fixture.h"
#include "testutil.h"
#include "tool_fixture.h"

using testutil::RawRecord;

namespace {

// Adds nothing to its base, which supplies the Id, Key and Dir the tests use; the class name
// becomes the suite name.
class Queue : public testutil::QueueTest {};

// Sends through the module but reads back raw, so an error in the module's send can't be hidden by
// a matching one in its receive.
TEST_F(Queue, SendPutsTheWireRecord)
{
    const std::string Long(5000, 'x');
    // The longest text that still leaves room for a terminator in 512 bytes. The 512-byte case
    // after it loses just its last byte, which pins the cut to the exact length.
    const std::string Exact511(511, 'a');
    const struct {
        const char *Name;
        long Type;
        std::string Text;
    } Cases[] = {
        {"empty text is 512 zero bytes", 1, ""},
        {"short text is zero-filled", 1, "AT+CSQ"},
        {"511 bytes fit with their terminator", 1, Exact511},
        {"512 bytes are cut to 511", 7, std::string(512, 'b')},
        {"thousands of bytes are cut to 511", 1, Long},
        {"non-ASCII bytes pass as they are", 3, "\xc3\xa9\xff\x01\x7f end"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_EQ(Msq_SendEvent(Id, C.Type, C.Text.c_str()), 0) << strerror(errno);
        RawRecord R;
        ASSERT_TRUE(testutil::RawReceive(Id, R));
        EXPECT_EQ(R.Type, C.Type);
        // The literal 512 checks the record size independently of MSQ_MESSAGE_SIZE and of the
        // helper that builds the expected bytes.
        ASSERT_EQ(R.Bytes.size(), 512u);
        EXPECT_EQ(R.Bytes, testutil::WireText(C.Text));
    }
}

TEST_F(Queue, RecordsComeBackInOrderWithTheirTypes)
{
    // The two types differ so that the test shows receive taking the head record whatever its
    // type, and reporting the type of that record.
    ASSERT_EQ(Msq_SendEvent(Id, 1, "first"), 0);
    ASSERT_EQ(Msq_SendEvent(Id, 2, "second"), 0);
    long Type = 0;
    char Buf[MSQ_MESSAGE_SIZE];
    ASSERT_EQ(Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf), 0);
    EXPECT_EQ(Type, 1);
    EXPECT_STREQ(Buf, "first");
    ASSERT_EQ(Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf), 0);
    EXPECT_EQ(Type, 2);
    EXPECT_STREQ(Buf, "second");
    EXPECT_EQ(Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf), -ENOMSG);
}

TEST_F(Queue, ReceiveFillsTheCallersBuffer)
{
    // Every case: the text (cut to Len - 1), then zero up to the last byte.
    // Guard bytes after the buffer show nothing is written past it.
    const struct {
        const char *Name;
        std::string Wire; // bytes put on the queue raw, as any sender might
        int Len;
        // Only the text is given here; it is padded with zeros to Len before the comparison.
        std::string Want;
    } Cases[] = {
        {"module record, roomy buffer", testutil::WireText("AT+CFUN=1"), 64, "AT+CFUN=1"},
        {"ten bytes into eight", testutil::WireText("0123456789"), 8, "0123456"},
        {"one-byte buffer holds only the terminator", testutil::WireText("abc"), 1, ""},
        {"511-byte text whole", testutil::WireText(std::string(511, 'q')), 600, std::string(511, 'q')},
        {"short foreign record without terminator", "abc", 64, "abc"},
        {"foreign bytes after the terminator are dropped", std::string("ab\0cd", 5), 64, "ab"},
        {"full 512 bytes without terminator", std::string(512, 'z'), 600, std::string(512, 'z')},
        {"empty foreign record", "", 16, ""},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_EQ(testutil::RawSend(Id, 5, C.Wire), 0) << strerror(errno);
        // The fill is not zero, so both missing zero-fill and overrun are visible. With Len 8 the
        // string has 24 bytes: 0 to 7 must become "0123456" and a zero, 8 to 23 must still be
        // 0x55.
        std::string Buf(static_cast<size_t>(C.Len) + 16, '\x55');
        long Type = 0;
        ASSERT_EQ(Msq_ReceiveEvent(Id, &Type, &Buf[0], C.Len), 0);
        EXPECT_EQ(Type, 5);
        std::string Want = C.Want;
        Want.resize(static_cast<size_t>(C.Len), '\0');
        EXPECT_EQ(Buf.substr(0, static_cast<size_t>(C.Len)), Want);
        EXPECT_EQ(Buf.substr(static_cast<size_t>(C.Len)), std::string(16, '\x55'));
    }
}

TEST_F(Queue, ReceiveWithNullTypeDeliversTheText)
{
    ASSERT_EQ(Msq_SendEvent(Id, 9, "text only"), 0);
    char Buf[32];
    ASSERT_EQ(Msq_ReceiveEvent(Id, nullptr, Buf, sizeof Buf), 0);
    EXPECT_STREQ(Buf, "text only");
}

TEST_F(Queue, EmptyQueueLeavesBufferAndTypeAlone)
{
    char Buf[16];
    // The '#' bytes and the 42 are markers: any store made before the queue is found empty would
    // change them.
    memset(Buf, '#', sizeof Buf);
    long Type = 42;
    EXPECT_EQ(Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf), -ENOMSG);
    EXPECT_EQ(Type, 42);
    EXPECT_EQ(std::string(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
}

TEST_F(Queue, OversizedForeignRecordStaysAtTheHead)
{
    // 600 bytes is over the 512 a module record holds, so receive must refuse it rather than cut
    // it.
    ASSERT_EQ(testutil::RawSend(Id, 4, std::string(600, 'F')), 0);
    ASSERT_EQ(Msq_SendEvent(Id, 1, "behind it"), 0);
    char Buf[MSQ_MESSAGE_SIZE];
    memset(Buf, '#', sizeof Buf);
    long Type = 42;
    EXPECT_EQ(Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf), -E2BIG);
    // The same error again shows that the first call did not remove the record. It also blocks the
    // good record behind it until someone takes the head raw.
    EXPECT_EQ(Msq_ReceiveEvent(Id, &Type, Buf, sizeof Buf), -E2BIG);
    EXPECT_EQ(Type, 42);
    EXPECT_EQ(Buf[0], '#');
    // The raw drain proves both records are still queued, whole and in their order.
    auto All = testutil::RawDrain(Id);
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(All[0].Bytes, std::string(600, 'F'));
    EXPECT_EQ(All[1].Bytes, testutil::WireText("behind it"));
}

TEST_F(Queue, ReceiveRefusesAnUnusableBufferWithoutTakingTheRecord)
{
    ASSERT_EQ(Msq_SendEvent(Id, 1, "keep me"), 0);
    char Buf[8];
    // A length of 0 has no room even for the terminator. These three arguments must be refused
    // before the queue is touched, or the record would be lost with nowhere to put it.
    EXPECT_EQ(Msq_ReceiveEvent(Id, nullptr, Buf, 0), -EINVAL);
    EXPECT_EQ(Msq_ReceiveEvent(Id, nullptr, Buf, -5), -EINVAL);
    EXPECT_EQ(Msq_ReceiveEvent(Id, nullptr, nullptr, 8), -EINVAL);
    auto All = testutil::RawDrain(Id);
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(All[0].Bytes, testutil::WireText("keep me"));
}

TEST_F(Queue, SendErrors)
{
    // A negative id is an error from Msq_Open: no system call, errno kept.
    errno = 1234;
    EXPECT_EQ(Msq_SendEvent(-2, 1, "x"), -1);
    // A msgsnd on a negative id would have set errno to EINVAL, so the kept 1234 shows that the
    // kernel was not asked.
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(Msq_SendEvent(-ENOENT, 1, "x"), -1);
    EXPECT_EQ(errno, 1234);

    // Cleared before each call, so that an EINVAL can't be left over from the one before.
    errno = 0;
    EXPECT_EQ(Msq_SendEvent(Id, 0, "type zero"), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(Msq_SendEvent(Id, -3, "negative type"), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(Msq_SendEvent(Id, 1, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // Checked while the queue still exists: it covers all the refused sends above.
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    EXPECT_EQ(Ds.msg_qnum, 0u) << "a failed send queued something";

    // This step comes last because Id names no queue afterwards.
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0);
    errno = 0;
    EXPECT_EQ(Msq_SendEvent(Id, 1, "into a removed queue"), -1);
    EXPECT_TRUE(errno == EINVAL || errno == EIDRM) << strerror(errno);
    char Buf[8];
    EXPECT_LT(Msq_ReceiveEvent(Id, nullptr, Buf, sizeof Buf), 0);
}

TEST_F(Queue, FullQueueDropsAtOnce)
{
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    // The queue's limit counts text bytes, not the type field, so a limit of 16384, for example,
    // takes 32 records of 512.
    const unsigned long Fit = Ds.msg_qbytes / 512;
    for (unsigned long I = 0; I < Fit; ++I)
        ASSERT_EQ(Msq_SendEvent(Id, 1, std::to_string(I).c_str()), 0);
    errno = 0;
    // The send must return at once with EAGAIN; if it waited for room, this test would hang, since
    // nobody is receiving.
    EXPECT_EQ(Msq_SendEvent(Id, 1, "one too many"), -1);
    EXPECT_EQ(errno, EAGAIN);
    auto All = testutil::RawDrain(Id);
    ASSERT_EQ(All.size(), Fit);
    // The numbered texts show that the queue kept the earliest records in order and that only the
    // late one was dropped.
    for (unsigned long I = 0; I < Fit; ++I)
        EXPECT_EQ(All[I].Bytes, testutil::WireText(std::to_string(I)));
}

TEST_F(Queue, OpenIsRepeatableAndFollowsTheFileIdentity)
{
    struct stat St {};
    ASSERT_EQ(stat(Key.c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(St.st_size, 0);
    EXPECT_EQ(St.st_mode & 07777, 0600u); // umask 022 takes nothing from 0600

    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    EXPECT_EQ(Ds.msg_perm.mode & 0777, 0666u);
    EXPECT_EQ(Ds.msg_perm.__key, testutil::QueueKey(Key.c_str()));

    EXPECT_EQ(Msq_Open(Key.c_str()), Id);
    EXPECT_EQ(testutil::QueueCount(), 1);

    // A key file made anew is another inode, so another key and queue; the
    // old queue stays as it was.
    ASSERT_EQ(Msq_SendEvent(Id, 1, "old"), 0);
    // A second name keeps the old inode in use, so the new file gets another.
    const std::string Hold = Dir + "/hold";
    ASSERT_EQ(link(Key.c_str(), Hold.c_str()), 0);
    ASSERT_EQ(unlink(Key.c_str()), 0);
    int Again = Msq_Open(Key.c_str());
    ASSERT_GE(Again, 0);
    struct stat St2 {};
    ASSERT_EQ(stat(Key.c_str(), &St2), 0);
    ASSERT_NE(St2.st_ino, St.st_ino);
    EXPECT_NE(Again, Id);
    EXPECT_EQ(testutil::QueueCount(), 2);
    unlink(Hold.c_str());
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0);
    EXPECT_EQ(Ds.msg_qnum, 1u);
}

TEST_F(Queue, MissingDirectoryCreatesNothing)
{
    const int Before = testutil::QueueCount();
    const std::string Missing = Dir + "/no/such/dir/GSM_CMD.MSQ";
    EXPECT_EQ(Msq_Open(Missing.c_str()), -ENOENT);
    // The topmost missing directory is the one to look for: creating the path would have to start
    // with it.
    EXPECT_EQ(access((Dir + "/no").c_str(), F_OK), -1);
    EXPECT_EQ(testutil::QueueCount(), Before);
}

TEST_F(Queue, ExistingKeyFileIsUsedAsItIs)
{
    // Only the identity counts: an existing file keeps its mode and content.
    const std::string Other = Dir + "/existing";
    FILE *F = fopen(Other.c_str(), "w");
    ASSERT_NE(F, nullptr);
    fputs("precious", F);
    fclose(F);
    // Set explicitly so that the mode does not depend on the umask, and differs from the 0600 of a
    // key file the module creates.
    chmod(Other.c_str(), 0644);
    int Got = Msq_Open(Other.c_str());
    ASSERT_GE(Got, 0);
    struct stat St {};
    ASSERT_EQ(stat(Other.c_str(), &St), 0);
    // "precious" is 8 bytes; opening the file with truncation would leave 0.
    EXPECT_EQ(St.st_size, 8);
    EXPECT_EQ(St.st_mode & 07777, 0644u);
    unlink(Other.c_str());
}

// What a look at a path shows of a change: its identity and both times, to
// the nanosecond; all zero for a path that is not there.
std::string Stamp(const std::string &Path)
{
    struct stat St {};
    if (stat(Path.c_str(), &St) != 0)
        return "missing";
    return std::to_string(St.st_ino) + " " + std::to_string(St.st_mtim.tv_sec) + "." +
           std::to_string(St.st_mtim.tv_nsec) + " " + std::to_string(St.st_ctim.tv_sec) + "." +
           std::to_string(St.st_ctim.tv_nsec);
}

// The reader's open never makes what is missing: no key file, no queue,
// whichever of the two is absent, and nothing on the way to them; nor does
// it touch a key file that is there.
TEST_F(Queue, OpenExistingMakesNothingThatIsMissing)
{
    const std::string Alone = Dir + "/alone.MSQ"; // a key file whose queue was never made
    const int Fd = open(Alone.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(Fd, 0) << strerror(errno);
    close(Fd);
    const struct {
        const char *Name;
        std::string Path;
    } Cases[] = {
        {"no key file in its directory", Dir + "/absent.MSQ"},
        {"no directory", Dir + "/no/such/dir/GSM_CMD.MSQ"},
        {"a key file without its queue", Alone},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Was = Stamp(C.Path), DirWas = Stamp(Dir);
        EXPECT_EQ(Msq_OpenExisting(C.Path.c_str()), -ENOENT);
        EXPECT_EQ(Stamp(C.Path), Was) << "made, replaced or changed the key file";
        EXPECT_EQ(Stamp(Dir), DirWas) << "made or removed something in the key file's directory";
        EXPECT_EQ(testutil::QueueCount(), 1) << "only the fixture's queue";
    }
    // The fixture's own key file, once its queue is removed.
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0) << strerror(errno);
    EXPECT_EQ(Msq_OpenExisting(Key.c_str()), -ENOENT);
    EXPECT_EQ(testutil::QueueCount(), 0);
}

TEST_F(Queue, OpenExistingFindsTheQueueMsggetFinds)
{
    const key_t K = testutil::QueueKey(Key.c_str());
    ASSERT_NE(K, -1) << strerror(errno);
    EXPECT_EQ(Msq_OpenExisting(Key.c_str()), msgget(K, 0));
    EXPECT_EQ(Msq_OpenExisting(Key.c_str()), Id);
    // Made anew at the key, as gsm_MSQ_setup replaces a queue: the new one.
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0) << strerror(errno);
    const int Anew = msgget(K, IPC_CREAT | IPC_EXCL | 0660);
    ASSERT_GE(Anew, 0) << strerror(errno);
    EXPECT_EQ(Msq_OpenExisting(Key.c_str()), Anew);
    EXPECT_EQ(testutil::QueueCount(), 1);
}

// The open asks for what a receive needs, read access, no more and no less:
// where it refuses, the receive would refuse too, and where it opens, the
// receive is let in. The queue is root's, group root. Root without
// CAP_IPC_OWNER is held to the owner's bits, as any user to theirs, and
// can be had wherever the tests run, a user namespace's root included.
enum class Who { Root, RootWithoutIpcOwner, Uid1000 };

struct AccessCase {
    const char *Name;
    unsigned Mode;
    Who By;
    int Want; // 0: the queue's identifier; otherwise -errno
};

void PrintTo(const AccessCase &C, std::ostream *Os)
{
    *Os << C.Name;
}

const AccessCase AccessCases[] = {
    {"stopped queue, root: opened, as root may read any queue", 0, Who::Root, 0},
    {"stopped queue, root without CAP_IPC_OWNER: refused", 0, Who::RootWithoutIpcOwner, -EACCES},
    {"owner may write only, root without CAP_IPC_OWNER: refused", 0200, Who::RootWithoutIpcOwner, -EACCES},
    {"owner may read only, root without CAP_IPC_OWNER: opened", 0400, Who::RootWithoutIpcOwner, 0},
    {"stopped queue, another user: refused, as the stop means", 0, Who::Uid1000, -EACCES},
    {"locked to its owner and group, another user: refused", 0660, Who::Uid1000, -EACCES},
    {"others may write but not read: refused", 0662, Who::Uid1000, -EACCES},
    {"others may read: opened", 0664, Who::Uid1000, 0},
};

// This process without CAP_IPC_OWNER, its uid unchanged.
bool DropIpcOwner()
{
    __user_cap_header_struct Header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &Header, Data) != 0)
        return false;
    const unsigned Bit = 1u << (CAP_IPC_OWNER % 32);
    Data[CAP_IPC_OWNER / 32].effective &= ~Bit;
    Data[CAP_IPC_OWNER / 32].permitted &= ~Bit;
    return syscall(SYS_capset, &Header, Data) == 0;
}

// Fn's result as Who gets it: in this process for root, else in a child
// made that caller (126 when it could not be).
int As(Who By, const std::function<int()> &Fn)
{
    if (By == Who::Uid1000)
        return testutil::AsUser(1000, Fn);
    if (By == Who::Root)
        return Fn();
    return testutil::InChild(DropIpcOwner, Fn);
}

class OpenAccess : public testutil::QueueTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(OpenAccess, AsksForWhatAReceiveNeeds)
{
    const AccessCase &C = GetParam();
    if (C.By == Who::Uid1000)
        if (const std::string Why = testutil::ForkedUserUnavailable(); !Why.empty())
            GTEST_SKIP() << Why;
    // Every user may reach the key file: only the queue's mode decides.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0) << strerror(errno);
    struct msqid_ds Ds {};
    ASSERT_EQ(msgctl(Id, IPC_STAT, &Ds), 0) << strerror(errno);
    Ds.msg_perm.mode = C.Mode;
    ASSERT_EQ(msgctl(Id, IPC_SET, &Ds), 0) << strerror(errno);
    const char *Path = Key.c_str();
    const int QueueId = Id;
    // As an exit status: 0 for the queue's identifier, the errno for a
    // refusal, 255 for anything else.
    auto Open = [Path, QueueId] {
        const int Rc = Msq_OpenExisting(Path);
        return Rc == QueueId ? 0 : Rc < 0 && Rc > -255 ? -Rc : 255;
    };
    auto Receive = [QueueId] {
        MsqEventMessage Rec;
        return msgrcv(QueueId, &Rec, 512, 0, IPC_NOWAIT) < 0 ? errno : 0;
    };
    const int Opened = As(C.By, Open);
    EXPECT_EQ(Opened, -C.Want) << strerror(Opened);
    const int Received = As(C.By, Receive);
    EXPECT_EQ(Received, C.Want == 0 ? ENOMSG : -C.Want) << strerror(Received);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenAccess, ::testing::ValuesIn(AccessCases), testutil::RowName<AccessCase>);

} // namespace
