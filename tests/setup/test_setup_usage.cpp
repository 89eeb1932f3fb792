// SPDX-License-Identifier: MIT
// gsm_MSQ_setup's words: the modes it refuses, usage errors, --help and
// --version; none of them makes anything.
#include <string>
#include <vector>

#include "setup_fixture.h"

namespace setuptest {
namespace {

// ---- modes ---------------------------------------------------------------

TEST_F(Setup, RefusesEveryModeOutsideTheRule)
{
    // The owner and the group each read and write, or neither; others
    // nothing; not all three nothing.
    const std::string Take = " read: any local process could take the commands before the consumer sees them\n"
                             "Try 'gsm_MSQ_setup --help'.\n";
    // Begins with a newline because it is appended straight after a reason and has to end that
    // line first. Take carries its own copy of the hint.
    const std::string Help = "\nTry 'gsm_MSQ_setup --help'.\n";
    const std::string GroupTakes = " read but not write: its members could take commands but never post one" + Help;
    const std::string OwnerTakes = " read but not write: it could take commands but never post one" + Help;
    // Rows with more than one fault pin which is reported. 0622 has group and others both
    // write-only, and the group is named. 0642 has a read-only group and write-only others, and
    // the others are named, so write-only is reported ahead of read-only.
    const struct {
        // Kept as text, not a number, because the message quotes the mode as typed: 266 without
        // its leading zero, and 0 and 0000 as two spellings of one value.
        const char *Mode;
        // What follows "lets " in the message, up to and including the final newline, since the
        // whole of stderr is compared.
        std::string Tail;
    } Refused[] = {
        {"0620", "the group" + std::string(RefusedTail)}, {"0602", "others" + std::string(RefusedTail)},
        {"0622", "the group" + std::string(RefusedTail)}, {"0200", "the owner" + std::string(RefusedTail)},
        {"0642", "others" + std::string(RefusedTail)},    {"266", "the owner" + std::string(RefusedTail)},
        {"0664", "others" + Take},                        {"0666", "others" + Take},
        {"0604", "others" + Take},
        {"0640", "the group" + GroupTakes},                    {"0460", "the owner" + OwnerTakes},
        {"0440", "the owner" + OwnerTakes},                    {"0400", "the owner" + OwnerTakes},
        {"0", "nobody post: the owner, the group or both need read and write" + Help},
        {"0000", "nobody post: the owner, the group or both need read and write" + Help},
        {"0661", "others in: only the owner and the group may have rights" + Help},
    };
    for (const auto &C : Refused) {
        SCOPED_TRACE(C.Mode);
        RunResult R = testutil::RunSetup({"-m", C.Mode, "-g", Group});
        // Status 2 marks a bad command line; a queue that setup declines to lock gives 1 instead.
        EXPECT_EQ(R.Status, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_setup: mode '") + C.Mode + "' lets " + C.Tail);
        // Checked inside the loop so that the trace names the mode that made the directory.
        EXPECT_FALSE(Exists(KeyDir)) << "nothing is made";
    }
    // Execute for the owner or the group has its own wording. Execute for others, as in 0661
    // above, falls under the rule that others get no rights.
    for (const char *Mode : {"0760", "0670"}) {
        SCOPED_TRACE(Mode);
        RunResult R = testutil::RunSetup({"-m", Mode});
        EXPECT_EQ(R.Status, 2);
        // Mode[1] is the owner's digit only because both strings have a leading zero: 0760 has '7'
        // there, so the owner is named; 0670 has '6', so it is the group.
        EXPECT_EQ(R.Err, std::string("gsm_MSQ_setup: mode '") + Mode + "' gives the " +
                             (Mode[1] == '7' ? "owner" : "group") + " execute: a queue knows only read and write" +
                             Help);
        EXPECT_FALSE(Exists(KeyDir)) << "nothing is made";
    }
    // An existing open queue keeps its mode and its records.
    MakeKeyDir();
    // The tool makes the queue at mode 0666 and leaves one record in it, so a change to either
    // would show below.
    EXPECT_SILENT_SUCCESS(testutil::RunTool({"AT+CSQ"}));
    EXPECT_EQ(testutil::RunSetup({"-m", "0620"}).Status, 2);
    EXPECT_EQ(QueueStateOf(KeyFile).Mode, 0666u);
    // Comes last because draining takes the record out of the queue.
    EXPECT_EQ(testutil::TextsOf(testutil::RawDrain(QueueStateOf(KeyFile).Id)), std::vector<std::string>{"AT+CSQ"});
}

TEST_F(Setup, UsageErrors)
{
    // Several values sit just past a limit: 4194304 is one above the largest record count, 01660
    // is valid octal but above 0777, and 4294967295 is (uid_t)-1, which is no usable id. The
    // escape byte in the group name has to come back as the visible characters \x1b, not raw.
    const struct {
        std::vector<std::string> Args;
        const char *Err;
    } Cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-g"}, "option requires an argument -- 'g'"},
        {{"--mode"}, "option '--mode' requires an argument"},
        {{"a", "b"}, "too many arguments"},
        {{"-m", "0999"}, "invalid mode '0999': an octal number up to 0777"},
        {{"-m", "01660"}, "invalid mode '01660': an octal number up to 0777"},
        {{"-m", ""}, "invalid mode '': an octal number up to 0777"},
        {{"-u", "4294967295"}, "no such user '4294967295'"},
        {{"-g", "no\x1bsuch"}, "no such group 'no\\x1bsuch'"},
        {{"--check", "-m", "0660"}, "--check changes nothing: it takes no -g or -m"},
        {{"-r", "0"}, "invalid number of records '0': a whole number from 1 to 4194303"},
        {{"--records=4194304"}, "invalid number of records '4194304': a whole number from 1 to 4194303"},
        {{"-r", "32k"}, "invalid number of records '32k': a whole number from 1 to 4194303"},
        {{"--records"}, "option '--records' requires an argument"},
        {{""}, "invalid key file '': the name is empty"},
        {{"-g", "4242", "--", ""}, "invalid key file '': the name is empty"},
    };
    for (const auto &C : Cases) {
        // Reads the first argument, so every row needs at least one, even if it is an empty
        // string.
        SCOPED_TRACE(C.Args[0]);
        EXPECT_USAGE_ERROR(testutil::RunSetup(C.Args), "gsm_MSQ_setup", C.Err);
    }
    // One check after the loop is enough to catch any row, though it does not tell which one.
    EXPECT_FALSE(Exists(KeyDir)) << "a usage error makes nothing";
}

TEST_F(Setup, HelpAndVersion)
{
    RunResult R = testutil::RunSetup({"--help"});
    EXPECT_EQ(R.Status, 0);
    // --check is shown as its own form: beside -g/-u/-m it is refused.
    EXPECT_EQ(R.Out.rfind("usage: gsm_MSQ_setup [-g GROUP] [-u OWNER] [-m MODE] [-r RECORDS] [KEY_FILE]\n"
                          "       gsm_MSQ_setup -c|--check [-u OWNER] [-r RECORDS] [KEY_FILE]\n",
                          0),
              0u);
    // --check's owner as the code judges it: root's, the caller's, or -u's.
    EXPECT_NE(R.Out.find("root's or the caller's, or owned by -u's OWNER"), std::string::npos) << R.Out;
    EXPECT_EQ(R.Err, "");
    R = testutil::RunSetup({"-V"});
    EXPECT_EQ(R.Status, 0);
    // CMDMSQ_VERSION has to be a macro for a string literal, as it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(R.Out, "gsm_MSQ_setup " CMDMSQ_VERSION "\n");
    // Covers both runs above, --help and -V.
    EXPECT_FALSE(Exists(KeyDir));
}

} // namespace
} // namespace setuptest
