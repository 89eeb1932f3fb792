// Programs that create queues and write under /var (the tests, the
// benchmarks, the fuzz harnesses) run only in the private IPC and mount
// namespace that scripts/ns-run sets up, never against the host's.
#pragma once

#include <cstdlib>

#include <linux/magic.h>
#include <sys/vfs.h>

inline bool InPrivateNamespace()
{
    struct statfs Fs {};
    const char *Ns = getenv("CMDMSQ_PRIVATE_NS");
    return Ns != nullptr && Ns[0] == '1' && statfs("/var", &Fs) == 0 && Fs.f_type == TMPFS_MAGIC;
}
