/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into gsm_MSQ_peek by its tests to stand in for a consumer that
 * takes the oldest record while the tool is looking. CMDMSQ_TAKE_HEAD says
 * when:
 *   once    just before the first copy of position 1 (a listing in progress)
 *   always  just before every copy of position 1 (a queue that never holds
 *           still)
 *   copied  just after the first copy of position 0 (between --drain's copy
 *           of a record and its taking it)
 * Every receive goes on to the kernel unchanged.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

static void take_head(int msqid)
{
    /* The type word, then room for more than any record a default kernel
     * accepts. */
    static char rec[sizeof(long) + 65536];
    (void)syscall(SYS_msgrcv, msqid, rec, sizeof rec - sizeof(long), 0L, IPC_NOWAIT | MSG_NOERROR);
}

ssize_t msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    static int done;
    const char *when = getenv("CMDMSQ_TAKE_HEAD");
    int copy = (msgflg & MSG_COPY) != 0;
    if (when != NULL && copy && msgtyp == 1 &&
        (strcmp(when, "always") == 0 || (strcmp(when, "once") == 0 && !done))) {
        done = 1;
        take_head(msqid);
    }
    ssize_t n = syscall(SYS_msgrcv, msqid, msgp, msgsz, msgtyp, msgflg);
    if (when != NULL && copy && msgtyp == 0 && n >= 0 && strcmp(when, "copied") == 0 && !done) {
        done = 1;
        take_head(msqid);
    }
    return n;
}
