// SPDX-License-Identifier: MIT
/*
 * The largest record the system takes now, asked of the kernel: the tools
 * that copy or move records size their buffer by it. Not the module's
 * business: a consumer's records are never larger than it sent.
 */
#ifndef MSG_MAX_H
#define MSG_MAX_H

#include <stddef.h>

// The limit (msgmax) may be lowered after a record was sent: a caller that
// must hold any waiting record also takes the queue's bytes into account.
size_t MsgMax();

#endif
