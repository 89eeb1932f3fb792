/* SPDX-License-Identifier: MIT */
/*
 * usage: consumer KEY_FILE
 *
 * What a consumer built against libcmdmsq-dev does: opens the queue through
 * KEY_FILE, finds the same queue as a reader does, posts one record and
 * takes it back whole.
 */
#include <stdio.h>
#include <string.h>

#include <CmdMSQ.h>

int main(int argc, char **argv)
{
    char text[MSQ_MESSAGE_SIZE];
    long type = 0;
    int id;

    if (argc != 2)
        return 2;
    id = Msq_Open(argv[1]);
    if (id < 0 || Msq_OpenExisting(argv[1]) != id || Msq_SendEvent(id, 1, "AT+CSQ") != 0)
        return 1;
    if (Msq_ReceiveEvent(id, &type, text, (int)sizeof text) < 0 || type != 1 ||
        strcmp(text, "AT+CSQ") != 0)
        return 1;
    printf("consumer: type=%ld text=\"%s\", CmdMSQ %d.%d\n", type, text, CMDMSQ_VERSION_MAJOR,
           CMDMSQ_VERSION_MINOR);
    return 0;
}
