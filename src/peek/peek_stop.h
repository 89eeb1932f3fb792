// SPDX-License-Identifier: MIT
/*
 * The signals that stop a drain: every one whose default action ends the
 * process, but those that cannot be held (SIGKILL, SIGSTOP), the tool's own
 * faults, SIGPIPE and SIGXFSZ (ignored, so that a write reports its error)
 * and any ignored when the tool starts (nohup). Blocked for the whole drain
 * and looked for at its safe points, none can end the tool between a take
 * and the line that shows it, nor between a line and its correction.
 */
#ifndef PEEK_STOP_H
#define PEEK_STOP_H

#include <signal.h>

struct StopSignals {
    sigset_t Set;
    int Fd; // readable while one is pending (signalfd), or -1: a wait then
            // notices a signal only at its next look

    // Blocks them from here on.
    static StopSignals Block();
};

// The stop signal that arrived, or 0.
int StopSignal(const StopSignals &S);
// "SIGINT", or "signal 37" for a real-time signal.
const char *SignalName(int Sig);
// Ends the process by Sig, as its default action does; returns only if
// that did not end it.
void DieBy(int Sig);

#endif
