// SPDX-License-Identifier: MIT
/*
 * gsm_MSQ_peek's side of the queue: open it without creating anything, read
 * its state, copy a record out by position, take the oldest. Facts and
 * -errno for main (tool_words.h).
 */
#ifndef PEEK_QUEUE_H
#define PEEK_QUEUE_H

#include <cstddef>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

#include "CmdMSQ.h"

// Which part of the work a failure happened in, for main to word the message.
enum class Phase { None, KeyFile, Queue, State, Record, Output, Stopped };

// A failure as one value, returned from where it happened: the errno, the
// phase and, for a record, its position.
struct Failure {
    int Err;
    Phase Where;
    long Position;

    static constexpr Failure None() { return {0, Phase::None, 0}; }
    static constexpr Failure At(Phase Where, int NegErrno, long Position = 0)
    {
        return {NegErrno, Where, Position};
    }
    constexpr bool Failed() const { return Err != 0; }
};

struct Queue {
    const char *KeyFile;
    key_t Key;
    int Id;
};

// ftok and msgget without IPC_CREAT: looking must not create anything.
Failure OpenQueue(const char *KeyFile, Queue *Q);

// 0, or -errno; -EIDRM when the queue was removed since it was opened.
int ReadState(int Id, struct msqid_ds *Ds);

// The queue as a monitor sees it: there or not and, when there, its state.
struct Look {
    bool Present;
    struct msqid_ds Ds; // zero when absent
};

// Opens the queue as the listing does (OpenQueue) and reads its state once
// (ReadState), never a record. A key file or a queue that is missing, or a
// queue removed meanwhile, is a queue absent, not a failure: nothing waits.
Failure LookAt(const char *KeyFile, Queue *Q, Look *L);

// Err, or -EIDRM when Err (EINVAL from a receive, say) came from a queue
// that is gone: a receive's EINVAL has other causes too, so the state is
// asked.
int Removed(int Id, int Err);

// What a consumer or a sender changes: count, bytes, last send and receive.
bool SameState(const struct msqid_ds &A, const struct msqid_ds &B);

// Room for one record as msgrcv writes it: the type word, then Cap bytes.
// Limit is the message limit as last read: no copy needs more room.
struct RecordRoom {
    void *Mem;
    size_t Cap;
    size_t Limit;

    static constexpr RecordRoom Empty() { return {nullptr, 0, 0}; }
};

// Room for what can be waiting now (the queue's bytes in use, and at least a
// full record of the module), not for the message limit: the kernel
// allocates as much as a copy offers, per copy. 0 or -errno.
int SizeForQueue(int Id, RecordRoom *B);
int Reserve(RecordRoom *B, size_t Cap);
void Release(RecordRoom *B);

// One record as it is shown. Text/Len is what is shown (the bytes up to the
// first zero); Stored is how many of Text's bytes the record has in all.
struct Record {
    long Type;
    long Size;      // bytes of the record; -1 when unknown (over the message limit)
    const char *Text;
    size_t Len;
    size_t Stored;
    bool Copyable;  // false: over the message limit, nothing but its position is known
    bool Raw;       // --drain: too large for the module, taken with a raw msgrcv
    bool Truncated; // --drain: larger than every buffer tried, cut to Size bytes

    static Record Copied(const RecordRoom &B, long Size);
    static Record OverLimit();
    static Record TakenRaw(const RecordRoom &B, long Size, bool Cut);
};

// Copies the record at Position (0: oldest) without taking it: its size, or
// -errno (-ENOMSG past the last record, -ENOSYS when the kernel was built
// without MSG_COPY, -E2BIG for a record over the message limit, -EIDRM when
// the queue was removed). B grows
// as a record needs, up to the limit.
long CopyRecord(int Id, long Position, RecordRoom *B);

// Takes the oldest record as a consumer would, into Raw, its size known;
// one a consumer cannot take (over MSQ_MESSAGE_SIZE) raw, whole. 0, or
// -errno (-ENOMSG: queue empty).
int TakeRecord(int Id, RecordRoom *Raw, Record *T);

// Whether the record taken is the one copied and shown before: its type,
// its size and every byte.
bool SameRecord(const Record &Copied, const Record &Taken);

#endif
