// SPDX-License-Identifier: MIT
// Standard output and error as the drain writes them, and the stop signals
// (see peek.h). One wait for room, one wait for the reader: both in poll
// beside the stop signals' wake-up, so that no write holds a stop back.
#include "peek.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// A socket's SIOCOUTQ is TIOCOUTQ, which every C library gives; the
// kernel's headers, where installed, must agree.
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
static_assert(SIOCOUTQ == TIOCOUTQ, "SIOCOUTQ is TIOCOUTQ's number");
#endif

volatile sig_atomic_t StopSig = 0;

namespace {

// Readable once a stop signal came: the handler writes it, nothing reads.
int Wake[2] = {-1, -1};

// The wait for a reader naps a quarter of the time waited so far, from
// FirstNapNs, and LastNapNs once it waited half of that: a reader is seen
// to have read within a quarter of the time it took (so a steady one is
// kept up with), one that stalls costs a wake-up a second.
constexpr long FirstNapNs = 5L * 1000;
// Before its first nap the wait gives the processor away this many times:
// a reader woken by the write reads within microseconds, and even a 5 us
// nap costs a timer's wake-up, which made a drain into "| cat" 9 times one
// into a file; 64 yields bring that under 5 and cost a stalled reader
// nothing it keeps paying.
constexpr int SpinYields = 64;
constexpr long LastNapNs = 1000L * 1000 * 1000;

struct Named {
    int Sig;
    const char *Name;
};
constexpr Named Stops[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGABRT, "SIGABRT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGXCPU, "SIGXCPU"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
};

void OnStop(int Sig)
{
    int Err = errno;
    if (StopSig == 0)
        StopSig = Sig;
    (void)!write(Wake[1], "", 1);
    errno = Err;
}

int Catch(int Sig, const sigset_t &All)
{
    struct sigaction Was;
    struct sigaction Now = {};
    if (sigaction(Sig, nullptr, &Was) != 0)
        return -errno;
    if (Was.sa_handler == SIG_IGN)
        return 0;
    Now.sa_handler = OnStop;
    Now.sa_mask = All;
    Now.sa_flags = SA_RESTART;
    return sigaction(Sig, &Now, nullptr) == 0 ? 0 : -errno;
}

bool IsSocket(Kind K)
{
    return K == Kind::UnixStream || K == Kind::Blind;
}

Kind KindOf(int Fd, const struct stat &St)
{
    if (S_ISREG(St.st_mode))
        return Kind::File;
    if (S_ISFIFO(St.st_mode))
        return Kind::Pipe;
    if (S_ISCHR(St.st_mode))
        return isatty(Fd) ? Kind::Terminal : Kind::Device;
    if (!S_ISSOCK(St.st_mode))
        return Kind::Device;
    // Every kernel and emulator answers getsockname, not every SO_DOMAIN.
    struct sockaddr_storage Addr = {};
    socklen_t Len = sizeof Addr;
    int Type = 0;
    socklen_t TypeLen = sizeof Type;
    bool Unix = getsockname(Fd, reinterpret_cast<struct sockaddr *>(&Addr), &Len) == 0 && Addr.ss_family == AF_UNIX;
    return Unix && getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &TypeLen) == 0 && Type == SOCK_STREAM ? Kind::UnixStream
                                                                                                   : Kind::Blind;
}

// One wait for Events on Fd, a stop signal, or Ns (-1: none): 1 ready,
// 0 timed out, -EINTR a stop, -EPIPE the reader gone (POLLERR), -errno.
int Await(int Fd, short Events, long Ns)
{
    struct timespec T = {Ns / 1000000000, Ns % 1000000000};
    struct pollfd P[2] = {{Fd, Events, 0}, {Wake[0], POLLIN, 0}};
    if (ppoll(P, Wake[0] >= 0 ? 2 : 1, Ns < 0 ? nullptr : &T, nullptr) < 0)
        return errno == EINTR ? (StopSig != 0 ? -EINTR : 0) : -errno;
    if ((P[0].revents & Events) != 0)
        return 1;
    if ((P[0].revents & POLLERR) != 0)
        return -EPIPE;
    if ((P[1].revents & POLLIN) != 0 || StopSig != 0)
        return -EINTR;
    return (P[0].revents & POLLHUP) != 0 && Events == 0 ? 2 : 0;
}

// A UNIX stream peer that closed with lines unread leaves ECONNRESET.
int PeerLost(int Fd)
{
    int Err = 0;
    socklen_t Len = sizeof Err;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0 || Err == 0)
        Err = EPIPE;
    return -Err;
}

// Whether Fd is open on the file St describes for reading.
bool ReadsIt(int Fd, const struct stat &St)
{
    struct stat Other;
    return fstat(Fd, &Other) == 0 && Other.st_dev == St.st_dev && Other.st_ino == St.st_ino &&
           (fcntl(Fd, F_GETFL) & O_ACCMODE) != O_WRONLY;
}

} // namespace

const char *SignalName(int Sig)
{
    for (const Named &N : Stops) {
        // cppcheck-suppress useStlAlgorithm ; a table of a dozen
        if (N.Sig == Sig)
            return N.Name;
    }
    // By the kernel's number: SIGRTMIN differs between C libraries.
    static char Rt[24]; // one thread, one name at a time
    (void)snprintf(Rt, sizeof Rt, "signal %d", Sig);
    return Rt;
}

int CatchStops()
{
    if (Wake[0] < 0 && pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return -errno;
    sigset_t All;
    sigemptyset(&All);
    for (const Named &N : Stops)
        sigaddset(&All, N.Sig);
    for (int Sig = SIGRTMIN; Sig <= SIGRTMAX; ++Sig)
        sigaddset(&All, Sig);
    int Rc = 0;
    for (int Sig = 1; Sig <= SIGRTMAX && Rc == 0; ++Sig)
        if (sigismember(&All, Sig) == 1)
            Rc = Catch(Sig, All);
    return Rc;
}

void DieBy(int Sig)
{
    (void)signal(Sig, SIG_DFL);
    (void)raise(Sig);
}

// A description of its own, opened again through /proc, may be made never
// to block without touching the flags that others share; where none can
// be had (no /proc, another user's pipe) poll says first when to write.
int OpenChannel(Channel *C, int Fd)
{
    *C = Channel{Fd, Fd, Kind::Device};
    struct stat St;
    int Flags = fcntl(Fd, F_GETFL);
    if (Flags < 0 || fstat(Fd, &St) != 0)
        return -errno;
    if ((Flags & O_ACCMODE) == O_RDONLY)
        return -EBADF;
    C->K = KindOf(Fd, St);
    // The reader's wait naps for microseconds: not stretched to the
    // default timer slack of 50.
    if (Tells(*C))
        (void)prctl(PR_SET_TIMERSLACK, 1000UL);
    if (C->K == Kind::File || IsSocket(C->K))
        return 0;
    char Path[32];
    (void)snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
    int Own = open(Path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    C->Wr = Own >= 0 ? Own : Fd;
    return 0;
}

void CloseChannel(Channel *C)
{
    if (C->Wr != C->Fd && C->Wr >= 0)
        (void)close(C->Wr);
    *C = Channel{};
}

bool Tells(const Channel &C)
{
    return C.K == Kind::Pipe || C.K == Kind::UnixStream || C.K == Kind::Terminal;
}

int WriteAll(const Channel &C, const char *P, size_t N, bool Wait, size_t *Done)
{
    const bool Own = C.Wr != C.Fd || IsSocket(C.K);
    *Done = 0;
    while (*Done < N) {
        if (!Own && C.K != Kind::File) {
            int W = Await(C.Wr, POLLOUT, Wait ? -1 : 0);
            if (W < 0 && W != -EPIPE)
                return W;
            if (W == 0 && !Wait)
                return -EAGAIN;
            if (W == 0)
                continue;
        }
        size_t Left = N - *Done;
        // poll's room in a pipe is a free page: no more goes in at once.
        if (!Own && C.K == Kind::Pipe && Left > PIPE_BUF)
            Left = PIPE_BUF;
        ssize_t Put = IsSocket(C.K) ? send(C.Wr, P + *Done, Left, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : write(C.Wr, P + *Done, Left);
        if (Put > 0) {
            *Done += static_cast<size_t>(Put);
            continue;
        }
        if (Put == 0)
            return -EIO;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == EPIPE && C.K == Kind::UnixStream ? PeerLost(C.Wr) : -errno;
        if (!Wait)
            return -EAGAIN;
        int W = Await(C.Wr, POLLOUT, -1);
        if (W < 0 && W != -EPIPE)
            return W;
    }
    return 0;
}

// Bytes written and not yet read (a terminal: not yet sent out) ask the
// kernel; a reader that cannot be asked is an error, never "all read".
int WaitRead(const Channel &C)
{
    bool HungUp = false; // a UNIX peer that only shut down may still read
    bool Gone = false;   // the reader went away: what it read before counts
    for (long Waited = 0, Turn = 0;; ++Turn) {
        int N = 0;
        if (ioctl(C.Fd, C.K == Kind::Pipe ? FIONREAD : TIOCOUTQ, &N) != 0)
            return -errno;
        // A UNIX peer gone drops what it had not read: nothing is unread.
        struct pollfd P = {C.Fd, 0, 0};
        if (N == 0 && C.K == Kind::UnixStream && poll(&P, 1, 0) > 0 && (P.revents & POLLERR) != 0)
            return PeerLost(C.Fd);
        if (N == 0 || Gone)
            return N == 0 ? 0 : C.K == Kind::UnixStream ? PeerLost(C.Fd) : -EPIPE;
        if (Turn < SpinYields) {
            (void)sched_yield();
            continue;
        }
        long Ns = Waited >= LastNapNs / 2 ? LastNapNs : Waited / 4 < FirstNapNs ? FirstNapNs : Waited / 4;
        int W = Await(HungUp ? -1 : C.Fd, 0, Ns);
        if (W < 0 && W != -EPIPE)
            return W;
        Waited += Ns;
        Gone = W == -EPIPE;
        HungUp = HungUp || W == 2;
    }
}

// A pipe whose read end this process holds never loses its reader, so the
// drain could never learn that it went away; any descriptor counts.
int Unfit(const Channel &C, int *Fd)
{
    if (C.K == Kind::Blind)
        return -ESOCKTNOSUPPORT;
    struct stat St;
    if (C.K != Kind::Pipe || fstat(C.Fd, &St) != 0)
        return 0;
    DIR *D = opendir("/proc/self/fd");
    if (D == nullptr) {
        long Max = sysconf(_SC_OPEN_MAX);
        for (int I = 0; I < (Max > 0 && Max < 65536 ? Max : 65536); ++I)
            if (I != C.Wr && ReadsIt(I, St))
                return *Fd = I, -EDEADLK;
        return 0;
    }
    int Rc = 0;
    // One thread: readdir's buffer is this loop's alone.
    for (struct dirent *E; Rc == 0 && (E = readdir(D)) != nullptr;) { // NOLINT(concurrency-mt-unsafe)
        auto I = static_cast<int>(strtol(E->d_name, nullptr, 10));
        if (E->d_name[0] != '.' && I != dirfd(D) && I != C.Wr && ReadsIt(I, St))
            Rc = (*Fd = I, -EDEADLK);
    }
    (void)closedir(D);
    return Rc;
}

// A full disk, a quota or the size limit stopped a write part way: cut back
// to its last whole line, unless another wrote meanwhile.
bool CutToLastLine(const Channel &C, const char *P, size_t Done)
{
    struct stat St;
    const bool Append = (fcntl(C.Fd, F_GETFL) & O_APPEND) != 0;
    if (Done == 0 || fstat(C.Fd, &St) != 0)
        return false;
    // The offset is asked only now, when a write into a file failed part way.
    const off_t Start = (Append ? St.st_size : lseek(C.Fd, 0, SEEK_CUR)) - static_cast<off_t>(Done);
    if (Start < 0 || St.st_size != Start + static_cast<off_t>(Done))
        return false;
    const void *Nl = memrchr(P, '\n', Done);
    off_t Keep = Start + (Nl != nullptr ? static_cast<const char *>(Nl) - P + 1 : 0);
    if (Keep == St.st_size || ftruncate(C.Fd, Keep) != 0)
        return false;
    if (!Append)
        (void)lseek(C.Fd, Keep, SEEK_SET);
    return true;
}
