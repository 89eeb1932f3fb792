// SPDX-License-Identifier: MIT
/*
 * What gsm_MSQ_setup's parts share, one concern to a file: its arguments
 * (setup_args.cpp); the walk to the key file's directory and the rule of
 * who may change a directory, which making and --check share
 * (setup_walk.cpp); who may write and who may pass a directory, from its
 * mode, its ACL and the writers' groups (setup_access.cpp); making
 * directories through descriptors (setup_make.cpp); the work directory that
 * keeps runs one at a time (setup_work.cpp); setting or replacing the queue
 * (setup_queue.cpp); and the lines it prints (setup_report.cpp). The steps
 * print nothing: 0 (or a count, a flag) on success, a negated errno on
 * failure; gsm_MSQ_setup.cpp, above them all, decides what a user is told.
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
// The write bit (0200, 0020 or 0002) of the first class that may write
// but not read, or 0. gsm_MSQ asks for both, so such writers are shut out.
mode_t WriterWithoutRead(mode_t Mode);

// ---- the walk and its rule (setup_walk.cpp) -------------------------------

// Who besides root and the caller may change a directory's entries, and so
// put another key file in the key file's place.
enum class Changer {
    Nobody,
    Others,     // writable by others, not sticky
    Group,      // writable by its group, not sticky
    Owner,      // owned by another user, who may chmod it whatever its mode
    EntryOwner, // sticky, but the entry on the way is another user's
    LinkOwner,  // sticky and open to all, and the link on the way is not the directory owner's
    AclUser,    // its ACL lets another user write, not sticky
    AclGroup,   // its ACL lets a group write, not sticky
};
// A directory on the way to the key file, as the kernel reaches it; with
// Entry, what is about one of its entries on the way (the next directory,
// a link, the key file) rather than the directory itself.
struct DirSeen {
    const char *Path; // resolved: no link, no "." or ".."
    const char *Via;  // the last link followed to get here, or ""
    struct stat St;
    int Fd;           // O_PATH, valid during the visit
    const char *Entry = nullptr;
    struct stat EntrySt {};
};
// The one rule setup refuses by and --check reports by.
Changer WhoMayChange(const DirSeen &D, uid_t Caller);
// ---- who may write and pass (setup_access.cpp) -----------------------------

// A directory's access ACL as the kernel stores it; Present false: none.
struct Acl {
    bool Present = false;
    int N = 0;
    struct Entry {
        unsigned Tag, Perm, Id;
    } E[32];
};
// 0 (Present false where there is none), or a negated errno.
int ReadAcl(int Fd, Acl *A);
// AclUser or AclGroup, *Id whom an entry of A lets write (the mask
// applied), or Nobody. Root and Caller may.
Changer AclWriter(const Acl &A, uid_t Caller, unsigned *Id);
// Whether the owning group may write: its mode's bits, or the ACL's group
// entry under the mask.
bool GroupMayWrite(const struct stat &St, const Acl &A);

// Why a writer of the queue may not pass through a directory: Bit, the
// search bit of its class (owner, group, others) that the mode lacks; or
// Tag, the ACL entry (tag, id, perm) that keeps it out. Both 0: all pass.
struct Denial {
    mode_t Bit = 0;
    unsigned Tag = 0, Id = 0, Perm = 0;
    uid_t Uid = 0; // the writer kept out ((uid_t)-2: a member or other unknown by name)
};
// Judges the queue's owner (when it may write), every member of its group
// the user database knows and one it does not, and others (when they may
// write), with their groups, as the kernel would.
Denial WhoMayNotPass(const DirSeen &D, const QueuePerm &Q);
// Adds search to the ACL entry Tag (and Id, for a named one) of directory
// Fd, and to the mask, which limits it.
int AddAclSearch(int Fd, unsigned Tag, unsigned Id);

// Called for each directory from "/" down to the key file's, and for each
// entry on the way in a sticky one: 0 goes on, anything else ends the walk
// and is its result.
using DirVisit = int (*)(const DirSeen &D, void *Ctx);

// Where the walk ended: the key file's directory (or, when Missing, its
// parent, with DirName the missing last directory), held open.
struct KeyDirAt {
    int Fd = -1;
    bool Missing = false;
    char Path[PATH_MAX] = "";    // of the directory Fd holds
    char Via[PATH_MAX] = "";     // the last link followed, or ""
    char DirName[NAME_MAX + 1] = "";
    const char *Name = nullptr;  // the key file's name in it
};
// Walks what the kernel walks to reach KeyFile's directory: every directory
// on the resolved path and through each symbolic link, each opened from the
// one before with O_NOFOLLOW, never by path again. On failure At->Path
// names the directory where it failed. The caller closes At->Fd.
int WalkToKeyDir(const char *KeyFile, DirVisit Fn, void *Ctx, KeyDirAt *At);

// ---- making (setup_make.cpp) ------------------------------------------------

// Makes the missing last directory At->DirName in At->Fd, mode 0755, and
// moves At into it; *Made false when another made it meanwhile. Visit sees
// it as the walk would.
int MakeKeyDir(KeyDirAt *At, DirVisit Visit, void *Ctx, bool *Made);
// Gives directory D the search bit Bit (D is the caller's).
int AddSearch(const DirSeen &D, mode_t Bit);

// ---- the work directory (setup_work.cpp) ------------------------------------

// ".NAME.setup" beside the key file NAME: mode 0700, the caller's, held
// under an exclusive lock while a run works.
struct WorkDir {
    int Fd = -1;
    char Name[NAME_MAX + 1] = "";
};
// Opens (making it when missing) and locks the work directory in KeyDir,
// waiting for a run already at work; -EEXIST when that name is taken by
// anything but a directory of the caller's that only it may look into.
int OpenWork(int KeyDir, const char *KeyName, WorkDir *W);
// Unlocks it, removed first unless it holds what the next run must finish.
void CloseWork(int KeyDir, WorkDir *W);

// ---- the queue (setup_queue.cpp) --------------------------------------------

// Why SetQueue failed where errno alone would not say it.
enum class Trouble {
    None,
    NotRegular,       // the key file became something else meanwhile
    KeysTaken,        // every new key file's key was already some queue's
    KeepsVanishing,   // the queue was removed each time it was found
    NotStoppable,     // the caller may not stop the old queue's writers
    NoWorkDir,        // a swap, but the caller may not write the key file's directory
    ResumeHasNoQueue, // a stopped run's records, but the live queue is not the caller's
};

// What SetQueue found and did: Old is meaningful only when Made is false.
struct QueueChange {
    key_t Key = -1;
    bool KeyMade = false;    // the key file was made
    bool Made = false;
    bool Replaced = false;   // made anew: the old one's creator was another user
    unsigned long Moved = 0; // records moved into the new one
    uid_t Creator = 0;       // of the queue replaced
    uid_t Owner = 0;
    // A stopped run's work finished: records from the queue it was emptying.
    bool Resumed = false;
    key_t ResumedKey = -1;
    unsigned long Recovered = 0;
    bool Left = false;       // records still wait in the stopped old queue
    // What a stopped run lost: 1 a record it took but never sent (only
    // where the kernel cannot copy one out), 2 those its new queue held
    // when root removed that queue.
    int Lost = 0;
    int Spare = -1;          // the queue where records wait, on failure
    Trouble Why = Trouble::None;
    // IPC_SET refused because the queue's room (msg_qbytes) is above the
    // system's msgmnb, which only root may exceed: both, else 0.
    unsigned long Room = 0, Limit = 0;
    QueuePerm Old{}, New{};
};
// Makes the queue with Want when missing; sets an existing one that root
// or Want.Uid made to Want in place (same identifier, records kept); and
// replaces one that another user made, records moved in order, since its
// creator could undo any lock. At is the key file's directory, Work the
// locked work directory (-1: none, the caller may not write there); first
// it finishes what a stopped run left there.
int SetQueue(const KeyDirAt &At, int Work, const QueuePerm &Want, QueueChange *C);

// The key of the key file whose state is KeyFile, and its queue's state:
// -ENOENT when the queue is missing.
int QueueState(const struct stat &KeyFile, key_t *Key, struct msqid_ds *Ds);

// ---- reporting (setup_report.cpp) ------------------------------------------

// On stdout: What, the path shown escaped, then Tail (which ends the line).
void Line(const char *What, const char *Path, const char *Tail);
// "directory PATH", and " (reached through the link VIA)" when it was.
void PutDir(FILE *F, const DirSeen &D);
// What lets Who change D: "writable by others (mode 0777) without ...".
void PutChanger(FILE *F, const DirSeen &D, Changer Who);
// "queue KEY: made, ...", "made anew, ..." or only what changed, old -> new.
void ShowQueue(const QueueChange &C);
// --check's findings about a directory on the way.
void ShowChangerFound(const DirSeen &D, Changer Who);
void ShowNoSearchFound(const DirSeen &D, const Denial &Why);
// Setup gave D the search bit Bit.
void ShowSearchAdded(const DirSeen &D, mode_t Bit);
// Setup gave the ACL entry Why names search.
void ShowAclSearchAdded(const DirSeen &D, const Denial &Why);
// Why setup makes and changes nothing below D: Who may change it, or
// (Who Nobody) the queue's writers cannot pass and D is not the caller's.
void SayRefused(const char *Prog, const DirSeen &D, Changer Who, const Denial &Why = {});

#endif
