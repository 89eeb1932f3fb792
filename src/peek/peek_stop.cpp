// SPDX-License-Identifier: MIT
#include "peek_stop.h"

#include <cstdio>

#include <sys/signalfd.h>

namespace {

struct Named {
    int Sig;
    const char *Name;
};

// Those of the header but the real-time ones.
constexpr Named Stops[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"},
    {SIGABRT, "SIGABRT"},     {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGXCPU, "SIGXCPU"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGIO, "SIGIO"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
};

// Adds Sig unless it was ignored when the tool started.
void Add(sigset_t *Set, int Sig)
{
    struct sigaction Was;
    if (sigaction(Sig, nullptr, &Was) != 0 || Was.sa_handler != SIG_IGN)
        sigaddset(Set, Sig);
}

} // namespace

StopSignals StopSignals::Block()
{
    StopSignals S;
    sigemptyset(&S.Set);
    for (const Named &N : Stops)
        Add(&S.Set, N.Sig);
    for (int Sig = SIGRTMIN; Sig <= SIGRTMAX; ++Sig)
        Add(&S.Set, Sig);
    // One thread: the process's mask is this thread's.
    (void)sigprocmask(SIG_BLOCK, &S.Set, nullptr); // NOLINT(concurrency-mt-unsafe)
    // Never read: a pending signal keeps it readable, and DieBy delivers it.
    S.Fd = signalfd(-1, &S.Set, SFD_CLOEXEC | SFD_NONBLOCK);
    return S;
}

int StopSignal(const StopSignals &S)
{
    sigset_t Pending;
    if (sigpending(&Pending) != 0)
        return 0;
    for (int Sig = 1; Sig <= SIGRTMAX; ++Sig)
        if (sigismember(&S.Set, Sig) == 1 && sigismember(&Pending, Sig) == 1)
            return Sig;
    return 0;
}

const char *SignalName(int Sig)
{
    for (const Named &N : Stops) {
        // cppcheck-suppress useStlAlgorithm ; a table of a dozen, no iterators needed
        if (N.Sig == Sig)
            return N.Name;
    }
    // By the kernel's number: SIGRTMIN differs between C libraries.
    static char Rt[24]; // one thread, one name at a time
    (void)snprintf(Rt, sizeof Rt, "signal %d", Sig);
    return Rt;
}

void DieBy(int Sig)
{
    (void)signal(Sig, SIG_DFL);
    sigset_t One;
    sigemptyset(&One);
    sigaddset(&One, Sig);
    // Pending since it stopped the drain: delivered as it is unblocked.
    (void)sigprocmask(SIG_UNBLOCK, &One, nullptr); // NOLINT(concurrency-mt-unsafe)
    (void)raise(Sig);
}
