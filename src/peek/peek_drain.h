// SPDX-License-Identifier: MIT
/*
 * --drain: every record taken is shown, and where the output can say what
 * its reader has read, taken only once the reader has read its line. A stop
 * signal ends it at the next safe point, or in a wait for room to write.
 */
#ifndef PEEK_DRAIN_H
#define PEEK_DRAIN_H

#include "peek_output.h"
#include "peek_queue.h"
#include "peek_render.h"
#include "peek_stop.h"

// A record taken whose line is not all written: main shows it on standard
// error when it does not get out, so that none taken goes unreported.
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
    RecordRoom Copy = RecordRoom::Empty(), Raw = RecordRoom::Empty();
    long Taken = 0;
    int Signal = 0; // the stop signal that ended the drain, or 0
    Unshown Left = {false, false, 0, Record::OverLimit()};
};

// Delivers the heading already written, then takes at most Max records,
// oldest first. A failure names the output, the record whose copy or take
// failed, or (Phase::Stopped) that D->Signal ended it, every record taken
// shown and the line of one not taken corrected.
Failure Drain(Drainer *D, unsigned long Max);
void FreeDrainer(Drainer *D);

#endif
