// SPDX-License-Identifier: MIT
/*
 * The steps of gsm_MSQ_setup, one system-level operation each: 0 (or a
 * count, a flag) on success, a negated errno on failure. They print nothing;
 * main (gsm_MSQ_setup.cpp) says what was made, changed or found.
 */
#ifndef GSM_MSQ_SETUP_H
#define GSM_MSQ_SETUP_H

#include <cstddef>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/types.h>

// What the queue's permissions are, or should be.
struct QueuePerm {
    mode_t Mode; // the nine permission bits
    uid_t Uid;
    gid_t Gid;
};

inline bool SamePerm(const QueuePerm &A, const QueuePerm &B)
{
    return A.Mode == B.Mode && A.Uid == B.Uid && A.Gid == B.Gid;
}

// What SetQueue found and did: Old is meaningful only when Made is false.
struct QueueChange {
    key_t Key;
    bool Made;
    QueuePerm Old, New;
};

// ---- arguments ---------------------------------------------------------

// An octal mode of at most 0777; -EINVAL otherwise.
int ParseMode(const char *S, mode_t *Mode);
// A number, or a name from the user or group database; -EINVAL when
// neither. A string of digits is always a number.
int ParseUser(const char *S, uid_t *Uid);
int ParseGroup(const char *S, gid_t *Gid);
// The write bit (0200, 0020 or 0002) of the first class that may write
// but not read, or 0. gsm_MSQ asks for both, so such writers are shut out.
mode_t WriterWithoutRead(mode_t Mode);

// ---- making --------------------------------------------------------------

// The directory part of KeyFile ("." when it has none), into Dir.
int KeyDirOf(const char *KeyFile, char *Dir, size_t Size);
// Makes Dir, that one level, mode 0755, when missing.
int MakeDir(const char *Dir, bool *Made);
// Makes the key file, empty and mode 0600, when missing.
int MakeKeyFile(const char *KeyFile, bool *Made);
// Makes the queue with Want when missing, or sets an existing one to Want
// in place (same identifier, records kept). C->Key is set once known.
int SetQueue(const char *KeyFile, const QueuePerm &Want, QueueChange *C);

// ---- checking ------------------------------------------------------------

// The key file's directory as an absolute path, into Dir.
int AbsoluteKeyDir(const char *KeyFile, char *Dir, size_t Size);
// Cuts Path to its parent directory; false once Path is "/".
bool UpOneDir(char *Path);
// Which write bit lets a user other than root change the entries of a
// directory: S_IWOTH, S_IWGRP, S_IWUSR (a non-root owner) or 0. The sticky
// bit keeps each entry to its owner, so a sticky directory gives 0.
mode_t OpenDirBit(const struct stat &St);
// The queue behind KeyFile and its state: -ENOENT when the key file or the
// queue is missing; *Key is set once the key is known (else -1).
int QueueState(const char *KeyFile, key_t *Key, struct msqid_ds *Ds);

#endif
