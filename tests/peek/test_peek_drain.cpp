// SPDX-License-Identifier: MIT
// gsm_MSQ_peek --drain: every record taken, one that blocks the module's
// receive too; a full 512-byte text; the record it really took when a
// consumer took the one it showed; --count.
#include <string>
#include <vector>

#include "peek_fixture.h"

namespace peektest {
namespace {

// A foreign record over 512 bytes at the head makes every module receive
// fail: the consumer is stuck until --drain takes it raw.
TEST_F(Peek, DrainTakesEveryRecordOutEvenAForeignOneThatBlocksTheModule)
{
    MakeKeyDir();
    Post("one");
    const std::string Foreign = std::string(600, 'F');
    PostForeign(9, Foreign);
    Post("two\x1b");
    char Text[MSQ_MESSAGE_SIZE];
    long Type;
    const int Len = static_cast<int>(sizeof Text);
    ASSERT_EQ(Msq_ReceiveEvent(QueueId(), &Type, Text, Len), 0); // takes "one"
    ASSERT_EQ(Msq_ReceiveEvent(QueueId(), &Type, Text, Len), -E2BIG) << "stuck";
    Post("three");

    RunResult R = RunPeek({"--drain"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_TRUE(EndsWith(R.Out, "taken, oldest first:\n"
                                "  0: type 9, 600 bytes, too large for the module, taken raw: \"" +
                                    Foreign +
                                    "\"\n"
                                    "  1: type 1: \"two\\x1b\"\n"
                                    "  2: type 1: \"three\"\n"
                                    "taken 3 records\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
    EXPECT_EQ(testutil::QueueCount(), 1) << "the queue itself stays";
    EXPECT_EQ(Msq_ReceiveEvent(QueueId(), &Type, Text, Len), -ENOMSG);
}

// A foreign text that fills all 512 bytes has no terminator; the drain
// must not lose its last byte.
TEST_F(Peek, DrainShowsAFull512ByteTextWhole)
{
    MakeKeyDir();
    const std::string Text = std::string(511, 'x') + "y";
    ASSERT_GE(Msq_Open(KeyFile), 0);
    PostForeign(1, Text);
    RunResult R = RunPeek({"--drain"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "taken, oldest first:\n  0: type 1: \"" + Text +
                                    "\"\ntaken 1 record\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
}

// The drain copies a record, reports it, copies the head again, and only
// then takes it. When a consumer took it in between, the line is corrected
// and nothing is taken in its place: the next record gets its own line.
TEST_F(Peek, DrainReportsTheRecordItReallyTook)
{
    const std::vector<std::string> Preload =
        Preloaded("CMDMSQ_TAKE_HEAD_LIB", {"CMDMSQ_TAKE_HEAD=copied"});
    if (Preload.empty())
        GTEST_SKIP() << "CMDMSQ_TAKE_HEAD_LIB names no library that stands in for a consumer";
    MakeKeyDir();
    for (const char *T : {"A", "B", "C"})
        ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, T), 0);
    RunResult R = RunPeek({"--drain"}, Preload);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Out, "taken, oldest first:\n"
                                "  0: type 1: \"A\"\n"
                                "     another reader took it first; not taken\n"
                                "  0: type 1: \"B\"\n"
                                "  1: type 1: \"C\"\n"
                                "taken 2 records\n"))
        << R.Out;
    EXPECT_EQ(Stat().msg_qnum, 0u);
}

// --count bounds the drain: a poison record at the head goes, the commands
// behind it stay for the consumer.
struct CountRow {
    const char *Name;
    std::vector<std::string> Args;
    size_t Taken;
};

void PrintTo(const CountRow &C, std::ostream *Os)
{
    *Os << C.Name;
}

const CountRow CountRows[] = {
    {"long options", {"--drain", "--count", "1"}, 1},
    {"short options", {"-d", "-n", "2"}, 2},
    {"joined, more than wait", {"-dn5"}, 3},
    {"count first, json", {"--count=1", "--drain", "--json"}, 1},
};

class DrainCount : public Peek, public ::testing::WithParamInterface<CountRow> {};

TEST_P(DrainCount, TakesAtMostThatMany)
{
    const CountRow &C = GetParam();
    MakeKeyDir();
    ASSERT_GE(Msq_Open(KeyFile), 0);
    PostForeign(9, std::string(600, 'P')); // blocks every module receive
    ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, "AT+1"), 0);
    ASSERT_EQ(Msq_SendEvent(Msq_Open(KeyFile), 1, "AT+2"), 0);
    RunResult R = RunPeek(C.Args);
    EXPECT_EQ(R.Status, 0) << R.Err;
    if (C.Args.back() != "--json")
        EXPECT_TRUE(EndsWith(R.Out, "taken " + std::to_string(C.Taken) + " record" +
                                        (C.Taken == 1 ? "" : "s") + "\n"))
            << R.Out;
    auto Left = testutil::RawDrain(QueueId());
    ASSERT_EQ(Left.size(), 3 - C.Taken);
    if (!Left.empty())
        EXPECT_EQ(Left.back().Bytes, testutil::WireText("AT+2"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainCount, ::testing::ValuesIn(CountRows), testutil::RowName<CountRow>);

} // namespace
} // namespace peektest
