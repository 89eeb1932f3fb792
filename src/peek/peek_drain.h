// SPDX-License-Identifier: MIT
/*
 * --drain: every record taken is shown, and where the output can say what
 * its reader has read (a pipe, a UNIX stream socket, a terminal's driver)
 * taken only once the reader has read the line that shows it. A stop signal
 * ends it at the next safe point, or in a wait for room to write.
 */
#ifndef PEEK_DRAIN_H
#define PEEK_DRAIN_H

#include "peek_output.h"
#include "peek_queue.h"
#include "peek_render.h"
#include "peek_stop.h"

// A record taken whose line could not be written (or, after a stop signal,
// is not yet all written): main shows it on standard error when it does not
// get out, so that no record taken goes unreported.
struct Unshown {
    bool Any;
    bool Instead; // it was taken in place of the one shown before
    long Position;
    Record Held;
};

struct Drainer {
    int Id;
    Output *Out;
    Sink *S;
    const StopSignals *Stop;
    RecordRoom Copy, Raw;
    long Taken;
    int Signal; // the stop signal that ended the drain, or 0
    Unshown Left;

    static Drainer For(int Id, Output *Out, Sink *S, const StopSignals *Stop);
};

// Delivers the heading already written, then takes at most Max records,
// oldest first, one step at a time. A failure names the output, the record
// whose copy or take failed, or (Phase::Stopped, with D->Signal) the signal
// that ended it; a stopped drain has shown every record it took, and
// corrected the line of one it did not take.
Failure Drain(Drainer *D, unsigned long Max);
void FreeDrainer(Drainer *D);

#endif
