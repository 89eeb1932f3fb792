// SPDX-License-Identifier: MIT
// Programs that create queues and write under /var (the tests, the
// benchmarks, the fuzz harnesses) run only in the private IPC and mount
// namespace that scripts/ns-run sets up, never against the host's.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

// A test program whose cases make no queue and write nothing under /var
// (the lock counter, the case-line fixture) defines this as true: it then
// runs anywhere, so that it still runs where namespaces are refused.
extern "C" const bool cmdmsq_touches_nothing __attribute__((weak));

inline bool InPrivateNamespace()
{
    struct statfs Fs {};
    const char *Ns = getenv("CMDMSQ_PRIVATE_NS");
    return Ns != nullptr && Ns[0] == '1' && statfs("/var", &Fs) == 0 && Fs.f_type == TMPFS_MAGIC;
}

// A directory of this process's own, for files that are not the key file.
// Every other entry of the private /var is the host's, bound in by
// scripts/ns-run, so it is a fresh name there (mkdtemp): never the host's,
// and gone with the namespace. Anyone may enter it (tools run as nobody).
inline const char *ScratchDir()
{
    static char Dir[] = "/var/scratch.XXXXXX";
    static const bool Made = mkdtemp(Dir) != nullptr && chmod(Dir, 0755) == 0;
    if (!Made) {
        perror("cannot make a scratch directory in /var");
        abort();
    }
    return Dir;
}
