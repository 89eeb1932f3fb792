// SPDX-License-Identifier: MIT
// The process-wide lock counter. Its value in a fresh process is checked by
// c_link.c, a program of its own; here the counter is brought back to 0
// before each test, since it is shared by the whole process.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CmdMSQ.h"
#include "private_ns.h"

// Only the in-process counter: no queue, nothing under /var.
extern "C" const bool cmdmsq_touches_nothing = true;

namespace {

class Lock : public ::testing::Test {
protected:
    void SetUp() override
    {
        while (Msq_IsLocked() != 0)
            Msq_UnLock();
    }
    template <typename Fn>
    static void InThreads(int N, Fn Body)
    {
        std::vector<std::thread> Ts;
        for (int I = 0; I < N; ++I)
            Ts.emplace_back(Body);
        for (auto &T : Ts)
            T.join();
    }
};

TEST_F(Lock, NestsAndUnwinds)
{
    Msq_Lock();
    Msq_Lock();
    Msq_UnLock();
    EXPECT_EQ(Msq_IsLocked(), 1u);
    Msq_UnLock();
    EXPECT_EQ(Msq_IsLocked(), 0u);
}

TEST_F(Lock, UnlockAtZeroStaysZero)
{
    Msq_UnLock();
    Msq_UnLock();
    EXPECT_EQ(Msq_IsLocked(), 0u);
    Msq_Lock();
    EXPECT_EQ(Msq_IsLocked(), 1u);
}

TEST_F(Lock, ConcurrentLocksAllCount)
{
    constexpr int N = 8, K = 20000;
    InThreads(N, [] {
        for (int I = 0; I < K; ++I)
            Msq_Lock();
    });
    EXPECT_EQ(Msq_IsLocked(), static_cast<unsigned>(N * K));
}

TEST_F(Lock, ConcurrentUnlocksPastZeroNeverWrap)
{
    constexpr int N = 8, K = 5000, Start = 1000;
    for (int I = 0; I < Start; ++I)
        Msq_Lock();
    InThreads(N, [] {
        for (int I = 0; I < K; ++I) {
            Msq_UnLock();
            EXPECT_LE(Msq_IsLocked(), static_cast<unsigned>(Start));
        }
    });
    EXPECT_EQ(Msq_IsLocked(), 0u);
}

TEST_F(Lock, BalancedPairsFromManyThreadsEndAtZero)
{
    constexpr int N = 8, K = 10000;
    InThreads(N, [] {
        for (int I = 0; I < K; ++I) {
            Msq_Lock();
            EXPECT_GE(Msq_IsLocked(), 1u); // this thread's own lock is still held
            Msq_UnLock();
        }
    });
    EXPECT_EQ(Msq_IsLocked(), 0u);
}

} // namespace
