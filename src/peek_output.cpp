// SPDX-License-Identifier: MIT
#include "peek_output.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

// A socket's bytes not yet taken by its peer: the kernel answers SIOCOUTQ,
// which has TIOCOUTQ's number, and <sys/ioctl.h> gives that one with every
// C library. The kernel's own headers, where installed, must agree.
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
static_assert(SIOCOUTQ == TIOCOUTQ, "SIOCOUTQ is TIOCOUTQ's number");
#endif

namespace {

// Linux has no wake-up for "the pipe (or the socket's queue) is empty",
// only for its reader going away. So the wait looks again and again: a
// reader that keeps up has read a line within microseconds, so the first
// looks only yield the processor; then the naps double from FirstNapNs up
// to LongestNapNs, which a reader that stalls costs per look.
constexpr int YieldLooks = 32;
constexpr long FirstNapNs = 20L * 1000;
constexpr long LongestNapNs = 250L * 1000 * 1000;

// Bytes written and not yet read; a reader that cannot be asked is taken
// as having read everything, as a file is. The request numbers go to
// ioctl as they are: C libraries declare its request with different types.
int Unread(const Output &O, int Fd)
{
    int N = 0;
    int Asked = O.R == Reach::Pipe ? ioctl(Fd, FIONREAD, &N) : ioctl(Fd, TIOCOUTQ, &N);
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
int Look(const Output &O, int Fd)
{
    if (Unread(O, Fd) > 0)
        return 1;
    return O.R == Reach::UnixStream ? PeerLost(Fd) : 0;
}

// The reader went away (POLLERR): a pipe's may have read the last line
// first (head does), a UNIX peer's error says whether it had not.
int Gone(const Output &O, int Fd)
{
    if (O.R == Reach::UnixStream)
        return PeerLost(Fd);
    return Unread(O, Fd) > 0 ? -EPIPE : 0;
}

// One pause before the next look: the Look-th. 0, 1 when the reader went
// away (POLLERR), -EINTR when Wake became readable. A UNIX peer that only
// shut its end down (POLLHUP) may still read what waits for it: its
// descriptor is left out from then on, so that the pause still pauses.
int Pause(const Output &O, int Fd, int Look, bool *HungUp)
{
    if (Look < YieldLooks) {
        (void)sched_yield();
        return 0;
    }
    int Shift = Look - YieldLooks;
    long Ns = Shift < 14 ? FirstNapNs << Shift : LongestNapNs;
    if (Ns > LongestNapNs)
        Ns = LongestNapNs;
    struct timespec T = {Ns / 1000000000, Ns % 1000000000};
    struct pollfd P[2] = {{O.Wake, POLLIN, 0}, {*HungUp ? -1 : Fd, 0, 0}};
    if (ppoll(P, 2, &T, nullptr) < 0)
        return errno == EINTR ? 0 : -errno;
    if ((P[0].revents & POLLIN) != 0)
        return -EINTR;
    if ((P[1].revents & POLLERR) != 0)
        return 1;
    *HungUp = *HungUp || (P[1].revents & POLLHUP) != 0;
    return 0;
}

Reach ReachOf(int Fd)
{
    struct stat St;
    if (fstat(Fd, &St) != 0)
        return Reach::Direct; // a write will say what is wrong
    if (S_ISFIFO(St.st_mode))
        return Reach::Pipe;
    if (!S_ISSOCK(St.st_mode))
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
    bool Stream = Type == SOCK_STREAM || Type == SOCK_SEQPACKET;
    return Addr.ss_family == AF_UNIX && Stream ? Reach::UnixStream : Reach::Blind;
}

} // namespace

Output Output::Of(FILE *F, int Wake)
{
    return {F, ReachOf(fileno(F)), Wake};
}

int Deliver(const Output &O)
{
    int Fd = fileno(O.F);
    int Rc = Flush(O.F);
    // A C library may have written part of the output before (musl's
    // stdout sends its first line at once). A write that then meets a
    // UNIX stream peer gone with lines unread fails with EPIPE, while the
    // socket holds the truer ECONNRESET, which the wait below reports.
    if (Rc == -EPIPE && O.R == Reach::UnixStream) {
        int Lost = PeerLost(Fd);
        return Lost != 0 ? Lost : Rc;
    }
    if (Rc != 0 || O.R == Reach::Direct || O.R == Reach::Blind)
        return Rc;
    bool HungUp = false;
    for (int N = 0;; ++N) {
        if ((Rc = Look(O, Fd)) != 1)
            return Rc;
        if ((Rc = Pause(O, Fd, N, &HungUp)) != 0)
            return Rc == 1 ? Gone(O, Fd) : Rc;
    }
}
