// SPDX-License-Identifier: MIT
/*
 * How the tools write bytes that anyone may have put into the queue or a path:
 * nothing a sender chose reaches the reader's terminal or JSON parser as it
 * is. Each writes to the caller's stream; the caller checks the stream.
 */
#ifndef TEXT_ESCAPE_H
#define TEXT_ESCAPE_H

#include <cstddef>
#include <cstdio>

// For a terminal: printable ASCII as it is, the backslash doubled, every
// other byte as \xNN, so that a record cannot move the cursor, set the title
// or otherwise play tricks.
void PutTerminalText(FILE *F, const char *S, size_t N);

// The same between double quotes, with a quote inside as \", so that the
// quoted text ends where its closing quote is.
void PutQuotedText(FILE *F, const char *S, size_t N);

// A quoted JSON string of pure ASCII: everything outside printable ASCII is
// a \u escape. Each maximal ill-formed part of the UTF-8 becomes one U+FFFD,
// as common decoders do it.
void PutJsonString(FILE *F, const char *S, size_t N);

// The exact bytes as a quoted string of lowercase hex digits.
void PutJsonHex(FILE *F, const char *S, size_t N);

#endif
