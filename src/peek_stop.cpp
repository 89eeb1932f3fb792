// SPDX-License-Identifier: MIT
#include "peek_stop.h"

#include <sys/signalfd.h>

namespace {

constexpr int Stops[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

StopSignals StopSignals::Block()
{
    StopSignals S;
    sigemptyset(&S.Set);
    for (int Sig : Stops)
        sigaddset(&S.Set, Sig);
    // One thread: the process's mask is this thread's.
    (void)sigprocmask(SIG_BLOCK, &S.Set, nullptr); // NOLINT(concurrency-mt-unsafe)
    // Never read: a pending signal keeps it readable, and the run ends with
    // the signal still pending, never delivered.
    S.Fd = signalfd(-1, &S.Set, SFD_CLOEXEC | SFD_NONBLOCK);
    return S;
}

int StopSignal(const StopSignals &S)
{
    sigset_t Pending;
    if (sigpending(&Pending) != 0)
        return 0;
    for (int Sig : Stops)
        if (sigismember(&S.Set, Sig) == 1 && sigismember(&Pending, Sig) == 1)
            return Sig;
    return 0;
}

const char *SignalName(int Sig)
{
    switch (Sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}
