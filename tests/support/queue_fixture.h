// SPDX-License-Identifier: MIT
// Shared by the module's tests: a queue of each case's own, behind a key
// file in a scratch directory of its namespace, made through Msq_Open before
// the case and removed with every other queue after it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "testutil.h"

namespace testutil {

class QueueTest : public ::testing::Test {
protected:
    std::string Dir, Key;
    int Id = -1;

    void SetUp() override
    {
        testutil::RemoveAllQueues();
        std::string Tmpl = std::string(ScratchDir()) + "/cmdmsq.XXXXXX";
        ASSERT_NE(mkdtemp(Tmpl.data()), nullptr);
        Dir = Tmpl;
        Key = Dir + "/GSM_CMD.MSQ";
        Id = Msq_Open(Key.c_str());
        ASSERT_GE(Id, 0) << strerror(-Id);
    }
    void TearDown() override
    {
        unlink(Key.c_str());
        rmdir(Dir.c_str());
        testutil::RemoveAllQueues();
    }
};

} // namespace testutil
