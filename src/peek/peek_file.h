// SPDX-License-Identifier: MIT
/*
 * A file replaced whole: written under a temporary name in its directory,
 * then renamed over it, so that a reader (node_exporter's textfile
 * collector, say) sees the old file or the new one, never a part. The
 * directory is opened once and every step goes through it; one that
 * another user could change under the tool is refused.
 */
#ifndef PEEK_FILE_H
#define PEEK_FILE_H

#include <cstdio>

struct Replacement {
    int Dir;      // the directory, or -1
    FILE *F;      // the temporary file, open for writing, or nullptr
    char *Temp;   // its name in Dir, or nullptr
    char *Name;   // the file's own name in Dir
    bool Unsafe;  // refused: another user could change the directory

    static constexpr Replacement None() { return {-1, nullptr, nullptr, nullptr, false}; }
};

// Makes the temporary file, mode 0644, for Path: 0, or -errno (-EPERM
// with Unsafe set for a directory another user could change). On failure
// nothing is left behind.
int BeginReplacement(const char *Path, Replacement *R);

// Everything written reached the temporary file, which then takes the
// file's name: 0, or -errno, the temporary file then removed.
int CommitReplacement(Replacement *R);

// Removes the temporary file and frees what R holds; after a commit,
// frees alone.
void EndReplacement(Replacement *R);

#endif
