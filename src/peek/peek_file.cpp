// SPDX-License-Identifier: MIT
// --output: the metrics written whole, so that a reader (node_exporter's
// textfile collector) sees the old file or the new one. Its directory is
// reached and judged by the rule gsm_MSQ_setup keeps for the key file's
// (dir_walk.h); a target that exists and is not a regular file, a link
// included, is refused with nothing changed. The file is made unnamed
// (O_TMPFILE) and named only once whole; where that cannot be, under a
// temporary name this run removes whatever happens but SIGKILL.
#include "peek.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// What a reader may read of the file, whoever writes it.
constexpr mode_t FileMode = 0644;

int Visit(const DirSeen &D, void *Ctx)
{
    auto *F = static_cast<FileFault *>(Ctx);
    F->Why = JudgeDir(D, geteuid());
    if (F->Why == DirFault::None)
        return 0;
    (void)snprintf(F->Dir, sizeof F->Dir, "%s", D.Path);
    (void)snprintf(F->Via, sizeof F->Via, "%s", D.Via);
    F->St = D.St;
    return -EPERM;
}

int Failed(FileFault *F, const char *Step, int Err)
{
    F->Step = Step;
    return Err;
}

// Writes it all into Fd, then gives it its name in Dir through Temp: the
// caller blocks the signals that would leave a temporary behind.
int Place(int Dir, int Fd, bool Unnamed, const char *Temp, const char *Name, const char *Text, size_t Len,
          FileFault *F)
{
    if (fchmod(Fd, FileMode) != 0) // the mode asked, whatever the umask
        return Failed(F, "setting its mode", -errno);
    for (size_t Done = 0; Done < Len;) {
        ssize_t N = write(Fd, Text + Done, Len - Done);
        if (N <= 0)
            return Failed(F, "writing it", N < 0 ? -errno : -EIO);
        Done += static_cast<size_t>(N);
    }
    char Self[32];
    (void)snprintf(Self, sizeof Self, "/proc/self/fd/%d", Fd);
    if (Unnamed && linkat(AT_FDCWD, Self, Dir, Temp, AT_SYMLINK_FOLLOW) != 0 &&
        linkat(Fd, "", Dir, Temp, AT_EMPTY_PATH) != 0)
        return Failed(F, "naming it", -errno);
    // No fsync: the reader reads while the system runs, and after a crash
    // the next run writes the file again; flash is spared a sync a scrape.
    if (renameat(Dir, Temp, Dir, Name) != 0) {
        int Err = -errno;
        (void)unlinkat(Dir, Temp, 0);
        return Failed(F, "renaming it into place", Err);
    }
    return 0;
}

} // namespace

int WriteMetricsFile(const char *Path, const char *Text, size_t Len, FileFault *F)
{
    *F = FileFault{};
    DirAt At;
    int Rc = WalkToDir(Path, Visit, F, &At);
    if (Rc != 0 || At.Missing) {
        if (Rc == 0)
            (void)close(At.Fd);
        return Rc == -EISDIR ? Rc : Failed(F, "reaching its directory", Rc == 0 ? -ENOENT : Rc);
    }
    struct stat St;
    if (fstatat(At.Fd, At.Name, &St, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(St.st_mode)) {
        (void)close(At.Fd);
        F->St = St;
        return Failed(F, "not a regular file", -EEXIST);
    }
    // O_PATH holds the directory for lookups; the file is made in one of
    // its own.
    int Dir = openat(At.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    (void)close(At.Fd);
    if (Dir < 0)
        return Failed(F, "opening its directory", -errno);
    char Temp[NAME_MAX + 1];
    (void)snprintf(Temp, sizeof Temp, ".%.200s.%ld", At.Name, static_cast<long>(getpid()));
    sigset_t All;
    sigset_t Was;
    sigfillset(&All);
    (void)sigprocmask(SIG_BLOCK, &All, &Was); // NOLINT(concurrency-mt-unsafe): one thread
    int Fd = openat(Dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, FileMode);
    bool Unnamed = Fd >= 0;
    if (!Unnamed)
        Fd = openat(Dir, Temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode);
    if (Fd < 0) {
        Rc = Failed(F, "making the file", -errno);
    } else {
        Rc = Place(Dir, Fd, Unnamed, Temp, At.Name, Text, Len, F);
        if (Rc != 0 && !Unnamed)
            (void)unlinkat(Dir, Temp, 0);
        if (close(Fd) != 0 && Rc == 0)
            Rc = Failed(F, "writing it", -errno);
    }
    (void)sigprocmask(SIG_SETMASK, &Was, nullptr); // NOLINT(concurrency-mt-unsafe)
    (void)close(Dir);
    return Rc;
}
