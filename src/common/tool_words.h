// SPDX-License-Identifier: MIT
/*
 * How the tools for people word what they tell on standard error, alike in
 * each: a usage error names what was wrong, as getopt and util-linux word
 * it, then points to --help; a path a user gave is escaped as records are,
 * so that a byte in it cannot play tricks on the terminal.
 *
 * Only a tool's main tells a user anything, and through these: the parts
 * below it (a queue side, the steps) return facts and -errno and never
 * print, so each failure is worded once, where the whole run is known.
 */
#ifndef TOOL_WORDS_H
#define TOOL_WORDS_H

#include <cstdarg>
#include <cstdio>

#include <getopt.h>

struct UsageError {
    int Answer;      // getopt_long's: '?' or ':' (short options start with ':'), or 0
    int Opt;         // its optopt
    const char *Arg; // the argument at fault, or nullptr
    const char *What; // Answer 0: what was wrong, e.g. "too many arguments"
    const char *Tail; // Answer 0: said after the quoted Arg, or nullptr

    static constexpr UsageError FromGetopt(int Answer, int Opt, const char *Arg)
    {
        return {Answer, Opt, Arg, nullptr, nullptr};
    }
    // "What 'Arg'Tail", e.g. "invalid mode '0999': an octal number up to 0777".
    static constexpr UsageError Named(const char *What, const char *Arg = nullptr,
                                      const char *Tail = nullptr)
    {
        return {0, 0, Arg, What, Tail};
    }
};

// "PROG: what was wrong" and "Try 'PROG --help'." on F; Long is the
// options getopt_long was given, for their names.
void PutUsageError(FILE *F, const char *Prog, const UsageError &E, const struct option *Long);

// A path as the user should read it: printable ASCII as it is, the rest
// escaped.
void PutPath(FILE *F, const char *Path);

// printf on F for the tools' lines, with %P a path or argument (const
// char *) shown as PutPath shows it. Takes the conversions the lines use:
// %s %c %d %u %x %o %P and %%, with flags, a width and the length l; the
// compiler cannot check %P, so each call passes exactly those types.
void Say(FILE *F, const char *Fmt, ...);
// Say with the arguments a variadic caller was given, as vprintf.
void VSay(FILE *F, const char *Fmt, va_list Ap);

// The reason for an errno, as strerror words it. The tools have one thread,
// so its shared buffer cannot be overwritten under them.
const char *Reason(int Err);

// Everything written to F has reached it: 0, or -errno.
int Flush(FILE *F);

// Flushes standard output: Status when everything got out, else 1 after
// "PROG: standard output: REASON" on standard error, so that a write that
// fails is said, not swallowed.
int FinishOutput(const char *Prog, int Status);

// Help or version: A and B on standard output, then FinishOutput.
int PrintText(const char *Prog, const char *A, const char *B);

#endif
