// SPDX-License-Identifier: MIT
#include "peek_output.h"

#include <cerrno>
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

// A socket's bytes not yet taken by its peer: the kernel answers SIOCOUTQ,
// which has TIOCOUTQ's number, and <sys/ioctl.h> gives that one with every
// C library. The kernel's own headers, where installed, must agree.
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
static_assert(SIOCOUTQ == TIOCOUTQ, "SIOCOUTQ is TIOCOUTQ's number");
#endif

namespace {

// Linux has no wake-up for "the socket's queue (or a terminal's) is empty",
// only for its reader going away, so the wait looks again and again. A
// reader that keeps up has read a line within microseconds, so the first
// looks only yield the processor; after that the naps keep to a sixteenth
// of the time the reader took last (one that reads at a steady pace is
// met within a few per cent of it), and once it is twice as slow as that
// they double up to LongestNapNs, what a reader that stalls costs per look.
// A pipe narrowed to one page needs none of it: there, room to write means
// that the reader has read everything.
constexpr int YieldLooks = 32;
constexpr long ShortestNapNs = 20L * 1000;
constexpr long LongestNapNs = 125L * 1000 * 1000;
// A narrowed pipe's wake-up is exact: the timeout is only a safety net.
constexpr long NarrowNapNs = 1000L * 1000 * 1000;

long Now()
{
    struct timespec T;
    (void)clock_gettime(CLOCK_MONOTONIC, &T);
    return T.tv_sec * 1000000000L + T.tv_nsec;
}

// Bytes written and not yet read (not yet sent out, on a terminal); a
// reader that cannot be asked is taken as having read everything. A
// socket's SIOCOUTQ is a terminal's TIOCOUTQ, one request for both. The
// request numbers go to ioctl as they are: C libraries declare its request
// with different types.
int Unread(const Output &O)
{
    int N = 0;
    int Asked = O.R == Reach::Pipe ? ioctl(O.Fd, FIONREAD, &N) : ioctl(O.Fd, TIOCOUTQ, &N);
    return Asked != 0 ? 0 : N;
}

// A UNIX stream peer that closed with lines unread: its queue is thrown
// away (so nothing is unread any more), but only after ECONNRESET was left
// on this end. 0, or that error.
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
// with some unread, else 1.
int Look(const Output &O)
{
    if (Unread(O) > 0)
        return 1;
    return O.R == Reach::UnixStream ? PeerLost(O.Fd) : 0;
}

// The reader went away (POLLERR): a pipe's may have read the last line
// first (head does), a UNIX peer's error says whether it had not.
int Gone(const Output &O)
{
    if (O.R == Reach::UnixStream)
        return PeerLost(O.Fd);
    return Unread(O) > 0 ? -EPIPE : 0;
}

// How long to wait before the next look, Elapsed into the wait.
long NapNs(const Output &O, long Elapsed, int Naps)
{
    long Base = O.ReadNs / 16;
    Base = Base < ShortestNapNs ? ShortestNapNs : Base > LongestNapNs ? LongestNapNs : Base;
    if (Elapsed < 2 * O.ReadNs)
        return Base;
    long Ns = Naps < 24 ? Base << (Naps < 12 ? Naps : 12) : LongestNapNs;
    return Ns > LongestNapNs ? LongestNapNs : Ns;
}

// One pause before the next look: 0, 1 when the reader went away
// (POLLERR), -EINTR when Wake became readable. A UNIX peer that only shut
// its end down (POLLHUP) may still read what waits for it: its descriptor is
// left out from then on, so that the pause still pauses.
int Pause(const Output &O, long Ns, bool Narrow, bool *HungUp)
{
    struct timespec T = {Ns / 1000000000, Ns % 1000000000};
    int Watch = *HungUp ? -1 : O.Ready >= 0 ? O.Ready : O.Fd;
    struct pollfd P[2] = {{O.Wake, POLLIN, 0}, {Watch, static_cast<short>(Narrow ? POLLOUT : 0), 0}};
    if (ppoll(P, 2, &T, nullptr) < 0)
        return errno == EINTR ? 0 : -errno;
    if ((P[0].revents & POLLIN) != 0)
        return -EINTR;
    if ((P[1].revents & POLLERR) != 0)
        return 1;
    *HungUp = *HungUp || (P[1].revents & POLLHUP) != 0;
    return 0;
}

// Waits until the reader has read everything written: 0, or -errno.
int WaitRead(Output *O)
{
    const bool Narrow = O->PipeWas != 0;
    const long Start = Now();
    bool HungUp = false;
    int Rc;
    for (int N = 0, Naps = 0;; ++N) {
        if ((Rc = Look(*O)) != 1)
            break;
        if (N < YieldLooks && !Narrow) {
            (void)sched_yield();
            continue;
        }
        long Elapsed = Now() - Start;
        long Ns = Narrow ? NarrowNapNs : NapNs(*O, Elapsed, Naps);
        Naps += Elapsed >= 2 * O->ReadNs;
        if ((Rc = Pause(*O, Ns, Narrow, &HungUp)) != 0) {
            if (Rc == 1)
                Rc = Gone(*O);
            break;
        }
    }
    if (Rc == 0)
        O->ReadNs = Now() - Start;
    // A serial line still has the bytes in its transmitter once the driver's
    // queue is empty: they go out before the take.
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

// A write into a file that failed part way (a full disk, a quota, the file
// size limit): the file is cut back to the end of the last whole line
// written, unless someone else wrote to it meanwhile.
void CutBack(Output *O, off_t Start, const char *P, size_t Done)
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

ssize_t WriteSome(const Output &O, const char *P, size_t N)
{
    if (O.R == Reach::UnixStream)
        return send(O.Fd, P, N, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(O.Ready >= 0 ? O.Ready : O.Fd, P, N);
}

// Writes what was put together: 0, or -errno; -EINTR when Wake became
// readable while the output had no room, -EAGAIN when it has none and Wait
// is false. What was not written stays for the next call.
int Send(Output *O, bool Wait)
{
    if (fflush(O->F) != 0)
        return -ENOMEM;
    const off_t Start = O->R == Reach::File ? Offset(O->Fd) : -1;
    const size_t From = O->Sent;
    int Rc = 0;
    while (O->Sent < O->Len) {
        ssize_t W = WriteSome(*O, O->Buf + O->Sent, O->Len - O->Sent);
        if (W > 0) {
            O->Sent += static_cast<size_t>(W);
            continue;
        }
        if (W == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Rc = W == 0 ? -EIO : -errno;
            break;
        }
        if (errno == EINTR)
            continue;
        if (!Wait) {
            Rc = -EAGAIN;
            break;
        }
        struct pollfd P[2] = {{O->Wake, POLLIN, 0}, {O->Ready >= 0 ? O->Ready : O->Fd, POLLOUT, 0}};
        if (poll(P, 2, -1) < 0 && errno != EINTR) {
            Rc = -errno;
            break;
        }
        if ((P[0].revents & POLLIN) != 0) {
            Rc = -EINTR;
            break;
        }
    }
    if (Rc == -EINTR || Rc == -EAGAIN)
        return Rc;
    // A send that meets a UNIX stream peer gone with lines unread fails with
    // EPIPE, while the socket holds the truer ECONNRESET, as the wait for
    // the reader reports it.
    if (Rc == -EPIPE && O->R == Reach::UnixStream) {
        int Lost = PeerLost(O->Fd);
        Rc = Lost != 0 ? Lost : Rc;
    }
    if (Rc != 0)
        CutBack(O, Start, O->Buf + From, O->Sent - From);
    rewind(O->F);
    O->Sent = 0;
    O->Len = 0;
    return Rc;
}

Reach ReachOf(int Fd, struct stat *St)
{
    if (S_ISREG(St->st_mode))
        return Reach::File;
    if (S_ISFIFO(St->st_mode))
        return Reach::Pipe;
    if (S_ISCHR(St->st_mode))
        return isatty(Fd) ? Reach::Terminal : Reach::Direct;
    if (!S_ISSOCK(St->st_mode))
        return Reach::Direct;
    // The family from the socket's own address: every kernel and emulator
    // answers getsockname, not every one SO_DOMAIN.
    struct sockaddr_storage Addr;
    socklen_t Len = sizeof Addr;
    Addr.ss_family = AF_UNSPEC;
    if (getsockname(Fd, reinterpret_cast<struct sockaddr *>(&Addr), &Len) != 0)
        return Reach::Blind;
    int Type = 0;
    Len = sizeof Type;
    if (getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &Len) != 0)
        return Reach::Blind;
    return Addr.ss_family == AF_UNIX && Type == SOCK_STREAM ? Reach::UnixStream : Reach::Blind;
}

// A second open of the pipe or terminal, of its own, that never blocks: the
// one standard output shares with other processes keeps its flags. -1 when
// none can be had (no /proc, no reader yet, no right to open the terminal);
// writes then block as they would anyway.
int OpenReady(int Fd)
{
    char Path[32];
    (void)snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
    return open(Path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

} // namespace

int OpenOutput(Output *O, int Fd, int Wake)
{
    *O = {nullptr, Fd, -1, Reach::Direct, Wake, 0, nullptr, 0, 0, 0, false};
    struct stat St;
    if (fstat(Fd, &St) != 0)
        return -errno;
    O->R = ReachOf(Fd, &St);
    O->F = open_memstream(&O->Buf, &O->Len);
    if (O->F == nullptr)
        return -errno;
    if (O->R == Reach::Pipe || O->R == Reach::Terminal)
        O->Ready = OpenReady(Fd);
    // One page: the pipe then has room again exactly when its reader has
    // read everything, a wake-up that needs no looking.
    int Was = O->R == Reach::Pipe ? fcntl(Fd, F_GETPIPE_SZ) : -1;
    if (Was > 0 && O->Ready >= 0 && fcntl(Fd, F_SETPIPE_SZ, 1) > 0)
        O->PipeWas = Was;
    return 0;
}

void CloseOutput(Output *O)
{
    if (O->PipeWas != 0)
        (void)fcntl(O->Fd, F_SETPIPE_SZ, O->PipeWas);
    if (O->Ready >= 0)
        (void)close(O->Ready);
    if (O->F != nullptr)
        (void)fclose(O->F);
    free(O->Buf);
    *O = {nullptr, O->Fd, -1, Reach::Direct, -1, 0, nullptr, 0, 0, 0, false};
}

int Deliver(Output *O)
{
    int Rc = Send(O, true);
    if (Rc != 0)
        return Rc;
    if (O->R == Reach::Pipe || O->R == Reach::UnixStream || O->R == Reach::Terminal)
        return WaitRead(O);
    return 0;
}

int WriteOut(Output *O)
{
    return Send(O, true);
}

int Settle(Output *O)
{
    return Send(O, false);
}

bool Pending(Output *O)
{
    return fflush(O->F) == 0 && O->Sent < O->Len;
}
