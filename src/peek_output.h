// SPDX-License-Identifier: MIT
/*
 * Standard output as the drain needs it: written lines reach the reader
 * before the records they show are taken.
 */
#ifndef PEEK_OUTPUT_H
#define PEEK_OUTPUT_H

#include <cstdio>

#include "tool_words.h"

// What the tool can learn about whether its reader has what was written.
enum class Reach {
    Direct,     // a file, a terminal, a device: it has a line once flushed
    Pipe,       // a pipe or FIFO: FIONREAD says what its reader has not read
    UnixStream, // a UNIX stream or seqpacket socket: SIOCOUTQ says what its
                // peer has not read, and a peer that closes with lines
                // unread leaves ECONNRESET behind
    Blind,      // any other socket (TCP, a UNIX datagram socket): its peer
                // may discard what it was sent, and nothing tells the
                // tool whether it did
};

struct Output {
    FILE *F;
    Reach R;
    int Wake; // readable when the wait must end at once (a stop signal), or -1

    // What F is, asked once, here.
    static Output Of(FILE *F, int Wake);
};

// Flushes, and on a pipe or a UNIX stream socket waits until the reader has
// read everything written: 0, or -errno (-EPIPE or -ECONNRESET: the reader
// went away with lines unread; -EINTR: Wake became readable, the lines
// flushed but perhaps not read). The wait looks at once, then ever less
// often, up to a few looks a second, for a reader that stalls.
int Deliver(const Output &O);

#endif
