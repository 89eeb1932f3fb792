/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into gsm_MSQ_peek and gsm_MSQ_setup by their tests to let
 * another process act at exact points of the tool's work, so that a race is
 * met every time.
 * CMDMSQ_RACE_POINTS lists the points in the order they are to be met,
 * separated by commas:
 *   copy:N    just before a copy (MSG_COPY) of position N
 *   copied:N  just after a copy of position N that succeeded
 *   taken     just after a receive that took a record
 *   stat      just before a state read (msgctl IPC_STAT)
 *   stated    just after a state read that succeeded
 *   mkdir     just after a directory was made (mkdir or mkdirat)
 *   creat     just before a file is made (openat with O_CREAT)
 *   excl      just before a msgget with IPC_EXCL
 *   set       just before a queue's permissions are set (msgctl IPC_SET)
 *   rmid      just before a queue's removal (msgctl IPC_RMID)
 *   send      just before a send (msgsnd)
 *   sent      just after a send (msgsnd) that succeeded
 *   rename    just before a rename (renameat)
 *   ppoll     just before a wait (ppoll)
 * each meaning its first occurrence, or with "#K" its K-th (copy:0#2 is the
 * second copy of position 0, stat#6 the sixth state read). At a point the
 * shim writes the point and a newline to descriptor CMDMSQ_RACE_TELL and
 * waits for one byte on descriptor CMDMSQ_RACE_WAIT: the other process acts
 * in between. A point ending in "@SIG" (taken@15) is told too, so that the
 * other process counts it, but not waited for: the shim raises signal
 * number SIG in the tool there, and goes on. Every call goes on to the
 * kernel unchanged.
 * CMDMSQ_RACE_CLOCK=T makes time() answer T (Unix seconds), as if the
 * clock had been set so by the time the tool reads it: the kernel still
 * stamps the queue with its own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int met;                     /* points met so far */
static int copies[64], copied[64];  /* per position */
static int takes, stats, stateds, sets, mkdirs, creats, excls, rmids, sends, sending, renames, ppolls;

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

/* Whether the next point is EVENT (e.g. "copy:1#2", "taken#1"); if so it
 * is met: told and waited for, or its signal raised. */
static void at(const char *event)
{
    char point[64], line[72], ack;
    if (!next_point(point, sizeof point))
        return;
    int n = snprintf(line, sizeof line, "%s\n", point); /* told as spelt */
    char *at_sig = strchr(point, '@');
    int sig = at_sig != NULL ? atoi(at_sig + 1) : 0;
    if (at_sig != NULL)
        *at_sig = '\0';
    if (strchr(point, '#') == NULL)
        strncat(point, "#1", sizeof point - strlen(point) - 1);
    if (strcmp(point, event) != 0)
        return;
    ++met;
    int told = write(env_fd("CMDMSQ_RACE_TELL"), line, (size_t)n) == n;
    if (sig != 0)
        (void)raise(sig);
    else if (told)
        (void)read(env_fd("CMDMSQ_RACE_WAIT"), &ack, 1);
}

static int bump(int *counts, long position)
{
    return position >= 0 && position < 64 ? ++counts[position] : 0;
}

ssize_t msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    char event[48];
    int copy = (msgflg & MSG_COPY) != 0;
    if (copy) {
        snprintf(event, sizeof event, "copy:%ld#%d", msgtyp, bump(copies, msgtyp));
        at(event);
    }
    ssize_t n = syscall(SYS_msgrcv, msqid, msgp, msgsz, msgtyp, msgflg);
    if (n >= 0) {
        if (copy)
            snprintf(event, sizeof event, "copied:%ld#%d", msgtyp, bump(copied, msgtyp));
        else
            snprintf(event, sizeof event, "taken#%d", ++takes);
        at(event);
    }
    return n;
}

int msgctl(int msqid, int cmd, struct msqid_ds *buf)
{
    static int (*real)(int, int, struct msqid_ds *);
    if (real == NULL)
        real = (int (*)(int, int, struct msqid_ds *))dlsym(RTLD_NEXT, "msgctl");
    if (cmd == IPC_STAT) {
        char event[24];
        snprintf(event, sizeof event, "stat#%d", ++stats);
        at(event);
    }
    if (cmd == IPC_SET) {
        char event[24];
        snprintf(event, sizeof event, "set#%d", ++sets);
        at(event);
    }
    if (cmd == IPC_RMID) {
        char event[24];
        snprintf(event, sizeof event, "rmid#%d", ++rmids);
        at(event);
    }
    int rc = real(msqid, cmd, buf);
    if (cmd == IPC_STAT && rc == 0) {
        char event[24];
        snprintf(event, sizeof event, "stated#%d", ++stateds);
        at(event);
    }
    return rc;
}

/* Meets "KIND#N" when this is the Nth call of its kind. */
static void count(const char *kind, int *calls)
{
    char event[24];
    snprintf(event, sizeof event, "%s#%d", kind, ++*calls);
    at(event);
}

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

static int open_at(int dirfd, const char *path, int flags, mode_t mode)
{
    if ((flags & O_CREAT) != 0)
        count("creat", &creats);
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

/* The mode is there only with O_CREAT or O_TMPFILE. */
#define MODE_ARG(flags, mode)                                                   \
    do {                                                                        \
        if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {   \
            va_list ap;                                                         \
            va_start(ap, flags);                                                \
            mode = (mode_t)va_arg(ap, int);                                     \
            va_end(ap);                                                         \
        }                                                                       \
    } while (0)

int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_ARG(flags, mode);
    return open_at(dirfd, path, flags, mode);
}

/* Where off_t is 32 bits, large-file builds call this name instead. */
int openat64(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_ARG(flags, mode);
    return open_at(dirfd, path, flags | O_LARGEFILE, mode);
}

int msgget(key_t key, int msgflg)
{
    if ((msgflg & IPC_EXCL) != 0)
        count("excl", &excls);
    return (int)syscall(SYS_msgget, key, msgflg);
}

int msgsnd(int msqid, const void *msgp, size_t msgsz, int msgflg)
{
    count("send", &sending);
    int rc = (int)syscall(SYS_msgsnd, msqid, msgp, msgsz, msgflg);
    if (rc == 0)
        count("sent", &sends);
    return rc;
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    count("rename", &renames);
    return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0);
}

int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *sigmask)
{
    static int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    if (real == NULL)
        real = (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))dlsym(RTLD_NEXT,
                                                                                              "ppoll");
    count("ppoll", &ppolls);
    return real(fds, nfds, timeout, sigmask);
}

time_t time(time_t *t)
{
    const char *v = getenv("CMDMSQ_RACE_CLOCK");
    struct timespec ts = {0, 0};
    if (v != NULL && *v != '\0')
        ts.tv_sec = (time_t)strtoll(v, NULL, 10);
    else if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    if (t != NULL)
        *t = ts.tv_sec;
    return ts.tv_sec;
}
