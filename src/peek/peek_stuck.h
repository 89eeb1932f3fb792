// SPDX-License-Identifier: MIT
/*
 * Whether the consumer looks stuck, from the queue's state alone: records
 * waiting, and no receive for longer than a bound. The kernel keeps no
 * record's age, only the times of the last send (msg_stime), the last
 * receive (msg_rtime) and the last change of the queue itself (msg_ctime:
 * made, or set by IPC_SET); see gsm_MSQ_peek(1) for what that lets this
 * know and where it can be fooled.
 */
#ifndef PEEK_STUCK_H
#define PEEK_STUCK_H

#include "peek_queue.h"

struct Stall {
    bool Stuck;
    unsigned long Records;
    long long Quiet;    // seconds without a receive, as far as the times tell
    bool NeverReceived; // then Quiet counts from the queue's last change
};

// Now: the time, Unix seconds, on the clock the kernel stamps with.
Stall JudgeStall(const Look &L, long long Now, unsigned long Seconds);

#endif
