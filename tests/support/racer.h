// SPDX-License-Identifier: MIT
// Another process that acts while a tool is held at one point of the
// preloaded race shim (shims/race_point.c), and that counts the points the
// tool met. A race test asserts that count: where the shim was not loaded,
// or the tool never reached the point, nothing was met and the test fails,
// whatever else the run happened to show.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testutil {

// Why no race shim can stop the tool here, or "": a static tool takes
// nothing preloaded, and the runs of one leave the shim's variable empty.
std::string RaceShimUnavailable();

// The shim's settings: stop at Points (comma-separated, in order), tell each
// on descriptor Tell, wait for a byte on descriptor Wait.
std::vector<std::string> RaceEnv(const std::string &Points, int Tell, int Wait);

// What a Racer does besides acting at the points (Racer::Options).
struct RacerOptions {
    std::function<int()> First;  // in the racer, before the tool starts: Acted, else why not
    int Reader = -1;             // see Reading
    int Uid = -1;                // see As
    std::function<void()> After; // in the racer, once the tool is through

    RacerOptions &Before(std::function<int()> Fn)
    {
        First = std::move(Fn);
        return *this;
    }
    // Given to the racer (closed here): the read end of the tool's
    // standard output, read as it comes until an act closes it.
    RacerOptions &Reading(int Fd)
    {
        Reader = Fd;
        return *this;
    }
    // The racer acts as user Id alone (its group too, no other groups).
    RacerOptions &As(int Id)
    {
        Uid = Id;
        return *this;
    }
    RacerOptions &Then(std::function<void()> Fn)
    {
        After = std::move(Fn);
        return *this;
    }
};

class Racer {
public:
    // What an act (and Options::First) returns: Acted lets the tool go on;
    // anything else ends the racer with that status, which Finish returns.
    static constexpr int Acted = 0, ActFailed = 1;
    // Finish's status when the racer could not become Options::Uid.
    static constexpr int NoSuchUser = 126;

    // Runs in the racer at each point where the tool waits, Point as the
    // points list spells it (e.g. "copied:0", "excl#2"). Reader is
    // Options::Reader, or -1 once closed; an act may close it (and set -1).
    // A point with a signal ("taken@15") is counted, not acted on: the tool
    // raised the signal there and went on without waiting.
    using Act = std::function<int(const std::string &Point, int &Reader)>;

    using Options = RacerOptions;

    explicit Racer(const Act &OnPoint, const Options &With = Options());
    ~Racer();
    Racer(const Racer &) = delete;
    Racer &operator=(const Racer &) = delete;

    // The prefix that preloads the shim into the tool, held at Points.
    std::vector<std::string> Prefix(const std::string &Points) const;

    // Once the tool has run: Acted when every act did, else the first other
    // status (NoSuchUser, ActFailed or a test's own).
    int Finish();
    // After Finish: how often the tool met Point (spelt as in the points
    // list), and how many points it met in all.
    int Met(const std::string &Point) const;
    int Met() const;

private:
    int Serve(const Act &OnPoint, int Reader);

    int Tell[2] = {-1, -1}, Wait[2] = {-1, -1}, Back[2] = {-1, -1};
    pid_t Pid = -1;
    bool Finished = false;
    int Status = -1;
    std::map<std::string, int> Points;
};

} // namespace testutil
