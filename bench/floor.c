/* SPDX-License-Identifier: MIT */
/*
 * usage: msq_floor COMMAND
 *
 * The least a program can do to post one command the way gsm_MSQ does, in
 * plain C with the system calls written out: scripts/measure.sh counts its
 * instructions and its stripped size as the floor that gsm_MSQ is held to.
 * Keep it step for step with gsm_MSQ (same calls, same flags, same record),
 * or the comparison stops meaning anything.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#define KEY_FILE "/var/kiv/GSM_CMD.MSQ"
#define TEXT_SIZE 512

struct record {
    long type;
    char text[TEXT_SIZE];
};

int main(int argc, char **argv)
{
    struct stat st;
    struct record rec;
    key_t key;
    int id, fd;

    if (argc != 2)
        return 0;
    if (stat(KEY_FILE, &st) != 0) {
        fd = open(KEY_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;
        close(fd);
    }
    key = ftok(KEY_FILE, 109);
    if (key == -1)
        return 0;
    id = msgget(key, IPC_CREAT | 0666);
    if (id < 0)
        return 0;
    rec.type = 1;
    strncpy(rec.text, argv[1], TEXT_SIZE - 1);
    rec.text[TEXT_SIZE - 1] = '\0';
    msgsnd(id, &rec, TEXT_SIZE, IPC_NOWAIT);
    return 0;
}
