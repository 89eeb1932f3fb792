// SPDX-License-Identifier: MIT
/*
 * gsm_MSQ_peek's parts, each a promise of the manual kept by one mechanism:
 * the queue (open, state, copy, take) and its listing (peek_queue.cpp);
 * what is shown, as text, JSON or metrics, without a system call
 * (peek_render.cpp); standard output and error, and the stop signals
 * (peek_output.cpp); the drain (peek_drain.cpp); the metrics file
 * (peek_file.cpp). They return facts and -errno; only main words a failure.
 */
#ifndef PEEK_H
#define PEEK_H

#include <csignal>
#include <cstddef>
#include <cstdio>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

#include "dir_walk.h"

// Where a failure happened, for main to word it.
enum class Phase { None, KeyFile, Queue, State, Record, Output, Stopped };

struct Failure {
    int Err; // -errno, or 0
    Phase Where;
    long Position;

    static constexpr Failure None() { return {0, Phase::None, 0}; }
    static constexpr Failure At(Phase W, int Err, long Pos = 0) { return {Err, W, Pos}; }
    constexpr bool Failed() const { return Err != 0; }
};

struct Queue {
    const char *KeyFile;
    key_t Key;
    int Id;
};

// ftok and msgget without IPC_CREAT: looking creates nothing.
Failure OpenQueue(const char *KeyFile, Queue *Q);
// 0, or -errno; -EIDRM for a queue removed since it was opened.
int ReadState(int Id, struct msqid_ds *Ds);

// Room for one record as msgrcv writes it: the type word, then Cap bytes;
// Limit is the message limit as last read.
struct RecordRoom {
    void *Mem = nullptr;
    size_t Cap = 0;
    size_t Limit = 0;
};
void Release(RecordRoom *B);

// A record as shown: Text/Len up to the first zero byte; Size its bytes in
// all (-1: over the message limit, nothing but its position known).
struct Record {
    long Type = 0;
    long Size = -1;
    const char *Text = nullptr;
    size_t Len = 0;
    bool Raw = false;       // too large for the module, taken with a raw msgrcv
    bool Truncated = false; // larger than every room offered, cut to Size
    bool Copyable() const { return Size >= 0; }
};
// The record msgrcv wrote at Mem: its type word, then Size bytes.
Record RecordIn(const void *Mem, long Size);

// Copies the record at Position (0: oldest) and leaves it queued: its size,
// or -ENOMSG past the last, -ENOSYS without MSG_COPY, -E2BIG over the
// message limit, -EIDRM for a queue removed, other -errno.
long CopyRecord(int Id, long Position, RecordRoom *B);
// Takes the oldest record as a consumer would (one too large for the
// module raw, whole): 0 or -errno (-ENOMSG: empty).
int TakeRecord(int Id, RecordRoom *B, Record *T);
// Type, size and every byte alike.
bool SameRecord(const Record &A, const Record &B);

// Every waiting record, copied pass after pass until two passes agree and
// match the state's count and bytes; RecordAt reads one at *At and moves on.
struct Pass {
    struct msqid_ds Before, After;
    size_t Count, Over; // records, and of them over the message limit
    char *Bytes;
    size_t Used, Cap;
};
struct Listing {
    Pass Shown, Previous;
    size_t Limit;
    bool CanCopy; // false: the kernel lacks MSG_COPY, the state alone
    bool Stable;
};
Record RecordAt(const Pass &P, size_t *At);
Failure TakeListing(int Id, Listing *L);
void FreeListing(Listing *L);

// The queue's state as the printers show it, and the facts that take a
// system call to learn: whether a process has the last sender's and
// receiver's pid (kill(pid, 0); it may be another since, or in another pid
// namespace: pid 0).
struct Seen {
    struct msqid_ds Ds; // zero when absent
    bool Present;       // false: no key file or queue (monitors)
    bool SenderRuns, ReceiverRuns;
    int Stable; // 1, 0, or -1: not listed
};
Seen SeenOf(const struct msqid_ds &Ds, int Stable);

// Where lines go, and how many records went there (JSON's commas, text's
// "(none)").
struct Sink {
    FILE *F;
    bool Json, Drain;
    long Items;
};

// What the drain says under a line whose record it did not take, or in
// place of the line of one it could not copy first (Uncopied).
struct Correction {
    enum Kind { Instead, Gone, NotTaken, Stopped, Uncopied } What;
    const Record *Taken; // Instead, Uncopied: what was taken
    int Err;             // NotTaken: -errno; Stopped: the signal
};

const char *QueueReason(int Err);
const char *SignalName(int Sig);
void PutState(Sink *S, const Queue &Q, const Seen &X);
void PutBegin(Sink *S, bool Listed);
void PutRecord(Sink *S, long Position, const Record &R, size_t Limit);
void PutCorrection(Sink *S, long Position, const Correction &C);
// Err: what cut the listing or the drain short, or 0; Sig: a stop signal.
void PutEnd(Sink *S, bool Listed, long Taken, int Err, int Sig);

// The queue as a monitor sees it: a missing key file or queue, or one
// removed meanwhile, is absent.
Failure LookAt(const char *KeyFile, Queue *Q, Seen *L);
void PutMetrics(FILE *F, const char *KeyFile, const char *Version, const Seen &L);

enum class Kind { File, Device, Terminal, Pipe, UnixStream, Blind };

// A descriptor as the drain writes it: through a description of its own
// that never blocks where one can be had, else after poll says there is
// room.
struct Channel {
    int Fd = -1;  // as inherited
    int Wr = -1;  // Fd, or the description of its own
    Kind K = Kind::Device;
};
int OpenChannel(Channel *C, int Fd);
void CloseChannel(Channel *C);
// Writes all of it, waiting for room in poll beside the stop signals:
// 0, -EINTR (a stop signal came while there was no room; *Done says how
// far), -EAGAIN (no room and !Wait), or -errno.
int WriteAll(const Channel &C, const char *P, size_t N, bool Wait, size_t *Done);
// Waits until the reader has read everything written (a terminal: the
// driver sent it out): 0, -EINTR, -EPIPE or -ECONNRESET (the reader went
// away with some unread), or -errno of the ioctl that tells.
int WaitRead(const Channel &C);
bool Tells(const Channel &C); // a pipe, a UNIX stream socket, a terminal
// Why the drain must not write to C: a descriptor of this process holding
// the pipe's read end (*Fd), a socket that cannot tell; 0 when fit.
int Unfit(const Channel &C, int *Fd);
// A file write of P that failed after Done bytes: cut back to its last
// whole line.
bool CutToLastLine(const Channel &C, const char *P, size_t Done);

// The stop signals: every one whose default ends the process but those the
// tool cannot catch or turns into errors (SIGPIPE, SIGXFSZ), its own
// faults, and any ignored at its start (nohup). Caught, they only note the
// first and wake a wait; DieBy then ends the tool by it.
int CatchStops();      // 0 or -errno
extern volatile sig_atomic_t StopSig;
void DieBy(int Sig);

struct Drainer {
    int Id;
    Channel *Out;
    Sink S;
    FILE *Buf;      // the lines put together, Text/Len its bytes
    char *Text;
    size_t Len, Sent;
    RecordRoom Copy, Again, Raw;
    long Taken;
    bool CutBack;     // a write into a file was cut back to a whole line
    bool Unshown;     // a record taken whose line (Left) did not get out
    Correction Left;
    Record LeftRec;
    long LeftAt;
};
// Delivers the heading put together in D->Buf, then takes at most Max
// records, oldest first, each only once its line was read.
Failure Drain(Drainer *D, unsigned long Max);
// Writes what is put together; Wait: for room, else as far as it goes.
int Push(Drainer *D, bool Wait);

// The metrics written whole to Path: 0, or -errno with F saying which step
// failed and, for a directory at fault, which and why.
struct FileFault {
    const char *Step; // "its directory", "making the file", ...
    DirFault Why;
    char Dir[PATH_MAX];
    char Via[PATH_MAX];
    struct stat St;
};
int WriteMetricsFile(const char *Path, const char *Text, size_t Len, FileFault *F);

#endif
