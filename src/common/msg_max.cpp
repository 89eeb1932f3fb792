// SPDX-License-Identifier: MIT
#include "msg_max.h"

#include <string.h>
#include <sys/msg.h>

namespace {

// Stands in only where the kernel will not say (a seccomp filter, an old
// emulator): eight times the default limit of 8192, so that a raised
// limit's records still fit.
constexpr size_t FallbackLimit = 65536;

} // namespace

size_t MsgMax()
{
    struct msginfo Info;
    memset(&Info, 0, sizeof Info);
    if (msgctl(0, IPC_INFO, reinterpret_cast<struct msqid_ds *>(&Info)) >= 0 && Info.msgmax > 0)
        return static_cast<size_t>(Info.msgmax);
    return FallbackLimit;
}
