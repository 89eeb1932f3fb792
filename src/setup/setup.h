// SPDX-License-Identifier: MIT
// What gsm_MSQ_setup's parts share across their files: its arguments
// (setup_args.cpp), the key file and the queue (setup_queue.cpp), and every
// line it prints (setup_report.cpp), which gsm_MSQ_setup.cpp's main picks.
#ifndef SETUP_H
#define SETUP_H

#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir_walk.h"
#include "gsm_cmd.h"
#include "tool_words.h"

constexpr char Name[] = "gsm_MSQ_setup";
// The room one record takes (the text field msgsnd is given).
constexpr unsigned long RecordBytes = 512;

// What the queue's permissions are, or should be.
struct QueuePerm {
    mode_t Mode; // the nine permission bits
    uid_t Uid;
    gid_t Gid;
};

// What was asked on the command line.
struct Options {
    QueuePerm Want = {0660, geteuid(), getegid()};
    unsigned long Records = 0; // -r: the room in records, 0 when not asked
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

// What SetQueue found and did.
struct QueueChange {
    key_t Key = -1;
    int Id = -1;
    bool KeyMade = false;      // the key file was made
    bool Made = false;         // the queue was made
    bool Replaced = false;     // an empty queue of another user's removed first
    uid_t Creator = 0;         // of the queue replaced or refused; 0 when none was seen
    unsigned long Waiting = 0; // records in another user's queue, which is refused
    unsigned long Limit = 0;   // msgmnb, when the room set was above it
    QueuePerm Old{}, New{};
    unsigned long OldRoom = 0, NewRoom = 0; // msg_qbytes
};
// Makes the key file (mode 0600) in At and the queue with Want when
// missing, or sets, replaces or refuses (-ENOTEMPTY) the queue there by the
// rules setup_queue.cpp gives. Room: msg_qbytes asked, or 0 to keep a
// queue's room (one below a record gets the system's msgmnb). -EINVAL
// before a key: the key file is not a regular file; -EAGAIN: someone kept
// making the key's queue.
int SetQueue(const DirAt &At, const QueuePerm &Want, unsigned long Room, QueueChange *C);
// The key of the key file whose state is KeyFile, and its queue's state:
// -ENOENT when the queue is missing.
int QueueState(const struct stat &KeyFile, key_t *Key, struct msqid_ds *Ds);

// The lines that take nothing but their words' arguments, by name (their
// words and arguments are setup_report.cpp's table): an error on standard
// error after "PROG: ", the rest on standard output.
enum class Line {
    Made,
    Swapped,
    KeyDirMissing,
    KeyFileUnseen,
    KeyFileKind,
    QueueUnseen,
    QueueMissing,
    KeyFileMissing,
};
// Says line L; 1 (the exit status of a failure) when it is an error.
int Tell(Line L, ...);
// "queue KEY: made, ...", "made anew, ..." or only what changed, old -> new.
void ShowQueue(const QueueChange &C, bool RoomAsked);
// Exit 1 after "PROG: PATH: WHAT: REASON".
int SayFailed(const char *Path, const char *What, int Err);
// Exit 1 after why the queue of KeyFile could not be set.
int SaySetFailed(const char *KeyFile, const QueueChange &C, int Err);
// What is wrong with D: refused (exit 1, on standard error), or found.
int SayDir(const DirSeen &D, DirFault Why, bool Refused);
// A usage error: exit 2.
int SayUsage(const UsageError &E);

// Says each thing that keeps senders out of queue Key, whose state is Ds,
// or lets others in, by the rules setting goes by: its mode's, its room's
// (Asked: -r's room in bytes, or 0), and whom it trusts (Owner: -u's).
// How many there were.
int ShowQueueFindings(key_t Key, const struct msqid_ds &Ds, unsigned long Asked, uid_t Owner);

#endif
