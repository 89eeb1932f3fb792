// SPDX-License-Identifier: MIT
/*
 * Where the GSM command queue is found and what a command record is: shared
 * by gsm_MSQ, gsm_MSQ_peek, gsm_MSQ_setup and their tests, so that the
 * sender, the looker, the one that locks it down and the checks can never
 * disagree. Not installed: a consumer names its own key file when it calls
 * Msq_OpenExisting.
 */
#ifndef GSM_CMD_H
#define GSM_CMD_H

/* The key file's directory; gsm_MSQ never creates it, gsm_MSQ_setup does. */
#define GSM_CMD_KEY_DIR "/var/kiv"
/* The key file whose identity (device, inode) gives the queue key. */
#define GSM_CMD_KEY_FILE GSM_CMD_KEY_DIR "/GSM_CMD.MSQ"
/* The event type gsm_MSQ posts every command as. */
#define GSM_CMD_EVENT 1L

#endif
