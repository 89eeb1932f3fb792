// SPDX-License-Identifier: MIT
/*
 * Standard output as the drain needs it: lines reach the reader before the
 * records they show are taken, a wait for room gives way to a stop signal,
 * and a file that fills up keeps whole lines only.
 */
#ifndef PEEK_OUTPUT_H
#define PEEK_OUTPUT_H

#include <cstddef>
#include <cstdio>

// What the tool can learn about whether its reader has what was written.
enum class Reach {
    Direct,     // a device: it has a line once written
    File,       // the same, and a failed write is cut back to a whole line
    Terminal,   // it has a line once the driver sent it out
    Pipe,       // a pipe or FIFO: FIONREAD says what is unread
    UnixStream, // SIOCOUTQ says what is unread; a peer gone with lines
                // unread leaves ECONNRESET
    Blind,      // any other socket: its peer may discard what it was sent,
                // and nothing tells whether it did
};

// Why a drain must not start on an output, or Fit.
enum class Fitness {
    Fit,
    Blind,        // Reach::Blind
    ReadsItself,  // a pipe this process reads too: its reader never leaves
    SharesStderr, // standard error is the same pipe or socket: a record
                  // whose line did not get out could be shown nowhere
};

struct Output {
    FILE *F = nullptr; // where the lines are put together until written
    int Fd = -1;       // standard output
    int WriteFd = -1;  // Fd, or a terminal opened again without blocking
    Reach R = Reach::Direct;
    int Wake = -1;     // readable when a wait must end (a stop signal), or -1
    int PipeWas = 0;   // the pipe's size before the drain narrowed it, or 0
    int PipeSet = 0;   // the size the drain narrowed it to, or 0
    char *Buf = nullptr; // F's bytes
    size_t Len = 0;    // of Buf, put together as of the last write
    size_t Sent = 0;   // of Buf, already written
    long ReadNs = 0;   // how long the reader took to read the last delivery
    bool CutBack = false; // a failed write into a file was cut back
};

// Standard output (Fd) as the drain writes it: 0, or -errno (-EBADF for a
// closed one or one open for reading only).
int OpenOutput(Output *O, int Fd);
Fitness FitnessOf(const Output &O);
// Narrows a pipe to one page, where it can, so that room means all read.
void NarrowPipe(Output *O);
// Gives a narrowed pipe back its size, unless someone else changed it
// since: 0, or -errno (the pipe then stays at O->PipeSet bytes).
int CloseOutput(Output *O);

// Writes what was put together and, on a pipe, a UNIX stream socket or a
// terminal, waits until the reader has read it (a terminal: sent it out):
// 0, or -errno (-EPIPE or -ECONNRESET: the reader went away with lines
// unread; -EINTR: Wake became readable, any part not written kept, so that
// Sent < Len).
int Deliver(Output *O);
// Writes what was put together when nothing more is taken: a narrowed pipe
// first gets its size back (as CloseOutput). Wait: for room; else only as
// far as it goes at once. 0 when all of it is written, else -errno.
int WriteOut(Output *O, bool Wait);

#endif
