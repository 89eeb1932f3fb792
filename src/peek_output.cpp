// SPDX-License-Identifier: MIT
#include "peek_output.h"

#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

// How long one look at the pipe waits for its reader to go away before
// asking again how much it has left unread. Linux has no wake-up for "the
// pipe is empty"; its reader going away does wake the poll at once.
constexpr int LookMs = 5;

// Whether the pipe holds nothing unread. A pipe that cannot say is taken
// as read, as a file is.
bool Empty(int Fd)
{
    int Unread = 0;
    return ioctl(Fd, FIONREAD, &Unread) != 0 || Unread == 0;
}

// 0 once the pipe is empty, -EPIPE once its reader went away with lines
// unread, else 1. A reader that read the last line and then left (head
// does) has read it: that is asked again after it is seen gone.
int LookAtPipe(int Fd)
{
    if (Empty(Fd))
        return 0;
    struct pollfd P = {Fd, 0, 0};
    if (poll(&P, 1, LookMs) > 0 && (P.revents & POLLERR) != 0)
        return Empty(Fd) ? 0 : -EPIPE;
    return 1;
}

} // namespace

Output Output::Of(FILE *F)
{
    struct stat St;
    bool Pipe = fstat(fileno(F), &St) == 0 && S_ISFIFO(St.st_mode);
    return {F, Pipe};
}

int Deliver(const Output &O)
{
    int Rc = Flush(O.F);
    if (Rc != 0 || !O.Pipe)
        return Rc;
    while ((Rc = LookAtPipe(fileno(O.F))) == 1) {
    }
    return Rc;
}
