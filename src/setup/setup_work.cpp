// SPDX-License-Identifier: MIT
// The work directory beside the key file (see setup.h): its lock
// keeps runs one at a time, and what it holds tells the next run what a
// stopped one left half done. Only the caller may look into it, so a key
// file made there is seen by nobody until it is renamed into place.
#include "setup.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int OpenWork(int KeyDir, const char *KeyName, WorkDir *W)
{
    int N = snprintf(W->Name, sizeof W->Name, ".%s.setup", KeyName);
    if (N < 0 || static_cast<size_t>(N) >= sizeof W->Name)
        return -ENAMETOOLONG;
    // A run that finished removes the directory while it holds the lock:
    // whoever was waiting then holds a lock on nothing, and starts again.
    for (int Round = 0; Round < 16; ++Round) {
        bool Made = mkdirat(KeyDir, W->Name, 0700) == 0;
        if (!Made && errno != EEXIST)
            return -errno;
        int Fd = openat(KeyDir, W->Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (Fd < 0 && errno == ENOENT)
            continue;
        if (Fd < 0)
            return errno == ELOOP || errno == ENOTDIR ? -EEXIST : -errno;
        struct stat St;
        int Rc = fstat(Fd, &St) == 0 ? 0 : -errno;
        // Anything another user made or may look into is not the caller's
        // to trust: a sticky directory lets anyone take the name first.
        if (Rc == 0 && (St.st_uid != geteuid() || (St.st_mode & 077) != 0))
            Rc = -EEXIST;
        if (Rc == 0 && Made && fchmod(Fd, 0700) != 0)
            Rc = -errno;
        if (Rc == 0 && flock(Fd, LOCK_EX) != 0)
            Rc = -errno;
        if (Rc == 0 && fstat(Fd, &St) != 0)
            Rc = -errno;
        if (Rc != 0 || St.st_nlink == 0) {
            (void)close(Fd);
            if (Rc != 0)
                return Rc;
            continue;
        }
        W->Fd = Fd;
        return 0;
    }
    return -EAGAIN;
}

void CloseWork(int KeyDir, WorkDir *W)
{
    if (W->Fd < 0)
        return;
    // Still locked: nobody else is inside. Kept while it holds what the
    // next run must finish (rmdir refuses a directory with entries).
    (void)unlinkat(KeyDir, W->Name, AT_REMOVEDIR);
    (void)close(W->Fd);
    W->Fd = -1;
}
