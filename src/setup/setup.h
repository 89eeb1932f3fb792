// SPDX-License-Identifier: MIT
/*
 * What gsm_MSQ_setup's parts share, one concern to a file: its arguments
 * and the rules they meet (setup_args.cpp); making the key file's
 * directory and the key file through descriptors (setup_make.cpp); setting
 * or replacing the queue (setup_queue.cpp); and every line it prints
 * (setup_report.cpp). The steps return 0 or -errno and facts to
 * gsm_MSQ_setup.cpp, whose main alone decides what is said. The walk to
 * the key file's directory and the rule every directory on the way must
 * meet are the tools' shared ones (dir_walk.h).
 */
#ifndef SETUP_H
#define SETUP_H

#include <getopt.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "dir_walk.h"
#include "gsm_cmd.h"
#include "tool_words.h"

constexpr char Name[] = "gsm_MSQ_setup";
// The room one record takes (the text field msgsnd is given).
constexpr unsigned long RecordBytes = 512;
// The most records -r takes: a room the kernel still holds as an int.
constexpr unsigned long MaxRecords = 0x7fffffffUL / RecordBytes;

// What the queue's permissions are, or should be.
struct QueuePerm {
    mode_t Mode; // the nine permission bits
    uid_t Uid;
    gid_t Gid;
};

// ---- arguments (setup_args.cpp) ------------------------------------------

// What was asked on the command line.
struct Options {
    QueuePerm Want = {0660, geteuid(), getegid()};
    unsigned long Records = 0; // -r: the room in records, 0 when not asked
    bool Asked = false;        // -g or -m given
    bool Check = false;
    bool Help = false;
    bool Version = false;
    const char *KeyFile = GSM_CMD_KEY_FILE;
};
extern const char Usage[];
extern const char Help[];
extern const struct option LongOptions[];
// 0, or -EINVAL with *E saying what was wrong.
int ParseArgs(int argc, char **argv, Options *O, UsageError *E);

// The one rule for a queue's mode: the owner and the group each may read
// and write, or neither; others nothing; not all three nothing. What a
// class's three bits break of it.
enum class ClassFault { None, WriteOnly, ReadOnly, Execute };
ClassFault JudgeClass(mode_t Bits);
// Whom setup trusts with a queue: root, the caller and the owner asked
// (Owner, the caller's own without -u). Setting and --check both ask it.
bool Trusted(uid_t Uid, uid_t Owner);

// ---- making (setup_make.cpp) ---------------------------------------------

// Makes the missing last directory At->DirName in At->Fd with its final
// mode, 0755, in one call, and moves At into it; *Made false when another
// made it meanwhile. Visit judges it as the walk would.
int MakeKeyDir(DirAt *At, DirVisit Visit, bool *Made);
// The key file At names, made (empty, mode 0600) when missing; one another
// made meanwhile is taken as found. -EINVAL, *NotRegular, when it is not a
// regular file.
int MakeKeyFile(const DirAt &At, struct stat *St, bool *Made, bool *NotRegular);

// ---- the queue (setup_queue.cpp) -----------------------------------------

// Why the queue was not set.
enum class SetFault {
    None,
    NotRegular,  // the key file is not a regular file
    Filled,      // another user's, and records wait
    LeftStopped, // another user's, records came, and putting it back failed
    Contested,   // someone kept making the key's queue
    OverLimit,   // its room is above msgmnb, which only root may exceed
};
constexpr uid_t NoUid = static_cast<uid_t>(-1);

// What SetQueue found and did.
struct QueueChange {
    key_t Key = -1;
    int Id = -1;
    bool KeyMade = false;  // the key file was made
    bool Made = false;     // the queue was made
    bool Replaced = false; // an empty queue of another user's removed first
    SetFault Fault = SetFault::None;
    uid_t Creator = NoUid;     // of the queue replaced or refused, if seen
    unsigned long Waiting = 0; // records in the queue refused
    unsigned long Limit = 0;   // msgmnb, for OverLimit
    QueuePerm Old{}, New{};
    unsigned long OldRoom = 0, NewRoom = 0; // msg_qbytes
};
// Makes the key file when missing and the queue with Want when missing;
// sets an existing one a trusted user made to Want in place (same
// identifier, records kept); replaces an empty one another user made, who
// could undo any lock, at the same key; refuses, changing nothing, one of
// another user's that holds records. Room: msg_qbytes asked, or 0 to keep
// a queue's room (one below a record gets the system's msgmnb).
int SetQueue(const DirAt &At, const QueuePerm &Want, unsigned long Room, QueueChange *C);

// The key of the key file whose state is KeyFile, and its queue's state:
// -ENOENT when the queue is missing.
int QueueState(const struct stat &KeyFile, key_t *Key, struct msqid_ds *Ds);

// ---- reporting (setup_report.cpp) ----------------------------------------

// Made: "directory PATH: made, mode 0755", "key file PATH: made, ...".
void ShowMade(const char *What, const char *Path, mode_t Mode);
// "queue KEY: made, ...", "made anew, ..." or only what changed, old -> new.
void ShowQueue(const QueueChange &C, bool RoomAsked);
// Exit 1 after "PROG: PATH: WHAT: REASON".
int SayFailed(const char *Path, const char *What, int Err);
// Exit 1 after why the queue of KeyFile could not be set.
int SaySetFailed(const char *KeyFile, const QueueChange &C, int Err);
// Exit 1 after why setup makes and changes nothing below D.
int SayRefused(const DirSeen &D, DirFault Why);
// Exit 1: the directory just made was swapped for something else.
int SaySwapped(const char *Path);
// A usage error: exit 2.
int SayUsage(const UsageError &E);

// --check's findings, on standard output.
void ShowDirFound(const DirSeen &D, DirFault Why);
void ShowKeyDirMissing(const char *KeyFile, const DirAt &At);
void ShowKeyFileUnseen(const char *KeyFile);
void ShowKeyFileKind(const char *KeyFile, mode_t Mode);
void ShowQueueUnseen(key_t Key);
void ShowQueueMissing(const char *KeyFile, key_t Key);
// What keeps senders out of the queue Key, whose state is Ds, or lets
// others in; Asked is -r's room in bytes, or 0. In the order --check
// looks and says them.
enum class Finding {
    OthersWrite,
    OthersRead,
    OthersOther, // execute alone
    Stopped,
    OwnerBits, // the owner's bits break the mode's rule
    GroupBits,
    Nobody, // neither the owner nor the group may read and write
    SmallRoom,
    BelowAsked,
    Creator,
    OwnedBy,
};
void ShowQueueFound(key_t Key, const struct msqid_ds &Ds, unsigned long Asked, Finding F);

#endif
