// SPDX-License-Identifier: MIT
/*
 * CmdMSQ: the GSM command queue, a System V message queue found through a
 * key file, shared by the gsm_MSQ sender and whatever consumer reads it.
 *
 * Usable from C and C++. Nothing here needs the C++ runtime, so a plain C
 * program links the library with a C compiler.
 *
 * Results: Msq_Open, Msq_OpenExisting, Msq_ReceiveEvent and Msq_WaitEvent
 * return a queue identifier or 0 on success and a negated errno on failure;
 * Msq_SendEvent returns 0 or -1 and leaves errno as msgsnd set it, like the
 * system call it wraps. The whole contract: man 3 CmdMSQ.
 */
#ifndef CMDMSQ_H
#define CMDMSQ_H

#ifdef __cplusplus
extern "C" {
#endif

/* This header's release, for callers to test at compile time:
 *   #if CMDMSQ_VERSION_MAJOR > 1 || (CMDMSQ_VERSION_MAJOR == 1 && CMDMSQ_VERSION_MINOR >= 1)
 * The build refuses to configure when these differ from the project's. */
#define CMDMSQ_VERSION_MAJOR 1
#define CMDMSQ_VERSION_MINOR 4
#define CMDMSQ_VERSION_PATCH 0

/* ftok() project identifier of the queue key: the letter 'm'. */
#define MSQ_PROJECT_ID 109

/* Size of every record's text field, and the size handed to the kernel.
 * A text keeps at most MSQ_MESSAGE_SIZE - 1 bytes and is zero-filled. */
#define MSQ_MESSAGE_SIZE 512

/* One queue record, in the layout msgsnd/msgrcv take, host byte order.
 * The type word is a long: 8 bytes on LP64 targets such as aarch64. */
typedef struct MsqEventMessage {
    long Mtype;
    char Message[MSQ_MESSAGE_SIZE];
} MsqEventMessage;

/* The sender's open. Finds the queue behind key file Name, creating the
 * (empty, mode 0600) key file and the queue (mode 0666) when missing.
 * Nothing is cached: every call repeats stat, ftok and msgget. */
int Msq_Open(const char *Name);

/* Since 1.3 (CMDMSQ_VERSION_MINOR >= 3). A consumer's open: the queue
 * behind key file Name if both exist, never making either (-ENOENT when
 * one is missing). Read access is asked for, so a queue this process may
 * not read, a stopped one (mode 0) among them, is refused here with
 * -EACCES rather than at every receive. Nothing is cached. */
int Msq_OpenExisting(const char *Name);

/* Posts one record of type EvType holding Message cut to 511 bytes, without
 * waiting. A negative MsqId (an error from an open) sends nothing and
 * leaves errno alone, so an open's result may be passed straight in. */
int Msq_SendEvent(int MsqId, long EvType, const char *Message);

/* Takes the first record of any type without waiting. On success stores
 * its type in *EvType (when EvType is not NULL) and its text, cut to
 * LenMessage - 1 bytes and zero-filled, in Message. On failure neither is
 * touched: -ENOMSG for an empty queue, -E2BIG for a foreign record longer
 * than MSQ_MESSAGE_SIZE (it stays at the head of the queue), -EINVAL for a
 * NULL Message or a LenMessage below 1 (the queue is not touched). */
int Msq_ReceiveEvent(int MsqId, long *EvType, char *Message, int LenMessage);

/* Since 1.1 (CMDMSQ_VERSION_MINOR >= 1). As Msq_ReceiveEvent, but waits
 * until a record comes. A signal caught while waiting returns -EINTR with
 * nothing taken. A queue stopped while waiting returns -EACCES, one removed
 * while waiting -EIDRM, one removed before the call -EINVAL: gsm_MSQ_setup
 * stops and removes a queue it makes anew, which has another identifier,
 * so open it again with Msq_OpenExisting once it is there. */
int Msq_WaitEvent(int MsqId, long *EvType, char *Message, int LenMessage);

/* Process-wide advisory lock counter. Msq_Lock raises it, Msq_UnLock lowers
 * it but never below 0, Msq_IsLocked returns a snapshot (0: not locked).
 * The queue operations never consult it; what "locked" means is up to the
 * program. Safe from any thread; not shared between processes. */
void Msq_Lock(void);
void Msq_UnLock(void);
unsigned int Msq_IsLocked(void);

#ifdef __cplusplus
}
#endif

#endif
