// SPDX-License-Identifier: MIT
// The waiting receive against real System V queues. The receiver is a child
// process; each case first sees it asleep in the kernel's msgrcv (its
// /proc wchan), so that the record, the signal or the removal that wakes it
// comes while it waits, every time, and never before it started waiting.
// The sender's records are put on the queue with raw msgsnd and the queue is
// read back with raw msgctl and msgrcv, not through the module.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "queue_fixture.h"
#include "testutil.h"

using testutil::RawRecord;

namespace {

// What the child's Msq_WaitEvent gave: its result, the type word and the
// caller's buffer as they were afterwards (both start as a guard pattern).
struct Outcome {
    int Rc;
    long Type;
    char Buf[64];
};
constexpr long UntouchedType = -77;
constexpr char Guard = 'U';

void Ignore(int) {}

// A child blocked in Msq_WaitEvent. Reaped (and killed first, when a case
// ends without waking it) however the case ends.
class Waiter {
public:
    // SaFlags: the SIGUSR1 handler's sigaction flags, or -1 for no handler.
    Waiter(int Id, int SaFlags)
    {
        int Fds[2];
        if (pipe2(Fds, O_CLOEXEC) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            (void)close(Fds[0]);
            if (SaFlags >= 0) {
                struct sigaction Sa {};
                Sa.sa_handler = Ignore;
                Sa.sa_flags = SaFlags;
                (void)sigaction(SIGUSR1, &Sa, nullptr);
            }
            Outcome O;
            O.Type = UntouchedType;
            memset(O.Buf, Guard, sizeof O.Buf);
            O.Rc = Msq_WaitEvent(Id, &O.Type, O.Buf, sizeof O.Buf);
            _exit(write(Fds[1], &O, sizeof O) == static_cast<ssize_t>(sizeof O) ? 0 : 1);
        }
        (void)close(Fds[1]);
        Rd = Fds[0];
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;
    ~Waiter()
    {
        if (Pid > 0) {
            (void)kill(Pid, SIGKILL);
            (void)waitpid(Pid, nullptr, 0);
        }
        if (Rd >= 0)
            (void)close(Rd);
    }

    // "" once the child sleeps in msgrcv; otherwise where it was instead.
    std::string Blocked() const
    {
        if (Pid <= 0 || Rd < 0)
            return "no child: " + std::string(strerror(errno));
        return testutil::SleepsIn(Pid, "msgrcv");
    }

    // The child's outcome, once it returned; false when it gave none.
    bool Result(Outcome &O)
    {
        ssize_t Got = read(Rd, &O, sizeof O);
        int Status = 0;
        bool Reaped = waitpid(Pid, &Status, 0) == Pid;
        Pid = -1;
        return Got == static_cast<ssize_t>(sizeof O) && Reaped && WIFEXITED(Status) &&
               WEXITSTATUS(Status) == 0;
    }

    pid_t Pid = -1;

private:
    int Rd = -1;
};

class Wait : public testutil::QueueTest {
protected:
    struct msqid_ds State() const
    {
        struct msqid_ds Ds {};
        EXPECT_EQ(msgctl(Id, IPC_STAT, &Ds), 0) << strerror(errno);
        return Ds;
    }
};

TEST_F(Wait, BlockedReceiveTakesTheRecordAnotherProcessSends)
{
    // Each case: bytes put on the wire raw, as gsm_MSQ or any sender might.
    const struct {
        const char *Name;
        long Type;
        std::string Wire;
        std::string Want; // the text the 64-byte buffer gets, then zeros
    } Cases[] = {
        {"a module record", 1, testutil::WireText("AT+CSQ"), "AT+CSQ"},
        {"a foreign record without terminator", 7, "abc", "abc"},
        {"a 511-byte text cut to the buffer", 1, testutil::WireText(std::string(511, 'q')),
         std::string(63, 'q')},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Waiter W(Id, -1);
        ASSERT_EQ(W.Blocked(), "");
        ASSERT_EQ(testutil::RawSend(Id, C.Type, C.Wire), 0) << strerror(errno);
        Outcome O;
        ASSERT_TRUE(W.Result(O));
        EXPECT_EQ(O.Rc, 0) << strerror(-O.Rc);
        EXPECT_EQ(O.Type, C.Type);
        std::string Want = C.Want;
        Want.resize(sizeof O.Buf, '\0');
        EXPECT_EQ(std::string(O.Buf, sizeof O.Buf), Want);
        // Taken, not copied: nothing is left for the next taker.
        EXPECT_EQ(State().msg_qnum, 0u);
        RawRecord R;
        EXPECT_FALSE(testutil::RawReceive(Id, R));
        EXPECT_EQ(errno, ENOMSG);
    }
}

TEST_F(Wait, WaitingRecordIsTakenAtOnceInOrder)
{
    ASSERT_EQ(testutil::RawSend(Id, 2, testutil::WireText("first")), 0);
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("second")), 0);
    long Type = 0;
    char Buf[MSQ_MESSAGE_SIZE];
    ASSERT_EQ(Msq_WaitEvent(Id, &Type, Buf, sizeof Buf), 0);
    EXPECT_EQ(Type, 2);
    EXPECT_STREQ(Buf, "first");
    ASSERT_EQ(Msq_WaitEvent(Id, nullptr, Buf, sizeof Buf), 0);
    EXPECT_STREQ(Buf, "second");
    RawRecord R;
    EXPECT_FALSE(testutil::RawReceive(Id, R));
    EXPECT_EQ(errno, ENOMSG);
}

TEST_F(Wait, SignalEndsTheWaitWithEintrTakingNothing)
{
    // The kernel never restarts msgrcv after a handler, SA_RESTART or not.
    const struct {
        const char *Name;
        int Flags;
    } Cases[] = {{"handler without SA_RESTART", 0}, {"handler with SA_RESTART", SA_RESTART}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Waiter W(Id, C.Flags);
        ASSERT_EQ(W.Blocked(), "");
        ASSERT_EQ(kill(W.Pid, SIGUSR1), 0);
        Outcome O;
        ASSERT_TRUE(W.Result(O));
        EXPECT_EQ(O.Rc, -EINTR) << strerror(-O.Rc);
        EXPECT_EQ(O.Type, UntouchedType);
        EXPECT_EQ(std::string(O.Buf, sizeof O.Buf), std::string(sizeof O.Buf, Guard));
        // The queue is as it was: a record sent now waits for the next taker.
        ASSERT_EQ(Msq_SendEvent(Id, 1, "AT+CSQ"), 0);
        RawRecord R;
        ASSERT_TRUE(testutil::RawReceive(Id, R));
        EXPECT_EQ(R.Bytes, testutil::WireText("AT+CSQ"));
    }
}

TEST_F(Wait, RemovedQueueEndsTheWaitWithEidrm)
{
    Waiter W(Id, -1);
    ASSERT_EQ(W.Blocked(), "");
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0) << strerror(errno);
    Outcome O;
    ASSERT_TRUE(W.Result(O));
    EXPECT_EQ(O.Rc, -EIDRM) << strerror(-O.Rc);
    EXPECT_EQ(O.Type, UntouchedType);
    EXPECT_EQ(std::string(O.Buf, sizeof O.Buf), std::string(sizeof O.Buf, Guard));
    // A reader opens it again once it is made anew, as gsm_MSQ_setup makes
    // it, and not before: its open makes nothing. Then the wait works.
    EXPECT_EQ(Msq_OpenExisting(Key.c_str()), -ENOENT);
    EXPECT_EQ(testutil::QueueCount(), 0);
    const int Anew = msgget(testutil::QueueKey(Key.c_str()), IPC_CREAT | IPC_EXCL | 0660);
    ASSERT_GE(Anew, 0) << strerror(errno);
    const int Again = Msq_OpenExisting(Key.c_str());
    ASSERT_EQ(Again, Anew) << strerror(-Again);
    EXPECT_NE(Again, Id);
    ASSERT_EQ(Msq_SendEvent(Again, 1, "AT+CFUN=1"), 0);
    char Buf[MSQ_MESSAGE_SIZE];
    ASSERT_EQ(Msq_WaitEvent(Again, nullptr, Buf, sizeof Buf), 0);
    EXPECT_STREQ(Buf, "AT+CFUN=1");
}

TEST_F(Wait, ErrorsComeBackWithoutWaiting)
{
    // None of these may sleep: an empty queue is behind every one.
    char Buf[8];
    EXPECT_EQ(Msq_WaitEvent(Id, nullptr, nullptr, 8), -EINVAL);
    EXPECT_EQ(Msq_WaitEvent(Id, nullptr, Buf, 0), -EINVAL);
    EXPECT_EQ(Msq_WaitEvent(Id, nullptr, Buf, -1), -EINVAL);
    EXPECT_EQ(Msq_WaitEvent(-1, nullptr, Buf, sizeof Buf), -EINVAL);
    // A record waiting stays there when the buffer is refused.
    ASSERT_EQ(testutil::RawSend(Id, 1, testutil::WireText("kept")), 0);
    EXPECT_EQ(Msq_WaitEvent(Id, nullptr, nullptr, 8), -EINVAL);
    EXPECT_EQ(State().msg_qnum, 1u);
    RawRecord R;
    ASSERT_TRUE(testutil::RawReceive(Id, R));
    // A foreign record over the 512 bytes stays at the head, as with the
    // other receive.
    ASSERT_EQ(testutil::RawSend(Id, 4, std::string(513, 'x')), 0);
    EXPECT_EQ(Msq_WaitEvent(Id, nullptr, Buf, sizeof Buf), -E2BIG);
    EXPECT_EQ(State().msg_qnum, 1u);
    // A queue removed before the call: no such identifier any more.
    ASSERT_EQ(msgctl(Id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(Msq_WaitEvent(Id, nullptr, Buf, sizeof Buf), -EINVAL);
}

} // namespace
