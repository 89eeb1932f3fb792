// SPDX-License-Identifier: MIT
/*
 * What gsm_MSQ_setup's parts share, one concern to a file: its arguments
 * (setup_args.cpp); making the key file's directory through descriptors
 * (setup_make.cpp); setting or replacing the queue (setup_queue.cpp); and
 * the lines it prints (setup_report.cpp). The steps return 0 or -errno to
 * gsm_MSQ_setup.cpp, above them all (tool_words.h). The walk to the key
 * file's directory and the rule every directory on the way must meet are
 * the tools' shared ones (dir_walk.h).
 */
#ifndef SETUP_H
#define SETUP_H

#include <climits>
#include <cstddef>
#include <cstdio>

#include <getopt.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "dir_walk.h"
#include "gsm_cmd.h"
#include "tool_words.h"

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

// ---- arguments (setup_args.cpp) ------------------------------------------

// What was asked on the command line.
struct Options {
    QueuePerm Want = {0660, geteuid(), getegid()};
    bool Asked = false;      // -g or -m given
    bool OwnerAsked = false; // -u given
    bool Check = false;
    bool Help = false;
    bool Version = false;
    const char *KeyFile = GSM_CMD_KEY_FILE;
};
// The only copy of the usage, and the rest of --help.
extern const char Usage[];
extern const char Help[];
extern const struct option LongOptions[];
// 0, or -EINVAL with *E saying what was wrong. Options may come in any
// order until "--"; a lone "-" is a path like any other.
int ParseArgs(int argc, char **argv, Options *O, UsageError *E);

// An octal mode of at most 0777, leading zeros allowed; -EINVAL otherwise.
int ParseMode(const char *S, mode_t *Mode);
// A number, or a name from the user or group database; -EINVAL when
// neither. A string of digits is always a number.
int ParseUser(const char *S, uid_t *Uid);
int ParseGroup(const char *S, gid_t *Gid);

// ---- making (setup_make.cpp) ------------------------------------------------

// Makes the missing last directory At->DirName in At->Fd, mode 0755, and
// moves At into it; *Made false when another made it meanwhile. Visit sees
// it as the walk would.
int MakeKeyDir(DirAt *At, DirVisit Visit, void *Ctx, bool *Made);

// ---- the queue (setup_queue.cpp) --------------------------------------------

// What SetQueue found and did.
struct QueueChange {
    key_t Key = -1;
    int Id = -1;
    bool KeyMade = false;    // the key file was made
    bool Made = false;       // the queue was made
    bool Replaced = false;   // an empty queue of another user's was removed first
    uid_t Creator = 0;       // of the queue replaced, or of the one refused
    unsigned long Waiting = 0; // records in the queue refused
    bool NotRegular = false; // the key file is not a regular file
    bool Filled = false;     // refused: another user's, and records wait
    bool Contested = false;  // refused: Creator kept making the key's queue
    // IPC_SET refused because the queue's room (msg_qbytes) is above the
    // system's msgmnb, which only root may exceed: both, else 0.
    unsigned long Room = 0, Limit = 0;
    QueuePerm Old{}, New{};
};
// Makes the key file when missing and the queue with Want when missing;
// sets an existing one that root, the caller or Want.Uid made to Want in
// place (same identifier, records kept); replaces an empty one that another
// user made, whose creator could undo any lock, at the same key; and
// refuses, changing nothing, one of another user's that holds records.
int SetQueue(const DirAt &At, const QueuePerm &Want, QueueChange *C);

// The key of the key file whose state is KeyFile, and its queue's state:
// -ENOENT when the queue is missing.
int QueueState(const struct stat &KeyFile, key_t *Key, struct msqid_ds *Ds);

// ---- reporting (setup_report.cpp) ------------------------------------------

// On stdout: What, the path shown escaped, then Tail (which ends the line).
void Line(const char *What, const char *Path, const char *Tail);
// "queue KEY: made, ...", "made anew, ..." or only what changed, old -> new.
void ShowQueue(const QueueChange &C);
// --check's finding about a directory on the way.
void ShowFaultFound(const DirSeen &D, DirFault Why);
// Why setup makes and changes nothing below D.
void SayRefused(const char *Prog, const DirSeen &D, DirFault Why);

#endif
