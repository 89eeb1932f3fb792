// SPDX-License-Identifier: MIT
/*
 * Standard output as the drain needs it: written lines reach the reader
 * before the records they show are taken.
 */
#ifndef PEEK_OUTPUT_H
#define PEEK_OUTPUT_H

#include <cstdio>

#include "tool_words.h"

struct Output {
    FILE *F;
    bool Pipe; // a pipe's reader may quit before it has read what was written

    // Whether F is a pipe (or FIFO) is asked once, here.
    static Output Of(FILE *F);
};

// Flushes, and on a pipe waits until the reader has read everything written:
// 0, or -errno (-EPIPE: the reader went away with lines unread). A file or a
// terminal has what was written once it is flushed.
int Deliver(const Output &O);

#endif
