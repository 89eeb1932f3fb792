// SPDX-License-Identifier: MIT
#include "testutil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CmdMSQ.h"
#include "private_ns.h"

// Lets test programs drive System V message queues directly, run the command-line tools as child
// processes and report why a case cannot run here. A tool run goes from a path getter, which
// copies the binary into the scratch directory once per process, through Spawn, which joins
// prefix, emulator, tool and arguments, to Run, which waits and reads the output back from
// temporary files. The Start functions stop after Spawn, so their caller must reap the pid with
// WaitStatus or WaitWithin. Functions that return a reason as a string use "" for success.
extern char **environ;

namespace testutil {

namespace {
// Larger than any message a default kernel accepts (msgmax is 8192).
// Larger than any default msgmax: tests raise it to post records past 64 KiB.
struct BigRecord {
    // msgsnd and msgrcv want the type word first, and the sizes passed to them count Text alone.
    long Mtype;
    char Text[262144];
};

// Splits on spaces only, with no quoting. Runs of spaces give no empty words, so "a  b " gives "a"
// and "b", and a null pointer gives no words.
std::vector<std::string> Split(const char *Words)
{
    std::vector<std::string> Out;
    std::string Cur;
    for (const char *P = Words ? Words : ""; *P; ++P) {
        if (*P == ' ') {
            if (!Cur.empty())
                Out.push_back(Cur);
            Cur.clear();
        } else {
            Cur += *P;
        }
    }
    if (!Cur.empty())
        Out.push_back(Cur);
    return Out;
}

// Returns the child's pid, which the caller must reap, or -1 when nothing was started. A negative
// OutFd starts the child with standard output closed.
pid_t Spawn(const std::string &Tool, const std::vector<std::string> &Prefix,
            const std::vector<std::string> &Args, int OutFd, int ErrFd)
{
    std::vector<std::string> Cmd = Prefix;
    // The emulator's words come after the prefix, so a prefix such as env or setpriv is started
    // first and then runs the emulator with the tool as its argument.
    for (auto &W : Split(getenv("CMDMSQ_EMULATOR")))
        Cmd.push_back(W);
    Cmd.push_back(Tool);
    Cmd.insert(Cmd.end(), Args.begin(), Args.end());
    // These pointers lead into Cmd's strings, so they are taken only once Cmd is complete: a later
    // push_back could move the strings.
    std::vector<char *> Argv;
    for (auto &W : Cmd)
        Argv.push_back(const_cast<char *>(W.c_str()));
    Argv.push_back(nullptr);

    posix_spawn_file_actions_t Fa;
    posix_spawn_file_actions_init(&Fa);
    if (OutFd >= 0)
        posix_spawn_file_actions_adddup2(&Fa, OutFd, 1);
    else
        posix_spawn_file_actions_addclose(&Fa, 1);
    // dup2 leaves the copy without close-on-exec, so descriptors opened with O_CLOEXEC still reach
    // the child as 1 and 2.
    posix_spawn_file_actions_adddup2(&Fa, ErrFd, 2);
    pid_t Pid = -1;
    // The p variant searches PATH, which bare names such as "env" and "setpriv" need. It returns
    // an error number instead of setting errno.
    if (posix_spawnp(&Pid, Argv[0], &Fa, nullptr, Argv.data(), environ) != 0)
        Pid = -1;
    posix_spawn_file_actions_destroy(&Fa);
    return Pid;
}
} // namespace

// Takes the oldest record of any type without waiting. False means an empty queue or any other
// failure, and Out is then unchanged.
bool RawReceive(int Id, RawRecord &Out)
{
    // Static because a quarter of a mebibyte is much for a stack; two threads must therefore not
    // call this at once.
    static BigRecord Rec;
    // Without MSG_NOERROR, a record larger than Text fails with E2BIG and stays queued instead of
    // being cut short.
    ssize_t N = msgrcv(Id, &Rec, sizeof Rec.Text, 0, IPC_NOWAIT);
    if (N < 0)
        return false;
    Out.Type = Rec.Mtype;
    Out.Bytes.assign(Rec.Text, static_cast<size_t>(N));
    return true;
}

// Empties the queue, oldest record first. It stops at the first failed receive, so a removed queue
// looks the same as an empty one.
std::vector<RawRecord> RawDrain(int Id)
{
    std::vector<RawRecord> All;
    RawRecord R;
    while (RawReceive(Id, R))
        All.push_back(R);
    return All;
}

// Returns 0, or -1 with errno set. Type must be above 0 or the kernel refuses it, and a full queue
// gives EAGAIN instead of blocking.
int RawSend(int Id, long Type, const std::string &Bytes)
{
    static BigRecord Rec;
    if (Bytes.size() > sizeof Rec.Text) {
        errno = E2BIG;
        return -1;
    }
    Rec.Mtype = Type;
    memcpy(Rec.Text, Bytes.data(), Bytes.size());
    return msgsnd(Id, &Rec, Bytes.size(), IPC_NOWAIT);
}

// Returns what was read even when a read fails part way; only Err, 0 at a true end of file, tells
// the two apart.
std::string ReadToEnd(int Fd, int *Err)
{
    std::string S;
    char Buf[4096];
    ssize_t N;
    // An interrupted read also enters the body, with N negative, hence the second test before
    // appending.
    while ((N = read(Fd, Buf, sizeof Buf)) > 0 || (N < 0 && errno == EINTR))
        if (N > 0)
            S.append(Buf, static_cast<size_t>(N));
    if (Err != nullptr)
        *Err = N == 0 ? 0 : errno;
    return S;
}

// A file that cannot be opened for whatever reason gives "<missing>", so it differs from an empty
// file, which gives "".
std::string ReadFile(const std::string &Path)
{
    int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return "<missing>";
    std::string S = ReadToEnd(Fd);
    close(Fd);
    return S;
}

// Polls the kernel function the process sleeps in until its name contains Call, so a test can act
// once the process really blocks. It tries 15000 times, 2 ms apart, so it gives up after at least
// 30 seconds.
std::string SleepsIn(pid_t Pid, const std::string &Call)
{
    const std::string Path = "/proc/" + std::to_string(Pid) + "/wchan";
    std::string Where;
    const struct timespec Tick = {0, 2000000};
    for (int I = 0; I < 15000; ++I) {
        Where = ReadFile(Path);
        if (Where.find(Call) != std::string::npos)
            return "";
        (void)nanosleep(&Tick, nullptr);
    }
    return "it never slept in " + Call + "; its wchan: " + Where;
}

std::string WriteFile(const std::string &Path, const std::string &Text)
{
    int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0)
        return "open " + Path + ": " + strerror(errno);
    ssize_t N = write(Fd, Text.data(), Text.size());
    // Saved before close, which may overwrite errno.
    int Err = errno;
    close(Fd);
    if (N != static_cast<ssize_t>(Text.size()))
        return "write " + Path + ": " + strerror(Err);
    return "";
}

std::string MissingProgram(const char *Path, const char *Package)
{
    if (access(Path, X_OK) == 0)
        return "";
    return std::string(Path) + " is not here (Debian package " + Package + "): " + strerror(errno);
}

// Returns pclose's raw wait status, not an exit code: a script that exits with 1 gives 256. -1
// means it could not be run. Arg is pasted into a shell command, so the shell splits it into
// words.
int RunPython(const std::string &Script, const std::string &Arg, std::string &Out)
{
    std::string Path = std::string(ScratchDir()) + "/scriptXXXXXX";
    int Fd = mkstemp(Path.data());
    if (Fd < 0)
        return -1;
    FILE *F = fdopen(Fd, "w");
    // fclose flushes the script to disk before the interpreter opens it by name.
    if (F == nullptr || fputs(Script.c_str(), F) < 0 || fclose(F) != 0)
        return -1;
    FILE *P = popen((std::string(Python) + " " + Path + " " + Arg + " 2>&1").c_str(), "r");
    if (P == nullptr)
        return -1;
    Out.clear();
    char Buf[4096];
    size_t N;
    while ((N = fread(Buf, 1, sizeof Buf, P)) > 0)
        Out.append(Buf, N);
    return pclose(P);
}

// Uid 0 alone does not prove root of the machine, since a user namespace can map it to an ordinary
// user. Only the full identity map, "0 0 4294967295", passes; "0 1000 1" fails on its second and
// third numbers.
bool RealRoot()
{
    unsigned long Inside = 1, Outside = 1, Count = 0;
    FILE *F = fopen("/proc/self/uid_map", "r");
    if (F == nullptr)
        return false;
    int Got = fscanf(F, "%lu %lu %lu", &Inside, &Outside, &Count);
    fclose(F);
    return getuid() == 0 && Got == 3 && Inside == 0 && Outside == 0 && Count == 4294967295UL;
}

std::string WalkUnavailable()
{
    struct stat St {};
    if (stat("/", &St) != 0)
        return std::string("/ cannot be looked at: ") + strerror(errno);
    if (St.st_uid == 0 || St.st_uid == geteuid())
        return "";
    return "needs / to be root's or the caller's: here it belongs to uid " + std::to_string(St.st_uid) +
           ", a user this user namespace does not map";
}

// The reasons are arguments, so every check has already run by the time the first non-empty one is
// picked.
std::string FirstOf(std::initializer_list<std::string> Whys)
{
    for (const std::string &Why : Whys)
        if (!Why.empty())
            return Why;
    return "";
}

// The order matters: the user id goes last, because without root the groups can no longer be
// changed. Setting real, effective and saved ids together leaves no way back.
bool DropTo(uid_t Uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(Uid, Uid, Uid) == 0 && setresuid(Uid, Uid, Uid) == 0;
}

// Returns Fn's exit status, 126 when Become failed, or -1 when the fork failed or a signal ended
// the child. Only the low 8 bits survive, so Fn should return 0 to 255 and leave 126 alone.
int InChild(const std::function<bool()> &Become, const std::function<int()> &Fn)
{
    pid_t Pid = fork();
    // _exit keeps the child from running the test program's exit handlers and flushing its copy of
    // buffered output.
    if (Pid == 0)
        _exit(Become() ? Fn() : 126);
    int St = 0;
    return Pid > 0 && waitpid(Pid, &St, 0) == Pid && WIFEXITED(St) ? WEXITSTATUS(St) : -1;
}

int AsUser(uid_t Uid, const std::function<int()> &Fn)
{
    return InChild([Uid] { return DropTo(Uid); }, Fn);
}

std::string ForkedUserUnavailable()
{
    if (!testutil::RealRoot())
        return "needs root of the whole machine to act as another user";
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    if (Emulator != nullptr && *Emulator != '\0')
        return "under qemu-user a forked child of the test that changes its ids hangs; the arm64 guest runs this case";
    return "";
}

// Looks 1000 times, 10 ms apart, so a child gets about 10 seconds. After that it is killed and
// reaped, and false is returned with Status -1 and Signal 0.
bool WaitWithin(pid_t Pid, int *Status, int *Signal)
{
    for (int I = 0; I < 1000; ++I) {
        int St = 0;
        if (waitpid(Pid, &St, WNOHANG) == Pid) {
            *Status = WIFEXITED(St) ? WEXITSTATUS(St) : -1;
            *Signal = WIFSIGNALED(St) ? WTERMSIG(St) : 0;
            return true;
        }
        usleep(10 * 1000);
    }
    kill(Pid, SIGKILL);
    (void)WaitStatus(Pid);
    *Status = -1;
    *Signal = 0;
    return false;
}

std::vector<std::string> SetprivAs(unsigned Uid, const char *Groups)
{
    const std::string Id = std::to_string(Uid);
    // setpriv refuses --regid unless told what to do with the supplementary groups, so one of the
    // two options is always given.
    return {"setpriv", "--reuid=" + Id, "--regid=" + Id,
            Groups != nullptr ? std::string("--groups=") + Groups : std::string("--clear-groups")};
}

// Built during static initialisation, so initialisers of globals in other source files must not
// rely on it.
const std::vector<std::string> AsNobody = SetprivAs(65534);

std::string NobodyUnavailable()
{
    return RealRoot() ? "" : "needs real root to run the tool as user nobody";
}

std::string SetprivRefused(const RunResult &R)
{
    if (R.Err.find("setpriv") == std::string::npos)
        return "";
    return "setpriv cannot drop to nobody here: " + R.Err;
}

// Cuts each record at its first NUL, dropping the padding; a record without one is kept whole.
std::vector<std::string> TextsOf(const std::vector<RawRecord> &Records)
{
    std::vector<std::string> Out;
    Out.reserve(Records.size());
    for (const auto &R : Records)
        Out.push_back(R.Bytes.substr(0, R.Bytes.find('\0')));
    return Out;
}

bool EndsLike(const std::string &Text, const std::string &Pattern)
{
    // The parentheses make $ apply to every alternative: "a|b" becomes "(a|b)$", not "a" anywhere
    // or "b" at the end.
    return testing::internal::RE::PartialMatch(Text, ("(" + Pattern + ")$").c_str());
}

// Makes a name GoogleTest accepts for a parameterised case: "copy-0: late" becomes "copy_0", as
// the text from the colon on is dropped.
std::string CaseName(const char *Name)
{
    std::string N;
    for (const char *P = Name; *P && *P != ':'; ++P)
        N += isalnum(static_cast<unsigned char>(*P)) ? *P : '_';
    return N;
}

std::string WireText(const std::string &Text)
{
    // Literal, not the module's constant: a record of another size must fail
    // every comparison, not follow it.
    std::string W = Text.substr(0, 511);
    // At least one NUL always ends the record: "AT" gets 510 of them, and a text of 600 characters
    // is cut to 511 and gets one.
    W.resize(512, '\0');
    return W;
}

int QueueCount()
{
    struct msginfo Info {};
    if (msgctl(0, MSG_INFO, reinterpret_cast<struct msqid_ds *>(&Info)) < 0)
        return -1;
    // For MSG_INFO, unlike IPC_INFO, Linux puts the number of existing queues in msgpool.
    return Info.msgpool;
}

// Removes each queue it can see in the whole IPC namespace, not just the test's own, so it belongs
// in a private one.
void RemoveAllQueues()
{
    struct msginfo Info {};
    // The return value is the highest index in use, or -1 on failure, in which case the loop below
    // does not run.
    int Max = msgctl(0, MSG_INFO, reinterpret_cast<struct msqid_ds *>(&Info));
    for (int Index = 0; Index <= Max; ++Index) {
        struct msqid_ds Ds {};
        // MSG_STAT takes an index in the kernel's table and returns the queue's id. Unused slots
        // fail and are skipped.
        int Id = msgctl(Index, MSG_STAT, &Ds);
        if (Id >= 0)
            msgctl(Id, IPC_RMID, nullptr);
    }
}

QueueState QueueStateOf(const char *Path)
{
    return QueueStateOf(ExistingQueue(Path));
}

// When the queue is missing or cannot be read, Stated is not set and Id keeps what was passed,
// which may be a negative errno from ExistingQueue.
QueueState QueueStateOf(int Id)
{
    QueueState S;
    struct msqid_ds Ds {};
    S.Id = Id;
    if (S.Id < 0 || msgctl(S.Id, IPC_STAT, &Ds) != 0)
        return S;
    S.Stated = true;
    S.Mode = Ds.msg_perm.mode & 0777;
    S.Uid = Ds.msg_perm.uid;
    S.Gid = Ds.msg_perm.gid;
    S.Creator = Ds.msg_perm.cuid;
    S.Room = Ds.msg_qbytes;
    S.Records = Ds.msg_qnum;
    S.Bytes = Ds.msg_cbytes;
    S.LastSender = Ds.msg_lspid;
    S.LastReceiver = Ds.msg_lrpid;
    S.LastSend = Ds.msg_stime;
    S.LastReceive = Ds.msg_rtime;
    S.LastChange = Ds.msg_ctime;
    return S;
}

// Times count whole seconds, so a change within the same second shows only through the other
// fields. A field added to QueueState must be added here and in PrintTo.
bool operator==(const QueueState &A, const QueueState &B)
{
    return A.Id == B.Id && A.Stated == B.Stated && A.Mode == B.Mode && A.Uid == B.Uid && A.Gid == B.Gid &&
           A.Creator == B.Creator && A.Room == B.Room && A.Records == B.Records && A.Bytes == B.Bytes &&
           A.LastSender == B.LastSender && A.LastReceiver == B.LastReceiver && A.LastSend == B.LastSend &&
           A.LastReceive == B.LastReceive && A.LastChange == B.LastChange;
}

void PrintTo(const QueueState &S, std::ostream *Os)
{
    *Os << "{id " << S.Id << (S.Stated ? "" : ", state unread") << ", mode 0" << std::oct << S.Mode << std::dec
        << ", owner " << S.Uid << ", group " << S.Gid << ", creator " << S.Creator << ", room " << S.Room
        << ", records " << S.Records << ", bytes " << S.Bytes << ", last sender " << S.LastSender
        << " at " << S.LastSend << ", last receiver " << S.LastReceiver << " at " << S.LastReceive
        << ", changed at " << S.LastChange << "}";
}

// ftok derives the key from the file's inode and device, so the file must exist, and one made anew
// under the same path may give another key. -1 means failure.
key_t QueueKey(const char *Path)
{
    return ftok(Path, 109);
}

// glibc puts the project id in the top byte, and 109 is 0x6d, so these read "0x6d" and six more
// digits.
std::string KeyHex(const char *Path)
{
    char S[16];
    snprintf(S, sizeof S, "0x%08x", static_cast<unsigned>(QueueKey(Path)));
    return S;
}

// Never creates a queue, as IPC_CREAT is not passed. Failure is a negative errno, such as -2 for
// ENOENT; 0 is a valid id, so test the sign.
int ExistingQueue(const char *Path)
{
    key_t Key = QueueKey(Path);
    if (Key == -1)
        return -errno;
    int Id = msgget(Key, 0);
    return Id < 0 ? -errno : Id;
}

namespace {
// The build tree may sit where other users cannot reach it; a copy in the
// test's own scratch directory can be run by anyone, e.g. user nobody. The
// file EnvVar names is copied once, as Name; without EnvVar, Name itself.
std::string CopyInVar(const char *EnvVar, const char *Name)
{
    static std::vector<std::pair<std::string, std::string>> Copies; // variable, copy
    auto It = std::find_if(Copies.begin(), Copies.end(), [EnvVar](const auto &C) { return C.first == EnvVar; });
    if (It != Copies.end())
        return It->second;
    const char *Src = getenv(EnvVar);
    // A bare name is then looked up in PATH by Spawn.
    if (Src == nullptr)
        return Name;
    const std::string Copy = std::string(ScratchDir()) + "/" + Name;
    // Written aside and renamed into place: a forked child of the test
    // may make its own copy while a tool runs (or has mapped) this one.
    const std::string Part = Copy + "." + std::to_string(getpid());
    int In = open(Src, O_RDONLY | O_CLOEXEC);
    int Out = open(Part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    std::string Bin = In >= 0 ? ReadToEnd(In) : std::string();
    // Out is closed before the rename because Linux refuses to execute a file still open for
    // writing (ETXTBSY).
    if (In < 0 || Out < 0 || write(Out, Bin.data(), Bin.size()) != static_cast<ssize_t>(Bin.size()) ||
        close(Out) != 0 || rename(Part.c_str(), Copy.c_str()) != 0) {
        fprintf(stderr, "cannot copy %s to %s\n", Src, Copy.c_str());
        abort();
    }
    close(In);
    Copies.emplace_back(EnvVar, Copy);
    return Copy;
}

// Out < 0: standard output is captured; otherwise it is Out, or closed when
// Out is ClosedOutput.
RunResult Run(const std::string &Tool, const std::vector<std::string> &Args,
              const std::vector<std::string> &Prefix, int Out = -1)
{
    RunResult R;
    // Files, not pipes: the child can write any amount without blocking, so it is safe to wait for
    // its end first and read afterwards.
    std::string OutName = std::string(ScratchDir()) + "/outXXXXXX", ErrName = std::string(ScratchDir()) + "/errXXXXXX";
    int OutFd = mkstemp(OutName.data()), ErrFd = mkstemp(ErrName.data());
    int ChildOut = Out == ClosedOutput ? -1 : Out >= 0 ? Out : OutFd;
    pid_t Pid = Spawn(Tool, Prefix, Args, ChildOut, ErrFd);
    if (Pid > 0)
        R.Status = WaitStatus(Pid, &R.Signal);
    // The child shares these file offsets, so its writes left them at the end of the data.
    lseek(OutFd, 0, SEEK_SET);
    lseek(ErrFd, 0, SEEK_SET);
    R.Out = ReadToEnd(OutFd);
    R.Err = ReadToEnd(ErrFd);
    close(OutFd);
    close(ErrFd);
    unlink(OutName.c_str());
    unlink(ErrName.c_str());
    return R;
}
} // namespace

// Gives the prefix that runs a tool with the shim named by Var. Without a shim the result is empty
// and Env is dropped too, so the tool runs plainly.
std::vector<std::string> Preloaded(const char *Var, const std::vector<std::string> &Env)
{
    const char *Shim = getenv(Var);
    if (Shim == nullptr || *Shim == '\0')
        return {};
    // Loaded into tools run as other users too: a copy where they can read
    // it, as the tools themselves are.
    const char *Slash = strrchr(Shim, '/');
    const std::string Lib = CopyInVar(Var, Slash != nullptr ? Slash + 1 : Shim);
    const char *Emulator = getenv("CMDMSQ_EMULATOR");
    bool Emulated = Emulator != nullptr && *Emulator != '\0';
    // A plain LD_PRELOAD would make the host's loader try the shim on the emulator itself;
    // QEMU_SET_ENV hands the variable to the emulated program only.
    std::vector<std::string> Prefix = {
        "env", std::string(Emulated ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + Lib};
    Prefix.insert(Prefix.end(), Env.begin(), Env.end());
    return Prefix;
}

std::string ToolPath()
{
    return CopyInVar("CMDMSQ_TOOL", "gsm_MSQ");
}

std::string PeekPath()
{
    return CopyInVar("CMDMSQ_PEEK", "gsm_MSQ_peek");
}

std::string SetupPath()
{
    return CopyInVar("CMDMSQ_SETUP", "gsm_MSQ_setup");
}

std::string ConsumerPath()
{
    return CopyInVar("CMDMSQ_CONSUMER", "msq_consumer");
}

RunResult RunConsumer(const std::vector<std::string> &Args, const std::vector<std::string> &Prefix)
{
    return Run(ConsumerPath(), Args, Prefix);
}

pid_t StartConsumerInto(int Out, int Err, const std::vector<std::string> &Args, const std::vector<std::string> &Prefix)
{
    return Spawn(ConsumerPath(), Prefix, Args, Out, Err);
}

RunResult RunTool(const std::vector<std::string> &Args, const std::vector<std::string> &Prefix)
{
    return Run(ToolPath(), Args, Prefix);
}

RunResult RunPeek(const std::vector<std::string> &Args, const std::vector<std::string> &Prefix)
{
    return Run(PeekPath(), Args, Prefix);
}

RunResult RunSetup(const std::vector<std::string> &Args, const std::vector<std::string> &Prefix)
{
    return Run(SetupPath(), Args, Prefix);
}

// Out is a descriptor or ClosedOutput. The result's Out stays empty when the tool writes to a
// given descriptor; its standard error is still captured.
RunResult RunPeekInto(int Out, const std::vector<std::string> &Args,
                      const std::vector<std::string> &Prefix)
{
    return Run(PeekPath(), Args, Prefix, Out);
}

pid_t StartSetupInto(int Out, int Err, const std::vector<std::string> &Args,
                     const std::vector<std::string> &Prefix)
{
    return Spawn(SetupPath(), Prefix, Args, Out, Err);
}

pid_t StartPeekInto(int Out, int Err, const std::vector<std::string> &Args,
                    const std::vector<std::string> &Prefix)
{
    return Spawn(PeekPath(), Prefix, Args, Out, Err);
}

pid_t StartTool(const std::vector<std::string> &Args)
{
    int Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t Pid = Spawn(ToolPath(), {}, Args, Null, Null);
    // The child has its own duplicates by now, so only the test's copy is closed.
    close(Null);
    return Pid;
}

int WaitStatus(pid_t Pid)
{
    int Signal = 0;
    return WaitStatus(Pid, &Signal);
}

// Gives an exit of 3 as 3 with Signal 0, and a death by SIGKILL as -1 with Signal 9. -1 with
// Signal 0 means waitpid itself failed.
int WaitStatus(pid_t Pid, int *Signal)
{
    int St = 0;
    *Signal = 0;
    while (waitpid(Pid, &St, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFSIGNALED(St))
        *Signal = WTERMSIG(St);
    return WIFEXITED(St) ? WEXITSTATUS(St) : -1;
}

} // namespace testutil
