// SPDX-License-Identifier: MIT
#include "peek_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_words.h"

namespace {

// Names tried when a temporary name is taken (a run killed before it
// could remove its own).
constexpr int NameTries = 16;

// What a reader may read of the file, whoever writes it.
constexpr mode_t FileMode = 0644;

// Another user could rename or replace what is in it: a directory that is
// not the caller's or root's, or that others may write without the sticky
// bit.
bool OthersCanChange(const struct stat &St)
{
    if (St.st_uid != 0 && St.st_uid != geteuid())
        return true;
    return (St.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (St.st_mode & S_ISVTX) == 0;
}

// The directory part of Path ("." when it has none) into *Dir, a copy;
// its last part into *Name, a copy. 0 or -errno.
int Split(const char *Path, char **Dir, char **Name)
{
    const char *Slash = strrchr(Path, '/');
    const char *Last = Slash != nullptr ? Slash + 1 : Path;
    if (*Last == '\0' || strcmp(Last, ".") == 0 || strcmp(Last, "..") == 0)
        return -EISDIR;
    *Dir = Slash == nullptr ? strdup(".") : Slash == Path ? strdup("/")
                                                          : strndup(Path, static_cast<size_t>(Slash - Path));
    *Name = strdup(Last);
    return *Dir != nullptr && *Name != nullptr ? 0 : -ENOMEM;
}

// ".NAME.PID-N": hidden, and not ending like NAME, so that a collector
// reading "*.prom" never takes it for a file of its own.
int OpenTemp(Replacement *R)
{
    size_t Room = strlen(R->Name) + 48;
    R->Temp = static_cast<char *>(malloc(Room));
    if (R->Temp == nullptr)
        return -ENOMEM;
    for (int Try = 0; Try < NameTries; ++Try) {
        snprintf(R->Temp, Room, ".%s.%ld-%d", R->Name, static_cast<long>(getpid()), Try);
        int Fd = openat(R->Dir, R->Temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode);
        if (Fd < 0 && errno == EEXIST)
            continue;
        if (Fd < 0)
            break;
        // The mode asked, whatever the umask.
        if (fchmod(Fd, FileMode) != 0 || (R->F = fdopen(Fd, "w")) == nullptr) {
            int Err = errno;
            close(Fd);
            (void)unlinkat(R->Dir, R->Temp, 0);
            errno = Err;
            break;
        }
        // The whole document waits in one buffer, so the first write is
        // the commit's flush and a failure keeps its errno: with a C
        // library's smaller buffer (musl's is 1 KiB) a write that failed
        // midway left the error flag and no reason.
        static char Whole[8192];
        (void)setvbuf(R->F, Whole, _IOFBF, sizeof Whole);
        return 0;
    }
    int Err = errno;
    free(R->Temp);
    R->Temp = nullptr;
    return -Err;
}

} // namespace

int BeginReplacement(const char *Path, Replacement *R)
{
    *R = Replacement::None();
    char *DirPath = nullptr;
    int Rc = Split(Path, &DirPath, &R->Name);
    if (Rc == 0) {
        R->Dir = open(DirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Rc = R->Dir < 0 ? -errno : 0;
    }
    free(DirPath);
    struct stat St;
    if (Rc == 0 && fstat(R->Dir, &St) != 0)
        Rc = -errno;
    if (Rc == 0 && OthersCanChange(St)) {
        R->Unsafe = true;
        Rc = -EPERM;
    }
    if (Rc == 0)
        Rc = OpenTemp(R);
    if (Rc != 0) {
        bool Unsafe = R->Unsafe;
        EndReplacement(R);
        R->Unsafe = Unsafe;
    }
    return Rc;
}

// No fsync: the reader that matters reads while the system runs, and
// after a crash the next run writes the file again; a device's flash is
// spared a sync every few seconds.
int CommitReplacement(Replacement *R)
{
    int Rc = Flush(R->F);
    if (fclose(R->F) != 0 && Rc == 0)
        Rc = -errno;
    R->F = nullptr;
    if (Rc == 0 && renameat(R->Dir, R->Temp, R->Dir, R->Name) != 0)
        Rc = -errno;
    if (Rc == 0) {
        free(R->Temp);
        R->Temp = nullptr;
    }
    return Rc;
}

void EndReplacement(Replacement *R)
{
    if (R->F != nullptr)
        (void)fclose(R->F);
    if (R->Temp != nullptr && R->Dir >= 0)
        (void)unlinkat(R->Dir, R->Temp, 0);
    if (R->Dir >= 0)
        (void)close(R->Dir);
    free(R->Temp);
    free(R->Name);
    *R = Replacement::None();
}
