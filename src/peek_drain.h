// SPDX-License-Identifier: MIT
/*
 * --drain: every record taken is shown, and on a pipe taken only once its
 * reader has read the line that shows it.
 */
#ifndef PEEK_DRAIN_H
#define PEEK_DRAIN_H

#include "peek_output.h"
#include "peek_queue.h"
#include "peek_render.h"

struct Drainer {
    int Id;
    Output Out;
    Sink *S;
    RecordBuffer Copy, Raw;
    char Text[MSQ_MESSAGE_SIZE + 1]; // a record as the module hands it over
    long Taken;
    // A record taken whose line could not be written: main shows it on
    // standard error, so that no record taken goes unreported.
    bool Unshown;
    bool UnshownInstead; // it was taken in place of the one shown before
    long UnshownAt;
    Record Held;

    static Drainer For(int Id, const Output &Out, Sink *S);
};

// Takes at most Max records, oldest first, one step at a time. A failure
// names the output, or the record whose copy or take failed.
Failure Drain(Drainer *D, unsigned long Max);
void FreeDrainer(Drainer *D);

#endif
