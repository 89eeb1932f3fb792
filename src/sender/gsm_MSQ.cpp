// SPDX-License-Identifier: MIT
/*
 * usage: gsm_MSQ COMMAND
 *
 * Posts COMMAND, verbatim, as one type-1 record into the GSM command queue
 * for the queue consumer, creating /var/kiv/GSM_CMD.MSQ and the queue when
 * missing. Any other argument count does nothing. Prints nothing, never
 * waits, and always exits 0: scripts fire commands and move on, and a
 * consumer that is gone or a queue that is full must not stall them.
 */
#include "CmdMSQ.h"
#include "gsm_cmd.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 0;
    // An open failure is a negative id, which the send turns into a no-op.
    (void)Msq_SendEvent(Msq_Open(GSM_CMD_KEY_FILE), GSM_CMD_EVENT, argv[1]);
    return 0;
}
