// SPDX-License-Identifier: MIT
/*
 * Standard output as the drain needs it: written lines reach the reader
 * before the records they show are taken, a write that waits for room still
 * gives way to a stop signal, and a file that fills up keeps whole lines
 * only.
 */
#ifndef PEEK_OUTPUT_H
#define PEEK_OUTPUT_H

#include <cstddef>
#include <cstdio>

// What the tool can learn about whether its reader has what was written.
enum class Reach {
    Direct,     // a device: it has a line once written
    File,       // a regular file: the same, and a failed write is cut back
    Terminal,   // it has a line once the terminal's driver sent it out
    Pipe,       // a pipe or FIFO: FIONREAD says what its reader has not read
    UnixStream, // a UNIX stream socket: SIOCOUTQ says what its peer has not
                // read, and a peer that closes with lines unread leaves
                // ECONNRESET behind
    Blind,      // any other socket (TCP, UNIX datagram or seqpacket): its
                // peer may discard what it was sent, or the part of a
                // packet that did not fit its buffer, and nothing tells the
                // tool whether it did
};

// Why a drain must not start on an output, or Fit.
enum class Fitness {
    Fit,
    Blind,        // Reach::Blind
    ReadsItself,  // a pipe this process holds open for reading too: no
                  // reader leaving could ever end a wait
    SharesStderr, // standard error is the same pipe or socket: a record
                  // taken whose line did not get out could be shown nowhere
};

struct Output {
    FILE *F;     // where the lines are put together until delivered
    int Fd;      // standard output
    int WriteFd; // Fd, or a terminal opened again without blocking
    Reach R;
    int Wake;    // readable when a wait must end at once (a stop signal), or -1
    int PipeWas; // the pipe's size before the drain narrowed it, or 0
    int PipeSet; // the size the drain narrowed it to, or 0
    char *Buf;   // F's bytes
    size_t Len;
    size_t Sent; // of Buf, already written
    long ReadNs; // how long the reader took to read the last delivery
    bool CutBack; // a failed write into a file was cut back to a whole line
};

// Standard output (Fd) as the drain writes it, Wake not yet known (-1): 0,
// or -errno (-EBADF for a closed one or one open for reading only).
int OpenOutput(Output *O, int Fd);
// Whether the drain may write into O and take what it shows.
Fitness FitnessOf(const Output &O);
// Narrows a pipe to one page for the drain (PipeWas, PipeSet), where it can.
void NarrowPipe(Output *O);
// Gives a pipe back its size, unless someone else changed it since: 0, or
// -errno when it could not (the pipe then stays at O->PipeSet bytes).
int CloseOutput(Output *O);

// Writes what was put together since the last delivery and, on a pipe, a
// UNIX stream socket or a terminal, waits until the reader has read it (a
// serial line: sent it out): 0, or -errno (-EPIPE or -ECONNRESET: the reader
// went away with lines unread; -EINTR: Wake became readable, the lines
// perhaps not all written, the rest kept). A file's failed write is cut
// back to the last whole line (CutBack).
int Deliver(Output *O);

// Writes what was put together, waiting for room but not for the reader:
// 0, or -errno as Deliver.
int WriteOut(Output *O);

// After a stop signal: gives a narrowed pipe back its size (as
// CloseOutput), then writes what was put together, as far as it goes
// without waiting. 0 when all of it is written, else -errno.
int WriteNoWait(Output *O);

// Whether bytes put together are not yet written.
bool Pending(Output *O);

#endif
