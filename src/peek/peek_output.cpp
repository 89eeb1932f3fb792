// SPDX-License-Identifier: MIT
#include "peek_output.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// A socket's SIOCOUTQ is TIOCOUTQ, which every C library's <sys/ioctl.h>
// gives; the kernel's headers, where installed, must agree.
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
static_assert(SIOCOUTQ == TIOCOUTQ, "SIOCOUTQ is TIOCOUTQ's number");
#endif

namespace {

// Nothing wakes a writer when a socket's, a terminal's or a widened pipe's
// queue is empty, so the wait looks again and again: first only yielding
// (a reader that keeps up has read within microseconds), then napping a
// sixteenth of the reader's last time, doubling up to LongestNapNs once it
// is twice as slow. A pipe narrowed to one page needs no looks: there, room
// to write means that the reader has read everything.
constexpr int YieldLooks = 32;
constexpr long ShortestNapNs = 20L * 1000;
constexpr long LongestNapNs = 125L * 1000 * 1000;
// A narrowed pipe's wake-up is exact: this is only a safety net.
constexpr long NarrowNapNs = 1000L * 1000 * 1000;

long Now()
{
    struct timespec T;
    (void)clock_gettime(CLOCK_MONOTONIC, &T);
    return T.tv_sec * 1000000000L + T.tv_nsec;
}

// Bytes written and not yet read (a terminal: not yet sent out); a reader
// that cannot be asked has read everything. The requests go to ioctl as
// they are: C libraries give its parameter different types.
int Unread(const Output &O)
{
    int N = 0;
    int Asked = O.R == Reach::Pipe ? ioctl(O.Fd, FIONREAD, &N) : ioctl(O.Fd, TIOCOUTQ, &N);
    return Asked != 0 ? 0 : N;
}

// A UNIX stream peer that closed with lines unread leaves ECONNRESET (its
// queue thrown away, nothing is unread any more): 0, or that error.
int PeerLost(int Fd)
{
    struct pollfd P = {Fd, 0, 0};
    if (poll(&P, 1, 0) <= 0 || (P.revents & POLLERR) == 0)
        return 0;
    int Err = 0;
    socklen_t Len = sizeof Err;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0 || Err == 0)
        Err = EPIPE;
    return -Err;
}

// 0 once everything written was read, -errno once the reader went away
// (Left: POLLERR) with some unread, else 1.
int Look(const Output &O, bool Left = false)
{
    if (O.R == Reach::UnixStream && (Left || Unread(O) == 0))
        return PeerLost(O.Fd);
    return Unread(O) == 0 ? 0 : Left ? -EPIPE : 1;
}

// The nap before the next look. (No <algorithm>: its C++ headers tie a
// static musl build to glibc.)
long NapNs(long ReadNs, long Elapsed, int Naps)
{
    long Ns = ReadNs / 16 < ShortestNapNs ? ShortestNapNs : ReadNs / 16;
    if (Elapsed >= 2 * ReadNs)
        Ns <<= Naps < 12 ? Naps : 12;
    return Ns < LongestNapNs ? Ns : LongestNapNs;
}

enum Woke { Timeout, Ready, ReaderGone, Signalled };

// One wait, at most Ns (-1: no limit), for Events on the output, its
// reader going away (POLLERR) or Wake: what ended it, or -errno. Room comes
// before a stop signal, which must not keep back a write. A UNIX peer that
// only shut down (POLLHUP) may still read: it is left out from then on, so
// that a nap still naps.
int Await(const Output &O, short Events, long Ns, bool *HungUp)
{
    struct timespec T = {Ns / 1000000000, Ns % 1000000000};
    struct pollfd P[2] = {{O.Wake, POLLIN, 0}, {*HungUp ? -1 : O.WriteFd, Events, 0}};
    if (ppoll(P, 2, Ns < 0 ? nullptr : &T, nullptr) < 0)
        return errno == EINTR ? Timeout : -errno;
    if ((P[1].revents & POLLERR) != 0)
        return ReaderGone;
    if ((P[1].revents & Events) != 0)
        return Ready;
    if ((P[0].revents & POLLIN) != 0)
        return Signalled;
    *HungUp = *HungUp || (P[1].revents & POLLHUP) != 0;
    return Timeout;
}

// Waits until the reader has read everything written: 0, or -errno. A
// narrowed pipe's POLLOUT with bytes still unread means that someone
// widened it: the wait then naps as elsewhere, rather than spin.
int WaitRead(Output *O)
{
    const long Start = Now();
    bool Exact = O->PipeSet != 0;
    bool HungUp = false;
    int Rc;
    for (int N = 0, Naps = 0; (Rc = Look(*O)) == 1; ++N) {
        if (N < YieldLooks && !Exact) {
            (void)sched_yield();
            continue;
        }
        long Elapsed = Now() - Start;
        long Ns = Exact ? NarrowNapNs : NapNs(O->ReadNs, Elapsed, Naps);
        Naps += Elapsed >= 2 * O->ReadNs;
        int W = Await(*O, Exact ? POLLOUT : 0, Ns, &HungUp);
        if (W == Ready)
            Exact = Exact && Unread(*O) == 0;
        else if (W != Timeout) {
            Rc = W == Signalled ? -EINTR : W == ReaderGone ? Look(*O, true) : W;
            break;
        }
    }
    if (Rc == 0)
        O->ReadNs = Now() - Start;
    // A serial line's transmitter still holds bytes once the queue is empty.
    if (Rc == 0 && O->R == Reach::Terminal)
        (void)tcdrain(O->Fd);
    return Rc;
}

// Where the next byte lands in a regular file.
off_t Offset(int Fd)
{
    int Flags = fcntl(Fd, F_GETFL);
    struct stat St;
    if (Flags >= 0 && (Flags & O_APPEND) != 0)
        return fstat(Fd, &St) == 0 ? St.st_size : -1;
    return lseek(Fd, 0, SEEK_CUR);
}

// A write into a file failed part way (a full disk, a quota, the size
// limit): cut back to its last whole line, unless another wrote meanwhile.
void CutToLastLine(Output *O, off_t Start, const char *P, size_t Done)
{
    struct stat St;
    if (Start < 0 || Done == 0 || fstat(O->Fd, &St) != 0 ||
        St.st_size != Start + static_cast<off_t>(Done))
        return;
    const void *Nl = memrchr(P, '\n', Done);
    off_t Keep = Start + (Nl != nullptr ? static_cast<const char *>(Nl) - P + 1 : 0);
    if (Keep == St.st_size || ftruncate(O->Fd, Keep) != 0)
        return;
    O->CutBack = true;
    if ((fcntl(O->Fd, F_GETFL) & O_APPEND) == 0)
        (void)lseek(O->Fd, Keep, SEEK_SET);
}

// Whether a write may wait for room, made only once poll says there is
// some, and whether the reader can say what it has read.
bool Polled(const Output &O)
{
    return O.R == Reach::Pipe || O.R == Reach::UnixStream || O.R == Reach::Terminal;
}

// One write of what is left. A pipe that poll says has room has a free
// page: PIPE_BUF bytes go in at once on standard output itself, whose
// flags, shared with other processes, stay blocking.
ssize_t WriteSome(const Output &O, const char *P, size_t N)
{
    if (O.R == Reach::UnixStream)
        return send(O.Fd, P, N, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(O.WriteFd, P, O.R == Reach::Pipe && N > PIPE_BUF ? PIPE_BUF : N);
}

// Writes what was put together: 0, or -errno; -EINTR when Wake became
// readable while there was no room, -EAGAIN when there is none and Wait is
// false, the rest kept for the next call.
int Send(Output *O, bool Wait)
{
    if (fflush(O->F) != 0)
        return -ENOMEM;
    const off_t Start = O->R == Reach::File ? Offset(O->Fd) : -1;
    const size_t From = O->Sent;
    int Rc = 0;
    while (O->Sent < O->Len && Rc == 0) {
        bool HungUp = false; // a peer that hung up: the write says how
        int W = Polled(*O) ? Await(*O, POLLOUT, Wait ? -1 : 0, &HungUp) : Ready;
        W = HungUp ? Ready : W;
        if (W == Timeout && Wait)
            continue;
        if (W != Ready && W != ReaderGone) {
            Rc = W < 0 ? W : W == Signalled ? -EINTR : -EAGAIN;
            break;
        }
        ssize_t N = WriteSome(*O, O->Buf + O->Sent, O->Len - O->Sent);
        if (N > 0)
            O->Sent += static_cast<size_t>(N);
        else if (N == 0)
            Rc = -EIO;
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            Rc = -errno;
    }
    if (Rc == -EINTR || Rc == -EAGAIN)
        return Rc;
    // A UNIX stream peer gone with lines unread: ECONNRESET, as a wait says.
    if (Rc == -EPIPE && O->R == Reach::UnixStream) {
        int Lost = PeerLost(O->Fd);
        Rc = Lost != 0 ? Lost : Rc;
    }
    if (Rc != 0)
        CutToLastLine(O, Start, O->Buf + From, O->Sent - From);
    rewind(O->F);
    O->Sent = 0;
    O->Len = 0;
    return Rc;
}

Reach ReachOf(int Fd, const struct stat &St)
{
    if (S_ISREG(St.st_mode))
        return Reach::File;
    if (S_ISFIFO(St.st_mode))
        return Reach::Pipe;
    if (S_ISCHR(St.st_mode))
        return isatty(Fd) ? Reach::Terminal : Reach::Direct;
    if (!S_ISSOCK(St.st_mode))
        return Reach::Direct;
    // Every kernel and emulator answers getsockname, not every SO_DOMAIN.
    struct sockaddr_storage Addr = {}; // AF_UNSPEC
    socklen_t Len = sizeof Addr;
    int Type = 0;
    socklen_t TypeLen = sizeof Type;
    bool Unix = getsockname(Fd, reinterpret_cast<struct sockaddr *>(&Addr), &Len) == 0 &&
                Addr.ss_family == AF_UNIX;
    bool Stream = Unix && getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &TypeLen) == 0 && Type == SOCK_STREAM;
    return Stream ? Reach::UnixStream : Reach::Blind;
}

// A terminal's room is no size, and its write blocks while output is
// stopped (^S): only an open of its own that never blocks lets a stop signal
// end the wait. Where none can be had (no /proc, another user's terminal)
// writes block.
int OpenTty(int Fd)
{
    char Path[32];
    (void)snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
    int Tty = open(Path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return Tty >= 0 ? Tty : Fd;
}

// Only the size this drain set is its to undo: another drain into the
// same pipe, or its reader, may have set another since.
int Widen(Output *O)
{
    if (O->PipeWas != O->PipeSet && fcntl(O->Fd, F_GETPIPE_SZ) == O->PipeSet &&
        fcntl(O->Fd, F_SETPIPE_SZ, O->PipeWas) < 0)
        return -errno;
    O->PipeWas = O->PipeSet = 0;
    return 0;
}

// Whether Fd is open on the file St describes.
bool SameFile(int Fd, const struct stat &St)
{
    struct stat Other;
    return fstat(Fd, &Other) == 0 && Other.st_dev == St.st_dev && Other.st_ino == St.st_ino;
}

} // namespace

int OpenOutput(Output *O, int Fd)
{
    *O = Output{};
    O->Fd = O->WriteFd = Fd;
    struct stat St;
    int Flags = fcntl(Fd, F_GETFL);
    if (Flags < 0 || fstat(Fd, &St) != 0)
        return -errno;
    // Open for reading only: no write, nor a terminal opened again for one.
    if ((Flags & O_ACCMODE) == O_RDONLY)
        return -EBADF;
    O->R = ReachOf(Fd, St);
    O->F = open_memstream(&O->Buf, &O->Len);
    if (O->F == nullptr)
        return -errno;
    if (O->R == Reach::Terminal)
        O->WriteFd = OpenTty(Fd);
    return 0;
}

// A pipe holding more than a page unread cannot be narrowed: its waits nap.
void NarrowPipe(Output *O)
{
    int Was = O->R == Reach::Pipe ? fcntl(O->Fd, F_GETPIPE_SZ) : -1;
    int Set = Was > 0 ? fcntl(O->Fd, F_SETPIPE_SZ, 1) : -1;
    O->PipeWas = Set > 0 ? Was : 0;
    O->PipeSet = Set > 0 ? Set : 0;
}

Fitness FitnessOf(const Output &O)
{
    struct stat St;
    if (O.R == Reach::Blind)
        return Fitness::Blind;
    if ((O.R != Reach::Pipe && O.R != Reach::UnixStream) || fstat(O.Fd, &St) != 0)
        return Fitness::Fit;
    const int Fds[] = {STDIN_FILENO, O.Fd, STDERR_FILENO};
    for (int Fd : Fds) {
        // cppcheck-suppress useStlAlgorithm ; no <algorithm> (see NapNs)
        if (O.R == Reach::Pipe && SameFile(Fd, St) && (fcntl(Fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
            return Fitness::ReadsItself;
    }
    return O.Fd != STDERR_FILENO && SameFile(STDERR_FILENO, St) ? Fitness::SharesStderr : Fitness::Fit;
}

int CloseOutput(Output *O)
{
    int Rc = Widen(O);
    if (O->WriteFd != O->Fd)
        (void)close(O->WriteFd);
    if (O->F != nullptr)
        (void)fclose(O->F);
    free(O->Buf);
    *O = Output{};
    return Rc;
}

int Deliver(Output *O)
{
    int Rc = Send(O, true);
    return Rc != 0 || !Polled(*O) ? Rc : WaitRead(O);
}

int WriteOut(Output *O, bool Wait)
{
    (void)Widen(O); // CloseOutput says when it cannot
    return Send(O, Wait);
}
