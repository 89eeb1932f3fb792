// SPDX-License-Identifier: MIT
// Between the stat that finds no key file and the open that creates it, some
// other process may create the file, or plant a link to a file that matters.
// This program replaces stat so that the race is lost every time, and shows
// the key file is then used as found: its contents survive. Each case also
// checks that the replacement ran: a module that stopped calling stat (or
// a libc that routes it elsewhere) would otherwise pass without any race.
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"
#include "testutil.h"

namespace {
std::string RacePath;                      // the key file the race is staged on
void (*RaceAction)(const std::string &) = nullptr;
int RacesStaged = 0;                       // times the replacement lost the race
} // namespace

// Interposes libc's stat for the module linked into this program.
extern "C" int stat(const char *__restrict Path, struct stat *__restrict St) noexcept
{
    if (RaceAction != nullptr && RacePath == Path) {
        RaceAction(RacePath);
        ++RacesStaged;
        errno = ENOENT;
        return -1;
    }
    return fstatat(AT_FDCWD, Path, St, 0);
}

class KeyFileRace : public ::testing::Test {
protected:
    std::string Dir;
    void SetUp() override
    {
        std::string Tmpl = std::string(ScratchDir()) + "/race.XXXXXX";
        ASSERT_NE(mkdtemp(Tmpl.data()), nullptr);
        Dir = Tmpl;
        RacePath = Dir + "/GSM_CMD.MSQ";
        RacesStaged = 0;
    }
    void TearDown() override { RaceAction = nullptr; }
};

TEST_F(KeyFileRace, FileCreatedInBetweenKeepsItsContents)
{
    RaceAction = [](const std::string &P) { ASSERT_EQ(testutil::WriteFile(P, "written by the winner"), ""); };
    EXPECT_GE(Msq_Open(RacePath.c_str()), 0);
    EXPECT_EQ(RacesStaged, 1) << "Msq_Open never called the stat replacement";
    EXPECT_EQ(testutil::ReadFile(RacePath), "written by the winner");
}

TEST_F(KeyFileRace, PlantedLinkDoesNotDestroyItsTarget)
{
    static std::string Target;
    Target = Dir + "/config";
    ASSERT_EQ(testutil::WriteFile(Target, "device settings"), "");
    RaceAction = [](const std::string &P) { ASSERT_EQ(symlink(Target.c_str(), P.c_str()), 0); };
    EXPECT_GE(Msq_Open(RacePath.c_str()), 0);
    EXPECT_EQ(RacesStaged, 1) << "Msq_Open never called the stat replacement";
    EXPECT_EQ(testutil::ReadFile(Target), "device settings");
}
