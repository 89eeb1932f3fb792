/* SPDX-License-Identifier: MIT */
/*
 * usage: msq_consumer KEY_FILE
 *
 * The smallest consumer of the command queue: takes every waiting record out
 * without waiting and prints its type and text, control bytes escaped. An
 * example of linking the module from C; a real consumer would act on the
 * commands and poll or block as it sees fit.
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

int main(int argc, char **argv)
{
    char text[MSQ_MESSAGE_SIZE];
    long type;
    int id;
    int rc;

    if (argc != 2) {
        fputs("usage: msq_consumer KEY_FILE\n", stderr);
        return 2;
    }
    id = Msq_Open(argv[1]);
    if (id < 0) {
        /* A single-threaded program: strerror's shared buffer is safe. */
        fprintf(stderr, "msq_consumer: %s: %s\n", argv[1], strerror(-id)); /* NOLINT(concurrency-mt-unsafe) */
        return 1;
    }
    while ((rc = Msq_ReceiveEvent(id, &type, text, (int)sizeof text)) == 0) {
        printf("type=%ld text=\"", type);
        print_text(text);
        puts("\"");
    }
    if (rc != -ENOMSG) {
        fprintf(stderr, "msq_consumer: receive: %s\n", strerror(-rc)); /* NOLINT(concurrency-mt-unsafe) */
        return 1;
    }
    return 0;
}
