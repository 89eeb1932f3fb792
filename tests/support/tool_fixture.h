// SPDX-License-Identifier: MIT
// Shared by the tests that run the real tools at the fixed key file path:
// every test starts with no key directory and no queue in its namespace.
// A fixture of more cases (e.g. parameterised) derives from ToolTest too.
#pragma once

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gsm_cmd.h"
#include "testutil.h"

// A run that must succeed without a byte of output: every run of gsm_MSQ,
// and gsm_MSQ_setup with nothing to report.
// R is evaluated once, so it may be the run itself.
#define EXPECT_SILENT_SUCCESS(R)                 \
    do {                                         \
        const testutil::RunResult &Run_ = (R);   \
        EXPECT_EQ(Run_.Status, 0);               \
        EXPECT_EQ(Run_.Out, "");                 \
        EXPECT_EQ(Run_.Err, "");                 \
    } while (0)

// A usage error of the tool named Tool (gsm_MSQ_peek, gsm_MSQ_setup): status
// 2, nothing on standard output, and on standard error what was wrong
// (What), then where to look. R is evaluated once.
#define EXPECT_USAGE_ERROR(R, Tool, What)                                                         \
    do {                                                                                          \
        const testutil::RunResult &Run_ = (R);                                                    \
        const std::string Tool_ = (Tool);                                                         \
        EXPECT_EQ(Run_.Status, 2);                                                                \
        EXPECT_EQ(Run_.Out, "");                                                                  \
        EXPECT_EQ(Run_.Err, Tool_ + ": " + (What) + "\nTry '" + Tool_ + " --help'.\n");           \
    } while (0)

namespace testutil {

// Literal, not the tools' own macros: a tool that moved its key file fails.
constexpr char KeyDir[] = "/var/kiv";
constexpr char KeyFile[] = "/var/kiv/GSM_CMD.MSQ";

// The name generator of a table of cases (INSTANTIATE_TEST_SUITE_P) whose
// rows have a Name: its words before the colon, as CaseName makes them.
template <class Row> std::string RowName(const ::testing::TestParamInfo<Row> &I)
{
    return CaseName(std::string(I.param.Name).c_str());
}

// A row whose name is all it says: an output form, a reader's command.
struct NamedRow {
    const char *Name;
};
inline void PrintTo(const NamedRow &R, std::ostream *Os)
{
    *Os << R.Name;
}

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
