// SPDX-License-Identifier: MIT
// main() of every GoogleTest program here: where the private namespace rule
// (private_ns.h) is kept. Listing the cases touches nothing, so
// --gtest_list_tests (ctest's discovery of the cases) runs anywhere, and so
// does a program that says its cases touch nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "private_ns.h"

namespace {

// Where no ctest runs the programs (the arm64 guest's /init sets
// CMDMSQ_CASE_LINES=1), each case also reports itself on one line of the
// format every stage of scripts/test.sh is counted in (scripts/lib.sh):
//   case ok NAME | case FAILED NAME | case skipped NAME: WHY
// NAME is PREFIX.Suite.Case, as ctest names it; PREFIX is the program's
// name unless CMDMSQ_CASE_PREFIX gives another. A case named in
// CMDMSQ_MUST_RUN (Suite.Case, comma-separated) fails when it skips.
class CaseLines : public testing::EmptyTestEventListener {
public:
    explicit CaseLines(const char *Program)
    {
        const char *Prefix = getenv("CMDMSQ_CASE_PREFIX");
        const char *Base = strrchr(Program, '/');
        Prefix_ = Prefix != nullptr && *Prefix ? Prefix : Base != nullptr ? Base + 1 : Program;
        const char *Must = getenv("CMDMSQ_MUST_RUN");
        MustRun_ = "," + std::string(Must != nullptr ? Must : "") + ",";
    }

    void OnTestEnd(const testing::TestInfo &T) override
    {
        const std::string Case = std::string(T.test_suite_name()) + "." + T.name();
        const std::string Name = Prefix_ + "." + Case;
        const testing::TestResult &R = *T.result();
        if (R.Failed()) {
            printf("case FAILED %s\n", Name.c_str());
        } else if (R.Skipped()) {
            const std::string Why = SkipMessage(R);
            if (MustRun_.find("," + Case + ",") != std::string::npos)
                printf("case FAILED %s: skipped, but it must run here: %s\n", Name.c_str(), Why.c_str());
            else
                printf("case skipped %s: %s\n", Name.c_str(), Why.c_str());
        } else {
            printf("case ok %s\n", Name.c_str());
        }
        fflush(stdout);
    }

private:
    // The message the case was skipped with, on one line.
    static std::string SkipMessage(const testing::TestResult &R)
    {
        std::string Why;
        for (int I = 0; I < R.total_part_count(); ++I)
            if (R.GetTestPartResult(I).skipped())
                Why += R.GetTestPartResult(I).message();
        // Inside a SCOPED_TRACE the message ends with the trace: the reason
        // is what comes before it, so that alike skips group.
        const size_t Trace = Why.find("\nGoogle Test trace:");
        if (Trace != std::string::npos)
            Why.erase(Trace);
        for (char &C : Why)
            if (C == '\n' || C == '\r')
                C = ' ';
        while (!Why.empty() && Why.back() == ' ')
            Why.pop_back();
        return Why.empty() ? "no reason given" : Why;
    }

    std::string Prefix_, MustRun_;
};

} // namespace

int main(int argc, char **argv)
{
    bool ListOnly = false;
    for (int I = 1; I < argc; ++I)
        ListOnly = ListOnly || strcmp(argv[I], "--gtest_list_tests") == 0;
    const bool TouchesNothing = &cmdmsq_touches_nothing != nullptr && cmdmsq_touches_nothing;
    if (!ListOnly && !TouchesNothing && !InPrivateNamespace()) {
        fprintf(stderr, "%s: run me through scripts/ns-run: the tests own /var/kiv and the IPC namespace\n",
                argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    const char *Lines = getenv("CMDMSQ_CASE_LINES");
    if (Lines != nullptr && strcmp(Lines, "1") == 0)
        testing::UnitTest::GetInstance()->listeners().Append(new CaseLines(argv[0]));
    return RUN_ALL_TESTS();
}
