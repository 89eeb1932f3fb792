// Shared by the tests that run the real tools at the fixed key file path:
// every test starts with no key directory and no queue in its namespace.
// A fixture of more cases (e.g. parameterised) derives from ToolTest too.
#pragma once

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gsm_cmd.h"
#include "testutil.h"

// Every run of gsm_MSQ: status 0, and not one byte of output.
#define EXPECT_SILENT_SUCCESS(R)  \
    do {                          \
        EXPECT_EQ((R).Status, 0); \
        EXPECT_EQ((R).Out, "");   \
        EXPECT_EQ((R).Err, "");   \
    } while (0)

namespace testutil {

constexpr char KeyDir[] = GSM_CMD_KEY_DIR;
constexpr char KeyFile[] = GSM_CMD_KEY_FILE;

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RemoveAllQueues();
        unlink(KeyFile);
        rmdir(KeyDir);
        ToolPath();
    }
    static void MakeKeyDir() { ASSERT_EQ(mkdir(KeyDir, 0755), 0) << strerror(errno); }
    static bool Exists(const char *P) { return access(P, F_OK) == 0; }
    static int QueueId()
    {
        int Id = ExistingQueue(KeyFile);
        EXPECT_GE(Id, 0) << "no queue: " << strerror(-Id);
        return Id;
    }
};

} // namespace testutil
