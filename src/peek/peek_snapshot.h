// SPDX-License-Identifier: MIT
/*
 * The listing's gather step: every waiting record, copied out by position,
 * with the state they were copied under, and whether that can be believed.
 */
#ifndef PEEK_SNAPSHOT_H
#define PEEK_SNAPSHOT_H

#include <cstddef>

#include "peek_queue.h"

// The records of one pass, their bytes held in a store of the tool's own
// (the tool may use the heap; the module may not).
struct Pass {
    struct msqid_ds Before, After; // the state read just before and after the copies
    Record *Recs;
    size_t Count, RecCap;
    char *Bytes; // every record's bytes, one after the other
    size_t Used, ByteCap;

    static constexpr Pass Empty() { return {{}, {}, nullptr, 0, 0, nullptr, 0, 0}; }
};

enum class Stability { Stable, Unstable, NotListed };

struct Snapshot {
    Pass Shown;     // the last pass, the one shown
    Pass Previous;  // the pass before it, which it is compared with
    size_t Limit;   // the message limit as last read
    bool CanCopy;   // false: the kernel lacks MSG_COPY
    bool Stable;

    static constexpr Snapshot Empty()
    {
        return {Pass::Empty(), Pass::Empty(), 0, true, false};
    }
    Stability Says() const
    {
        return !CanCopy ? Stability::NotListed : Stable ? Stability::Stable : Stability::Unstable;
    }
};

// Copies the whole queue pass after pass until two passes in a row copied
// the same records under the same state, or the passes run out (then the
// last is shown as unstable). A failure names the state, or the record
// whose copy failed.
Failure TakeSnapshot(int Id, Snapshot *S);
void FreeSnapshot(Snapshot *S);

#endif
