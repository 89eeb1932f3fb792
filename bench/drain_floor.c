/* SPDX-License-Identifier: MIT */
/*
 * usage: drain_floor post N | drain | consume [US]
 *
 * The plain C loops scripts/measure.sh holds gsm_MSQ_peek --drain against,
 * on the queue of /var/kiv/GSM_CMD.MSQ (project id 109):
 *   post N   sends N records of 512 bytes ("AT+0" ...), as gsm_MSQ would
 *   drain    takes every record waiting, writing a line for each: one
 *            msgrcv and one write a record, the least a drain into a file
 *            can do
 *   consume US  a live consumer: takes records as they come (a blocking
 *            msgrcv), US microseconds of work after each, until killed
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#define KEY_FILE "/var/kiv/GSM_CMD.MSQ"
#define TEXT_SIZE 512

struct record {
    long type;
    char text[TEXT_SIZE];
};

int main(int argc, char **argv)
{
    struct record rec;
    char line[TEXT_SIZE + 64];
    key_t key = ftok(KEY_FILE, 109);
    int id = key == -1 ? -1 : msgget(key, argc > 1 && strcmp(argv[1], "post") == 0 ? IPC_CREAT | 0666 : 0);
    if (id < 0 || argc < 2)
        return 1;
    if (strcmp(argv[1], "post") == 0 && argc == 3) {
        long n = atol(argv[2]);
        for (long i = 0; i < n; ++i) {
            memset(&rec, 0, sizeof rec);
            rec.type = 1;
            snprintf(rec.text, sizeof rec.text, "AT+%ld", i);
            if (msgsnd(id, &rec, TEXT_SIZE, IPC_NOWAIT) != 0)
                return 1;
        }
        return 0;
    }
    if (strcmp(argv[1], "drain") == 0) {
        for (long i = 0; msgrcv(id, &rec, TEXT_SIZE, 0, IPC_NOWAIT) >= 0; ++i) {
            int n = snprintf(line, sizeof line, "  %ld: type %ld: \"%.*s\"\n", i, rec.type, TEXT_SIZE, rec.text);
            if (write(1, line, (size_t)n) != n)
                return 1;
        }
        return 0;
    }
    if (strcmp(argv[1], "consume") == 0) {
        useconds_t pause = argc > 2 ? (useconds_t)atol(argv[2]) : 0;
        while (msgrcv(id, &rec, TEXT_SIZE, 0, 0) >= 0)
            if (pause > 0)
                (void)usleep(pause);
        return 0;
    }
    return 1;
}
