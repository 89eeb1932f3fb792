/* SPDX-License-Identifier: MIT */
/*
 * usage: msq_consumer [--wait] KEY_FILE
 *
 * The smallest consumer of the command queue: takes the records out and
 * prints each one's type and text, control bytes escaped, one line each.
 * An example of linking the module from C; a real consumer would act on
 * the commands.
 *
 * Without --wait it takes what is waiting and exits. With --wait it runs
 * as a service does: it sleeps in the kernel until a record comes (no
 * polling), prints it at once (to the journal, under systemd), and when
 * the queue is removed (gsm_MSQ_setup makes a locked one anew) opens the
 * queue again. It stops at SIGTERM, as systemd stops it.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "CmdMSQ.h"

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

/* Every record as it comes, until a signal ends the process. */
static int wait_for_records(const char *key_file, int id)
{
    char text[MSQ_MESSAGE_SIZE];
    long type;

    for (;;) {
        int rc = Msq_WaitEvent(id, &type, text, (int)sizeof text);
        if (rc == 0) {
            print_record(type, text);
            /* A pipe to the journal is block-buffered: each line now. */
            fflush(stdout);
        } else if (rc == -EIDRM || rc == -EINVAL) {
            /* The queue was removed while waiting (EIDRM) or before
             * (EINVAL: the buffer is fine, so only the identifier can be
             * wrong). One made anew has another identifier, same key. */
            id = Msq_Open(key_file);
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
    char text[MSQ_MESSAGE_SIZE];
    const char *key_file;
    long type;
    int wait = 0;
    int id;
    int rc;

    if (argc == 3 && strcmp(argv[1], "--wait") == 0)
        wait = 1;
    else if (argc != 2) {
        fputs("usage: msq_consumer [--wait] KEY_FILE\n", stderr);
        return 2;
    }
    key_file = argv[argc - 1];
    id = Msq_Open(key_file);
    if (id < 0)
        return fail(key_file, id);
    if (wait)
        return wait_for_records(key_file, id);
    while ((rc = Msq_ReceiveEvent(id, &type, text, (int)sizeof text)) == 0)
        print_record(type, text);
    if (rc != -ENOMSG)
        return fail("receive", rc);
    return 0;
}
