/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into gsm_MSQ_peek by its tests to stand in for a kernel built
 * without CONFIG_CHECKPOINT_RESTORE, which answers MSG_COPY with ENOSYS.
 * Every other receive goes to the kernel unchanged.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    if (msgflg & MSG_COPY) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_msgrcv, msqid, msgp, msgsz, msgtyp, msgflg);
}
