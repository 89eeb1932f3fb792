/* SPDX-License-Identifier: MIT */
/*
 * usage: msq_consumer [--wait] KEY_FILE
 *
 * The smallest consumer of the command queue: takes the records out and
 * prints each one's type and text, control bytes escaped, one line each.
 * An example of linking the module from C; a real consumer would act on
 * the commands.
 *
 * It never makes the queue: gsm_MSQ_setup does, locked, at boot. A
 * consumer that made it would make it open to every local process and
 * under the consumer's own uid, which setup must then refuse. So it opens
 * with Msq_OpenExisting, which finds only a queue that exists and that
 * this process may read.
 *
 * Without --wait it takes what is waiting and exits (1 when there is no
 * queue). With --wait it runs as a service does: it sleeps in the kernel
 * until a record comes (no polling), prints it at once (to the journal,
 * under systemd), and when the queue goes or shuts it out (gsm_MSQ_setup
 * stops and replaces a queue another user made) it waits, trying once a
 * second, until one it may read is there again. It stops at SIGTERM, as
 * systemd stops it.
 */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "CmdMSQ.h"

static const char usage[] = "usage: msq_consumer [--wait] KEY_FILE\n";

static void print_text(const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"')
            printf("\\x%02x", c);
        else
            putchar(c);
    }
}

static void print_record(long type, const char *text)
{
    printf("type=%ld text=\"", type);
    print_text(text);
    puts("\"");
}

/* A single-threaded program: strerror's shared buffer is safe. */
static int fail(const char *what, int rc)
{
    fprintf(stderr, "msq_consumer: %s: %s\n", what, strerror(-rc)); /* NOLINT(concurrency-mt-unsafe) */
    return 1;
}

/* Whether rc says the queue is gone, or not there yet, or shuts this
 * process out for now: what a replacement looks like from here. */
static int queue_away(int rc)
{
    return rc == -ENOENT || rc == -EIDRM || rc == -EINVAL || rc == -EACCES;
}

/* Waits until a queue this process may open is there: its id, or -errno
 * of a failure that waiting does not mend. Says so once per wait. Each try
 * comes after a second's sleep, so that a queue which opens but refuses
 * every receive costs a line and a try a second, never a spin. */
static int reopen(const char *key_file, int why)
{
    /* A single-threaded program: strerror's shared buffer is safe. */
    fprintf(stderr, "msq_consumer: %s: %s: waiting for the queue\n", key_file,
            strerror(-why)); /* NOLINT(concurrency-mt-unsafe) */
    for (;;) {
        sleep(1); /* NOLINT(concurrency-mt-unsafe): one thread */
        int id = Msq_OpenExisting(key_file);
        if (id >= 0 || !queue_away(id))
            return id;
    }
}

/* Every record as it comes, until a signal ends the process. */
static int wait_for_records(const char *key_file)
{
    char text[MSQ_MESSAGE_SIZE];
    long type;
    int id = Msq_OpenExisting(key_file);

    for (;;) {
        int rc = id;
        if (id >= 0)
            rc = Msq_WaitEvent(id, &type, text, (int)sizeof text);
        if (rc == 0) {
            print_record(type, text);
            /* A pipe to the journal is block-buffered: each line now. */
            fflush(stdout);
        } else if (queue_away(rc)) {
            /* Removed while waiting (EIDRM) or before (EINVAL), shut out
             * (EACCES: stopped to be replaced), or not there yet. One made
             * anew has another identifier, same key. */
            id = reopen(key_file, rc);
            if (id < 0)
                return fail(key_file, id);
        } else if (rc != -EINTR) {
            /* EINTR: a handled signal (none here stops the wait). */
            return fail("receive", rc);
        }
    }
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"wait", no_argument, NULL, 'w'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    char text[MSQ_MESSAGE_SIZE];
    long type;
    int wait = 0;
    int c;

    while ((c = getopt_long(argc, argv, "wh", options, NULL)) != -1) { /* NOLINT(concurrency-mt-unsafe) */
        if (c == 'w') {
            wait = 1;
        } else if (c == 'h') {
            fputs(usage, stdout);
            return fflush(stdout) == 0 ? 0 : 1;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (argc - optind != 1) {
        fputs(usage, stderr);
        return 2;
    }
    const char *key_file = argv[optind];
    if (wait)
        return wait_for_records(key_file);
    int id = Msq_OpenExisting(key_file);
    if (id < 0)
        return fail(key_file, id);
    int rc;
    while ((rc = Msq_ReceiveEvent(id, &type, text, (int)sizeof text)) == 0)
        print_record(type, text);
    if (rc != -ENOMSG)
        return fail("receive", rc);
    return 0;
}
