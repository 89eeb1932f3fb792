// SPDX-License-Identifier: MIT
/*
 * The signals that stop a drain: every one whose default action ends the
 * process, but SIGKILL and SIGSTOP (which cannot be held), the faults the
 * tool itself would raise (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
 * SIGSYS), and SIGPIPE and SIGXFSZ, which the tool ignores so that a write
 * reports its own error. One ignored when the tool starts (nohup, a shell's
 * background job) stays ignored. They are blocked for the whole drain and
 * looked for at its safe points, so that none can end the tool between a
 * take and the line that shows what was taken, nor between a line and the
 * correction that says its record stays waiting.
 */
#ifndef PEEK_STOP_H
#define PEEK_STOP_H

#include <signal.h>

struct StopSignals {
    sigset_t Set;
    int Fd; // readable while one is pending (signalfd), or -1

    // Blocks them from here on. A descriptor that cannot be had (no
    // signalfd, no descriptor left) only means that a wait notices a
    // signal at its next look instead of at once.
    static StopSignals Block();
};

// The stop signal that arrived, or 0.
int StopSignal(const StopSignals &S);

// "SIGINT", "SIGUSR1", "signal 37" (a real-time signal, by its number), ...
const char *SignalName(int Sig);

// Ends the process by Sig, as its default action does: the caller sees a
// death by that signal. Returns only if the signal did not end it.
void DieBy(int Sig);

#endif
