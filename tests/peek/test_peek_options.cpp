// SPDX-License-Identifier: MIT
// gsm_MSQ_peek's options and words: usage errors, short options as the long
// ones, --version, "--" before a key file that starts with a dash, a key
// file's name escaped on stderr.
#include <string>
#include <vector>

#include "peek_fixture.h"

namespace peektest {
namespace {

// A usage error names what was wrong, as getopt and util-linux word it, then
// points to --help; --help holds the usage.
TEST_F(Peek, UsageErrorsExitTwoAndTouchNothing)
{
    RunResult Help = RunPeek({"--help"});
    EXPECT_EQ(Help.Status, 0);
    EXPECT_EQ(Help.Err, "");
    ASSERT_EQ(Help.Out.rfind("usage: gsm_MSQ_peek ", 0), 0u) << Help.Out;
    EXPECT_NE(Help.Out.find("Exit status"), std::string::npos);
    EXPECT_EQ(RunPeek({"-h"}).Out, Help.Out);

    MakeKeyDir();
    const struct {
        std::vector<std::string> Args;
        std::string What;
    } Cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--bogus=\x1b[2J"}, "unrecognized option '--bogus=\\x1b[2J'"},
        {{"--JSON"}, "unrecognized option '--JSON'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-jx"}, "invalid option -- 'x'"},
        {{"--json", "-xj"}, "invalid option -- 'x'"},
        {{OddKeyFile}, "--output writes the metrics: it needs --metrics"}, // -o dd
        {{"--json=yes"}, "option '--json' doesn't allow an argument"},
        {{"--drain", "--count"}, "option '--count' requires an argument"},
        {{"--drain", "-n"}, "option requires an argument -- 'n'"},
        {{"a", "b"}, "too many arguments"},
        {{"--json", "--", "a", "b"}, "too many arguments"},
        {{"--drain", KeyFile, KeyFile}, "too many arguments"},
        {{"--drain", "--count", "0"}, "invalid count '0'"},
        {{"--drain", "-n", "-1"}, "invalid count '-1'"},
        {{"--drain", "-n", "2x"}, "invalid count '2x'"},
        {{"--drain", "-n", "99999999999999999999999"}, "invalid count '99999999999999999999999'"},
        {{"--count", "1"}, "--count takes records out: it needs --drain"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Args[0] + " ... (" + std::to_string(C.Args.size()) + " arguments)");
        EXPECT_USAGE_ERROR(RunPeek(C.Args), "gsm_MSQ_peek", C.What);
        EXPECT_FALSE(Exists(KeyFile));
        EXPECT_EQ(testutil::QueueCount(), 0);
    }
}

// Short options are the long ones; --version names the build's version.
TEST_F(Peek, ShortOptionsAndVersion)
{
    const std::string Version = std::string("gsm_MSQ_peek ") + CMDMSQ_VERSION + "\n";
    for (const char *V : {"-V", "--version"}) {
        SCOPED_TRACE(V);
        RunResult R = RunPeek({V});
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Err, "");
        EXPECT_EQ(R.Out, Version);
    }

    MakeKeyDir();
    Post("AT+CSQ");
    const struct {
        std::vector<std::string> Short, Long;
    } Pairs[] = {
        {{"-j"}, {"--json"}},
        {{"-jd"}, {"--json", "--drain"}},
        {{"-d", "-j", "--", KeyFile}, {"--drain", "--json", KeyFile}},
        {{"-d"}, {"--drain"}},
    };
    for (const auto &P : Pairs) {
        SCOPED_TRACE(P.Short[0]);
        // The same record waits for each run; the last sender's pid differs,
        // so what follows the state is compared.
        auto Records = [](const std::string &Out) {
            size_t At = Out.find(Out[0] == '{' ? "\"drained\"" : "oldest first");
            return At == std::string::npos ? "<no records part>\n" + Out : Out.substr(At);
        };
        auto OneWaiting = [] {
            (void)testutil::RawDrain(QueueId());
            Post("AT+CSQ");
        };
        OneWaiting();
        RunResult Short = RunPeek(P.Short);
        OneWaiting();
        RunResult Long = RunPeek(P.Long);
        EXPECT_EQ(Short.Status, 0) << Short.Err;
        EXPECT_EQ(Records(Short.Out), Records(Long.Out));
        EXPECT_EQ(Short.Err, Long.Err);
    }
}

TEST_F(Peek, DoubleDashLetsAKeyFileStartWithADash)
{
    MakeKeyDir();
    ASSERT_EQ(chdir(KeyDir), 0);
    ASSERT_EQ(Msq_SendEvent(Msq_Open(OddKeyFile), 1, "odd"), 0);
    RunResult R = RunPeek({"--", OddKeyFile});
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out.rfind(std::string("key file      ") + OddKeyFile + "\n", 0), 0u) << R.Out;
    EXPECT_TRUE(EndsWith(R.Out, "  0: type 1, 512 bytes: \"odd\"\n")) << R.Out;
}

// A key file's path reaches stderr escaped as records are: a byte in it
// cannot play tricks on the terminal.
TEST_F(Peek, KeyFileIsEscapedOnStderr)
{
    MakeKeyDir();
    const std::string Path = std::string(KeyDir) + "/\x1b]0;owned\x07";
    for (const auto &Args : std::vector<std::vector<std::string>>{{Path}, {"--drain", Path}}) {
        SCOPED_TRACE(Args[0]);
        RunResult R = RunPeek(Args);
        EXPECT_EQ(R.Status, 1);
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_peek: ") + KeyDir +
                             "/\\x1b]0;owned\\x07: key file: No such file or directory\n");
    }
}

} // namespace
} // namespace peektest
