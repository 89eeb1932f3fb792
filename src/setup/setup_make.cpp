// SPDX-License-Identifier: MIT
// Making the key file's directory and the key file through descriptors
// (see setup.h): 0 or a negated errno. Each is made with its final mode in
// its one call (main clears the umask), so a run killed right after it
// leaves nothing the next run must mend.
#include "setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int MakeKeyDir(DirAt *At, DirVisit Visit, bool *Made)
{
    // Named first, so that a failure names it.
    size_t Len = strlen(At->Path);
    int N = snprintf(At->Path + Len, sizeof At->Path - Len, "%s%s", Len == 1 ? "" : "/", At->DirName);
    if (N < 0 || static_cast<size_t>(N) >= sizeof At->Path - Len)
        return -ENAMETOOLONG;
    // Senders of every user pass through it.
    *Made = mkdirat(At->Fd, At->DirName, 0755) == 0;
    if (!*Made && errno != EEXIST)
        return -errno;
    int Fd = openat(At->Fd, At->DirName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return -errno;
    (void)close(At->Fd);
    At->Fd = Fd;
    At->Missing = false;
    // Judged like any other: one made meanwhile by someone else, or one a
    // parent's default ACL gave other rights.
    DirSeen D{At->Path, At->Via, {}, Fd};
    if (fstat(Fd, &D.St) != 0)
        return -errno;
    return Visit(D, nullptr);
}

int MakeKeyFile(const DirAt &At, struct stat *St, bool *Made, bool *NotRegular)
{
    *Made = false;
    if (fstatat(At.Fd, At.Name, St, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return -errno;
        int Fd = openat(At.Fd, At.Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (Fd >= 0) {
            int Rc = fstat(Fd, St) == 0 ? 0 : -errno;
            (void)close(Fd);
            *Made = Rc == 0;
            return Rc;
        }
        // Another process made it between the look and the create: it
        // is found, and judged, as one that was there.
        if (errno != EEXIST || fstatat(At.Fd, At.Name, St, AT_SYMLINK_NOFOLLOW) != 0)
            return -errno;
    }
    *NotRegular = !S_ISREG(St->st_mode);
    return *NotRegular ? -EINVAL : 0;
}
