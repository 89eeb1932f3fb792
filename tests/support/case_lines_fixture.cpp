// SPDX-License-Identifier: MIT
// Not a test of the product: a GoogleTest program whose cases end each way
// a case can, for tests/project/results_check.sh to read the case lines that
// ns_main.cpp prints of them.
#include <gtest/gtest.h>

#include "private_ns.h"

// Its cases only end: no queue, nothing under /var.
extern "C" const bool cmdmsq_touches_nothing = true;

TEST(Ends, Passes) {}

TEST(Ends, Fails) { ADD_FAILURE() << "on purpose"; }

TEST(Ends, Skips) { GTEST_SKIP() << "no such thing\nhere"; }

TEST(Ends, MustRunButSkips) { GTEST_SKIP() << "pid 0"; }

// A table row's skip: the reason alone, not the trace naming the row.
TEST(Ends, SkipsInATrace)
{
    SCOPED_TRACE("row 3");
    GTEST_SKIP() << "no such thing";
}
