// SPDX-License-Identifier: MIT
// Making the key file's directory through descriptors (see setup.h): 0 or
// a negated errno.
#include "setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// chmod of the directory Fd (O_PATH) holds, through "." of it, so that no
// name is looked up again.
int ChmodDir(int Fd, mode_t Mode)
{
    int Dir = openat(Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir < 0)
        return -errno;
    int Rc = fchmod(Dir, Mode) == 0 ? 0 : -errno;
    (void)close(Dir);
    return Rc;
}

} // namespace

int MakeKeyDir(DirAt *At, DirVisit Visit, void *Ctx, bool *Made)
{
    // Open to the caller alone until it is known to be the one just made.
    // Named first, so that a failure names it.
    size_t Len = strlen(At->Path);
    int N = snprintf(At->Path + Len, sizeof At->Path - Len, "%s%s", Len == 1 ? "" : "/", At->DirName);
    if (N < 0 || static_cast<size_t>(N) >= sizeof At->Path - Len)
        return -ENAMETOOLONG;
    *Made = mkdirat(At->Fd, At->DirName, 0700) == 0;
    if (!*Made && errno != EEXIST)
        return -errno;
    int Fd = openat(At->Fd, At->DirName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return -errno;
    (void)close(At->Fd);
    At->Fd = Fd;
    At->Missing = false;
    // Senders of every user pass through it: a narrow umask must not shut
    // them out before the queue's own permissions are even asked. One made
    // meanwhile by someone else is judged by Visit like any other.
    int Rc = *Made ? ChmodDir(Fd, 0755) : 0;
    if (Rc != 0)
        return Rc;
    DirSeen D{At->Path, At->Via, {}, Fd};
    if (fstat(Fd, &D.St) != 0)
        return -errno;
    return Visit(D, Ctx);
}
