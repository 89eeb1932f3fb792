// SPDX-License-Identifier: MIT
// What both fuzz harnesses share: the set-up before any input (fuzz_setup.cpp:
// the refusal to run outside the private namespace, one queue per process
// with room for records up to the message limit), and raw access that
// bypasses the module.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"

namespace fuzzq {

// The largest record a harness sends. msgmax is raised to it (it is a
// limit of the private IPC namespace) when the kernel lets us; otherwise
// records stop at whatever msgmax is.
constexpr size_t Ceiling = 65536;

struct RawRecord {
    long Mtype;
    char Text[Ceiling];
};

// Stops the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] inline void Fail(const char *What)
{
    fprintf(stderr, "FUZZ CHECK FAILED: %s\n", What);
    abort();
}

// The harness's queue, made by fuzz_setup.cpp before the first input, and
// the largest record it takes.
extern int QueueId;
extern size_t MsgMax;

// Takes the head record raw, whatever its size; false when there is none.
inline bool RawTake(int Id, RawRecord &R, ssize_t &Got)
{
    Got = msgrcv(Id, &R, sizeof R.Text, 0, IPC_NOWAIT | MSG_NOERROR);
    return Got >= 0;
}

} // namespace fuzzq
