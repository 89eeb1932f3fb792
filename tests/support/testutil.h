// SPDX-License-Identifier: MIT
// Helpers shared by the test programs: raw System V access that does not go
// through the module (so the wire format is checked on its own), queue
// inventory of the test's IPC namespace (private_ns.h), and running the real
// tools.
#pragma once

#include <ctime>
#include <functional>
#include <ostream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testutil {

// A record as the kernel holds it, read with raw msgrcv.
struct RawRecord {
    long Type = 0;
    std::string Bytes; // exactly the bytes msgrcv delivered
};

// Takes the head record without waiting; false when the receive fails
// (errno is kept). Room for records far larger than the module's.
bool RawReceive(int Id, RawRecord &Out);
// Every waiting record, in order, taken out of the queue.
std::vector<RawRecord> RawDrain(int Id);
// Each record's text: its bytes up to the first zero.
std::vector<std::string> TextsOf(const std::vector<RawRecord> &Records);
// Posts a record of any size (up to 64 KiB) and bytes, as a foreign sender
// would; -1 with E2BIG past that.
int RawSend(int Id, long Type, const std::string &Bytes);

// Everything Fd gives until its end (a read retried on EINTR). *Err, when
// given: 0 at the end, else the errno that stopped it (EIO: a terminal
// whose last user closed it).
std::string ReadToEnd(int Fd, int *Err = nullptr);
// A whole file's contents, or "<missing>" when it cannot be opened.
std::string ReadFile(const std::string &Path);
// "" once process Pid sleeps in a kernel function whose name holds Call
// (its /proc wchan: "msgrcv", "nanosleep"); otherwise where it was instead,
// after half a minute of looking. Under qemu-user Pid is the emulator,
// asleep in the same call.
std::string SleepsIn(pid_t Pid, const std::string &Call);
// Writes Text as the whole file (created 0644 when missing, e.g. a /proc/sys
// limit of the namespace): "" when written, otherwise why not.
std::string WriteFile(const std::string &Path, const std::string &Text);
// Puts a file (a namespace limit such as /proc/sys/kernel/msgmax) back as
// it was when this was made, however the test ends.
struct SavedFile {
    explicit SavedFile(std::string P) : Path(std::move(P)), Saved(ReadFile(Path)) {}
    SavedFile(const SavedFile &) = delete;
    SavedFile &operator=(const SavedFile &) = delete;
    ~SavedFile()
    {
        if (!Saved.empty() && Saved != "<missing>")
            (void)WriteFile(Path, Saved);
    }
    const std::string Path;
    const std::string Saved;
};

// The 512-byte field the module puts on the wire for Text.
std::string WireText(const std::string &Text);

// Whether Pattern (an extended regular expression) matches Text at its end.
bool EndsLike(const std::string &Text, const std::string &Pattern);

// A table case's name as a test name: the words before its colon, each
// other character an underscore.
std::string CaseName(const char *Name);

// A queue as the kernel holds it, read with raw IPC_STAT. Stated is false
// when the state could not be read (the other fields are then 0); Id is
// -errno when there is no queue.
struct QueueState {
    int Id = -1;
    bool Stated = false;
    unsigned Mode = 0, Uid = 0, Gid = 0, Creator = 0;
    unsigned long Room = 0, Records = 0, Bytes = 0;
    pid_t LastSender = 0, LastReceiver = 0;
    time_t LastSend = 0, LastReceive = 0, LastChange = 0;
};
// The queue behind key file Path, or queue Id.
QueueState QueueStateOf(const char *Path);
QueueState QueueStateOf(int Id);
// Every field the same: nothing changed that the kernel shows.
bool operator==(const QueueState &A, const QueueState &B);
void PrintTo(const QueueState &S, std::ostream *Os);
// Path's queue key: ftok with the project id 109, a literal, not the
// module's constant: with another id the tool's queue would not be found
// here, as a consumer would not find it.
key_t QueueKey(const char *Path);
// The key as the tools show it (0x and eight hex digits).
std::string KeyHex(const char *Path);

// Number of queues in this IPC namespace, and removal of all of them.
int QueueCount();
void RemoveAllQueues();
// msgget of Path's key without IPC_CREAT: the id, or -errno.
int ExistingQueue(const char *Path);

// "" when the program at Path can be run; otherwise why not, naming the
// Debian package that has it. The test machine has it (scripts/test.sh
// installs it); the arm64 guest, a bare busybox, does not.
std::string MissingProgram(const char *Path, const char *Package);

// Debian's python3, which reads the tools' output back where a second,
// independent implementation is the point (JSON parsing, UTF-8 decoding).
constexpr char Python[] = "/usr/bin/python3";
// Runs Python on the program text Script with the one argument Arg: its
// exit status as pclose gives it (-1 when it could not start), and in Out
// everything it printed, stderr included.
int RunPython(const std::string &Script, const std::string &Arg, std::string &Out);

// Root of the whole machine, not just of a user namespace: only then can
// a program be run as user nobody.
bool RealRoot();

// Why the walk from "/" that gsm_MSQ_setup and gsm_MSQ_peek --output take
// cannot pass here, or "": it passes only directories that are root's or
// the caller's, and in a user namespace that does not map the host's root,
// "/" is neither.
std::string WalkUnavailable();

// The first of Whys that is not "": why a case that needs several things
// cannot run here.
std::string FirstOf(std::initializer_list<std::string> Whys);

// Makes this process user Uid alone: its group too, no other groups.
bool DropTo(uid_t Uid);
// Fn's result, run in a child process once Become() made it the caller a
// case needs (126 when it could not; -1 when the child did not exit).
int InChild(const std::function<bool()> &Become, const std::function<int()> &Fn);
// Fn's result, run in a child process that is user Uid: what that user may
// do, not what root may.
int AsUser(uid_t Uid, const std::function<int()> &Fn);
// Waits for Pid at most about ten seconds: true once it ended, with its
// exit status (-1: none) and the signal that ended it (0: none) as
// WaitStatus gives them; false when it was still running, and then it is
// killed and reaped.
bool WaitWithin(pid_t Pid, int *Status, int *Signal);
// Why a case that forks a child of the test which changes its ids cannot
// run here, or "": under qemu-user such a child never returns. The guest
// stage runs these cases on the arm64 kernel, where they must run.
std::string ForkedUserUnavailable();

// Runs the real gsm_MSQ (under the emulator when cross-built), optionally
// as another user through setpriv. Prefix is prepended to the command
// line, e.g. AsNobody.
struct RunResult {
    int Status = -1; // exit status, or -1 when it did not exit normally
    int Signal = 0;  // the signal that ended it, or 0
    std::string Out, Err;
};

// The Prefix that runs a tool as user Uid, of group Uid, through setpriv:
// with the supplementary groups Groups (comma-separated), or none.
std::vector<std::string> SetprivAs(unsigned Uid, const char *Groups = nullptr);
// The Prefix that runs a tool as user nobody (SetprivAs(65534)), and why
// that cannot be done here ("" when it can).
extern const std::vector<std::string> AsNobody;
std::string NobodyUnavailable();
// A run with AsNobody that setpriv itself refused, e.g. a kernel or setpriv
// without the calls it needs: its complaint, else "".
std::string SetprivRefused(const RunResult &R);
RunResult RunTool(const std::vector<std::string> &Args,
                  const std::vector<std::string> &Prefix = {});
// Runs the real gsm_MSQ_peek the same way.
RunResult RunPeek(const std::vector<std::string> &Args,
                  const std::vector<std::string> &Prefix = {});
// Runs the real gsm_MSQ_setup the same way.
RunResult RunSetup(const std::vector<std::string> &Args,
                   const std::vector<std::string> &Prefix = {});
// Runs gsm_MSQ_peek with its standard output on descriptor Out (e.g.
// /dev/full, or a pipe nobody reads), or closed when Out is ClosedOutput;
// the result's Out stays empty.
constexpr int ClosedOutput = -2;
RunResult RunPeekInto(int Out, const std::vector<std::string> &Args,
                      const std::vector<std::string> &Prefix = {});
// Starts gsm_MSQ_peek without waiting, its standard output on Out and its
// standard error on Err: its pid, or -1.
pid_t StartPeekInto(int Out, int Err, const std::vector<std::string> &Args,
                    const std::vector<std::string> &Prefix = {});
// Starts gsm_MSQ_setup the same way.
pid_t StartSetupInto(int Out, int Err, const std::vector<std::string> &Args,
                     const std::vector<std::string> &Prefix = {});
// Starts the tool without waiting; returns its pid (output discarded).
pid_t StartTool(const std::vector<std::string> &Args);
int WaitStatus(pid_t Pid);
// The same, and the signal that ended Pid in *Signal (0 when it exited).
int WaitStatus(pid_t Pid, int *Signal);

// The command prefix that preloads the library named by environment
// variable Var into the tool (not into the emulator that runs it), with
// Env's settings; empty when Var names none.
std::vector<std::string> Preloaded(const char *Var, const std::vector<std::string> &Env = {});

// Paths of copies of gsm_MSQ, gsm_MSQ_peek and gsm_MSQ_setup that any user
// can execute.
std::string ToolPath();
std::string PeekPath();
std::string SetupPath();

// The example consumer (examples/msq_consumer.c), run or started the same
// way.
std::string ConsumerPath();
RunResult RunConsumer(const std::vector<std::string> &Args, const std::vector<std::string> &Prefix = {});
pid_t StartConsumerInto(int Out, int Err, const std::vector<std::string> &Args,
                        const std::vector<std::string> &Prefix = {});

} // namespace testutil
