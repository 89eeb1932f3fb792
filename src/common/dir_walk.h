// SPDX-License-Identifier: MIT
/*
 * The walk root takes to a directory a user may touch, and the one rule
 * each directory on the way must meet before root makes or writes anything
 * below it: gsm_MSQ_setup's key file and gsm_MSQ_peek's --output go by the
 * same rule, so what one refuses the other refuses too.
 */
#ifndef DIR_WALK_H
#define DIR_WALK_H

#include <climits>
#include <cstdio>

#include <sys/stat.h>
#include <sys/types.h>

// What is wrong with a directory on the way.
enum class DirFault {
    None,
    Others,    // others may write it: they may put another file in place
    Group,     // its group bits say write: its group, or an ACL entry (the
               // group bits show an ACL's mask, its widest entry)
    Owner,     // owned by another user, who may make it writable
    NoSearch,  // not every user may pass: senders of any user need to
    AclSearch, // an ACL entry keeps a user or group from passing
    AclUnread, // its ACL could not be read whole
    AclNeedsProc, // only through /proc could its ACL be read, and none is
                  // mounted
};
// A directory on the way, as the kernel reaches it.
struct DirSeen {
    const char *Path; // resolved: no link, no "." or ".."
    const char *Via;  // the last link followed to get here, or ""
    struct stat St;
    int Fd;           // O_PATH, valid during the visit
};
// Every directory on the way root's or the caller's (an owner the user
// namespace does not map is another user), writable by nobody else, and
// open to every user's search.
DirFault JudgeDir(const DirSeen &D, uid_t Caller);

// Called for each directory from "/" down to the file's: 0 goes on,
// anything else ends the walk and is its result.
using DirVisit = int (*)(const DirSeen &D, void *Ctx);

// Where the walk ended: the file's directory (or, when Missing, its
// parent, with DirName the missing last directory), held open.
struct DirAt {
    int Fd = -1; // O_PATH
    bool Missing = false;
    char Path[PATH_MAX] = "";    // of the directory Fd holds
    char Via[PATH_MAX] = "";     // the last link followed, or ""
    char DirName[NAME_MAX + 1] = "";
    const char *Name = nullptr;  // the file's name in it
};
// Walks what the kernel walks to reach File's directory: every directory
// on the resolved path and through each symbolic link, each opened from the
// one before with O_NOFOLLOW, never by path again. -EISDIR when File's
// last name is empty. On failure At->Path names the directory where it
// failed. The caller closes At->Fd.
int WalkToDir(const char *File, DirVisit Fn, void *Ctx, DirAt *At);

// "directory PATH", and " (reached through the link VIA)" when it was.
void PutDir(FILE *F, const DirSeen &D);
// What is wrong with D: "writable by others (mode 0777)", ...
void PutDirFault(FILE *F, const DirSeen &D, DirFault Why);

#endif
