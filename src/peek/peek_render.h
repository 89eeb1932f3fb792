// SPDX-License-Identifier: MIT
/*
 * How gsm_MSQ_peek writes what it found, as text for a person or as one JSON
 * document. The queue's state is written from one table of fields that both
 * forms walk, so that neither can show what the other leaves out unless the
 * table says so. Each call writes to the sink's stream; the caller checks
 * the stream.
 */
#ifndef PEEK_RENDER_H
#define PEEK_RENDER_H

#include <cstdio>

#include "peek_queue.h"
#include "peek_snapshot.h"

// Where output goes, in which form, and what has gone there (JSON needs
// the commas, text the "(none)").
struct Sink {
    FILE *F;
    bool Json;
    bool Drain;   // records are being taken, not listed
    bool Listed;  // false: the records could not be listed at all
    long Items;   // record objects or lines written

    static constexpr Sink To(FILE *F, bool Json, bool Drain)
    {
        return {F, Json, Drain, true, 0};
    }
};

// What the drain says under a record's line when the take after it did not
// take that record.
struct Correction {
    enum Kind { Instead, NothingLeft, NotTaken, Stopped } What;
    const Record *Taken; // Instead: the record taken in its place
    int Err;             // NotTaken: why (-errno); Stopped: the signal

    static constexpr Correction TakenInstead(const Record &R) { return {Instead, &R, 0}; }
    static constexpr Correction NothingToTake() { return {NothingLeft, nullptr, 0}; }
    static constexpr Correction TakeFailed(int Err) { return {NotTaken, nullptr, Err}; }
    static constexpr Correction StoppedBy(int Sig) { return {Stopped, nullptr, Sig}; }
};

// Why the queue side failed (-errno), in the words a user reads: a queue
// removed under the tool is said so, whichever call met it.
const char *QueueReason(int Err);

void PutState(Sink *S, const Queue &Q, const struct msqid_ds &Ds, Stability St);
void PutNoCopy(Sink *S);
void PutBegin(Sink *S);
void PutRecord(Sink *S, long Position, const Record &R, size_t Limit);
void PutCorrection(Sink *S, long Position, const Correction &C);
// Err: the error that stopped the listing or the drain, or 0; Sig: the
// signal that stopped the drain, or 0.
void PutEnd(Sink *S, long Taken, int Err, int Sig = 0);

// The whole listing of a snapshot, Err being the failure that cut it short.
void PutSnapshot(Sink *S, const Queue &Q, const Snapshot &Snap, int Err);

#endif
