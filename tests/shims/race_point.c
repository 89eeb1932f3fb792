/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into gsm_MSQ_peek and gsm_MSQ_setup by their tests to let
 * another process act at exact points of the tool's work, so that a race is
 * met every time. CMDMSQ_RACE_POINTS lists the points in the order they are
 * to be met, separated by commas:
 *   copy:N    just before the first copy (MSG_COPY) of position N
 *   copied:N  just after the first copy of position N that succeeded
 *   taken     just after the first receive that took a record
 *   mkdir:N   just after the Nth directory made (mkdir or mkdirat)
 *   excl:N    just before the Nth msgget with IPC_EXCL
 * At each, the shim writes the point and a newline to descriptor
 * CMDMSQ_RACE_TELL and waits for one byte on descriptor CMDMSQ_RACE_WAIT:
 * the other process acts in between. Every call goes on to the kernel
 * unchanged.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int met; /* points met so far */

/* The next point to meet, into buf; 0 when every point was met. */
static int next_point(char *buf, size_t size)
{
    const char *p = getenv("CMDMSQ_RACE_POINTS");
    for (int i = 0; p != NULL && *p != '\0'; ++i) {
        size_t len = strcspn(p, ",");
        if (i == met && len < size) {
            memcpy(buf, p, len);
            buf[len] = '\0';
            return 1;
        }
        p += len + (p[len] == ',');
    }
    return 0;
}

static int env_fd(const char *name)
{
    const char *v = getenv(name);
    return v != NULL ? atoi(v) : -1;
}

static void meet(const char *point)
{
    char line[64], ack;
    int n = snprintf(line, sizeof line, "%s\n", point);
    ++met;
    if (write(env_fd("CMDMSQ_RACE_TELL"), line, (size_t)n) == n)
        (void)read(env_fd("CMDMSQ_RACE_WAIT"), &ack, 1);
}

static int is(const char *point, const char *kind, long msgtyp)
{
    char want[64];
    snprintf(want, sizeof want, "%s:%ld", kind, msgtyp);
    return strcmp(point, want) == 0;
}

ssize_t msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    char point[64];
    int copy = (msgflg & MSG_COPY) != 0;
    if (copy && next_point(point, sizeof point) && is(point, "copy", msgtyp))
        meet(point);
    ssize_t n = syscall(SYS_msgrcv, msqid, msgp, msgsz, msgtyp, msgflg);
    if (n >= 0 && next_point(point, sizeof point) &&
        (copy ? is(point, "copied", msgtyp) : strcmp(point, "taken") == 0))
        meet(point);
    return n;
}

/* Meets "KIND:N" when this is the Nth call of its kind. */
static void count(const char *kind, int *calls)
{
    char point[64];
    ++*calls;
    if (next_point(point, sizeof point) && is(point, kind, *calls))
        meet(point);
}

static int mkdirs, excls;

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    int rc = (int)syscall(SYS_mkdirat, dirfd, path, mode);
    if (rc == 0)
        count("mkdir", &mkdirs);
    return rc;
}

int mkdir(const char *path, mode_t mode)
{
    return mkdirat(AT_FDCWD, path, mode);
}

int msgget(key_t key, int msgflg)
{
    if ((msgflg & IPC_EXCL) != 0)
        count("excl", &excls);
    return (int)syscall(SYS_msgget, key, msgflg);
}
