// SPDX-License-Identifier: MIT
#include "racer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "testutil.h"

namespace testutil {

std::string RaceShimUnavailable()
{
    const char *Lib = getenv("CMDMSQ_RACE_LIB");
    if (Lib == nullptr || *Lib == '\0')
        return "CMDMSQ_RACE_LIB names no race shim to preload into the tool";
    return "";
}

std::vector<std::string> RaceEnv(const std::string &Points, int Tell, int Wait)
{
    return {"CMDMSQ_RACE_POINTS=" + Points, "CMDMSQ_RACE_TELL=" + std::to_string(Tell),
            "CMDMSQ_RACE_WAIT=" + std::to_string(Wait)};
}

namespace {
void CloseBoth(int Fds[2])
{
    for (int I = 0; I < 2; ++I)
        if (Fds[I] >= 0) {
            close(Fds[I]);
            Fds[I] = -1;
        }
}
} // namespace

// Tell and Wait are inherited by the tools the test starts (the shim finds
// them by number); Back, where the racer writes each point it met, and
// Ready are not.
Racer::Racer(const Act &OnPoint, const Options &With)
{
    int Ready[2] = {-1, -1};
    if (pipe(Tell) != 0 || pipe(Wait) != 0 || pipe2(Back, O_CLOEXEC) != 0 || pipe2(Ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "the racer's pipes: " << strerror(errno);
        CloseBoth(Ready);
        return;
    }
    Pid = fork();
    if (Pid == 0) {
        close(Tell[1]);
        close(Wait[0]);
        close(Back[0]);
        close(Ready[0]);
        int Rc = With.Uid >= 0 && !DropTo(static_cast<uid_t>(With.Uid)) ? NoSuchUser
                 : With.First                                          ? With.First()
                                                                       : Acted;
        (void)!write(Ready[1], "r", 1);
        close(Ready[1]);
        if (Rc == Acted) {
            Rc = Serve(OnPoint, With.Reader);
            if (With.After)
                With.After();
        }
        _exit(Rc);
    }
    close(Ready[1]);
    char C;
    if (Pid < 0 || read(Ready[0], &C, 1) != 1)
        ADD_FAILURE() << "the racer did not start: " << strerror(errno);
    close(Ready[0]);
    close(Tell[0]);
    close(Wait[1]);
    close(Back[1]);
    Tell[0] = Wait[1] = Back[1] = -1;
    if (With.Reader >= 0)
        close(With.Reader);
}

Racer::~Racer()
{
    if (Pid > 0 && !Finished)
        (void)Finish();
    CloseBoth(Tell);
    CloseBoth(Wait);
    CloseBoth(Back);
}

std::vector<std::string> Racer::Prefix(const std::string &Points) const
{
    return Preloaded("CMDMSQ_RACE_LIB", RaceEnv(Points, Tell[1], Wait[0]));
}

int Racer::Finish()
{
    if (Finished)
        return Status;
    Finished = true;
    // The tool is through: with the test's ends closed, the racer reads the
    // end of the points, and of Back once it has exited.
    close(Tell[1]);
    close(Wait[0]);
    Tell[1] = Wait[0] = -1;
    const std::string Told = Back[0] >= 0 ? ReadToEnd(Back[0]) : std::string();
    std::string Line;
    for (char Ch : Told) {
        if (Ch != '\n') {
            Line += Ch;
            continue;
        }
        ++Points[Line];
        Line.clear();
    }
    Status = Pid > 0 ? WaitStatus(Pid) : -1;
    return Status;
}

int Racer::Met(const std::string &Point) const
{
    EXPECT_TRUE(Finished) << "the points met are known once the racer finished";
    auto It = Points.find(Point);
    return It == Points.end() ? 0 : It->second;
}

int Racer::Met() const
{
    EXPECT_TRUE(Finished) << "the points met are known once the racer finished";
    int All = 0;
    for (const auto &P : Points)
        All += P.second;
    return All;
}

// In the racer: each point the tool tells is written to Back before it is
// acted on, so that a point whose act failed still counts as met.
int Racer::Serve(const Act &OnPoint, int Reader)
{
    std::string Line;
    for (;;) {
        struct pollfd P[2] = {{Tell[0], POLLIN, 0}, {Reader, POLLIN, 0}};
        if (poll(P, Reader >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return ActFailed;
        }
        if (Reader >= 0 && (P[1].revents & (POLLIN | POLLHUP)) != 0) {
            char Buf[4096];
            if (read(Reader, Buf, sizeof Buf) <= 0) {
                close(Reader);
                Reader = -1;
            }
        }
        if ((P[0].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        char C;
        if (read(Tell[0], &C, 1) != 1)
            return Acted; // every copy of the telling end is closed: the tool is through
        if (C != '\n') {
            Line += C;
            continue;
        }
        const std::string Point = Line;
        Line.clear();
        if (write(Back[1], (Point + "\n").data(), Point.size() + 1) != static_cast<ssize_t>(Point.size() + 1))
            return ActFailed;
        if (Point.find('@') != std::string::npos)
            continue; // a signal raised there: the tool does not wait
        int Rc = OnPoint(Point, Reader);
        if (Rc != Acted)
            return Rc;
        if (write(Wait[1], "a", 1) != 1)
            return ActFailed;
    }
}

} // namespace testutil
