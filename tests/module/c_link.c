/* SPDX-License-Identifier: MIT */
/* A plain C program using the module, built and linked by the C compiler
 * alone: proves the header is C and the library needs no C++ runtime. It
 * also sees the lock counter as a fresh process does. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CmdMSQ.h"

#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                            \
        }                                                        \
    } while (0)

int main(void)
{
    MsqEventMessage rec;
    char text[MSQ_MESSAGE_SIZE];
    long type = 0;
    int id;
    char dir[] = "/var/c_link.XXXXXX";
    char key[sizeof dir + sizeof "/c_link.MSQ"] = "";

    CHECK(sizeof rec == sizeof(long) + 512);
    CHECK(Msq_IsLocked() == 0);
    Msq_Lock();
    Msq_Lock();
    Msq_UnLock();
    CHECK(Msq_IsLocked() == 1);
    Msq_UnLock();
    Msq_UnLock();
    CHECK(Msq_IsLocked() == 0);

    /* A fresh name in the private /var: its other entries are the host's. */
    CHECK(mkdtemp(dir) != NULL);
    strcat(key, dir);
    strcat(key, "/c_link.MSQ");
    CHECK(Msq_OpenExisting(key) == -ENOENT);
    id = Msq_Open(key);
    CHECK(id >= 0);
    CHECK(Msq_OpenExisting(key) == id);
    CHECK(Msq_SendEvent(id, 1, "from C") == 0);
    CHECK(Msq_ReceiveEvent(id, &type, text, (int)sizeof text) == 0);
    CHECK(type == 1 && strcmp(text, "from C") == 0);
    CHECK(Msq_ReceiveEvent(id, &type, text, (int)sizeof text) == -ENOMSG);
    puts("c_link: ok");
    return 0;
}
