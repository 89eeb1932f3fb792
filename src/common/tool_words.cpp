// SPDX-License-Identifier: MIT
#include "tool_words.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "text_escape.h"

namespace {

const char *LongName(const struct option *Long, int Val)
{
    for (; Long->name != nullptr; ++Long)
        if (Long->val == Val)
            return Long->name;
    return "?";
}

void PutQuotedArg(FILE *F, const char *Arg)
{
    putc('\'', F);
    PutPath(F, Arg);
    putc('\'', F);
}

// getopt_long leaves optopt 0 for a long option it does not know, the
// option's value for a known long one given an argument it does not take,
// and the character for a short one. A known value with a '?' can only be
// the long form: every known short option is accepted.
void PutGetoptProblem(FILE *F, const UsageError &E, const struct option *Long)
{
    bool LongForm = E.Arg != nullptr && strncmp(E.Arg, "--", 2) == 0;
    if (E.Answer == ':' && LongForm) {
        fprintf(F, "option '--%s' requires an argument", LongName(Long, E.Opt));
    } else if (E.Answer == ':') {
        fprintf(F, "option requires an argument -- '%c'", E.Opt);
    } else if (E.Opt == 0) {
        fputs("unrecognized option ", F);
        PutQuotedArg(F, E.Arg != nullptr ? E.Arg : "?");
    } else if (LongForm && strcmp(LongName(Long, E.Opt), "?") != 0) {
        fprintf(F, "option '--%s' doesn't allow an argument", LongName(Long, E.Opt));
    } else {
        fputs("invalid option -- ", F);
        char C[2] = {static_cast<char>(E.Opt), '\0'};
        PutQuotedArg(F, C);
    }
}

} // namespace

void PutUsageError(FILE *F, const char *Prog, const UsageError &E, const struct option *Long)
{
    fprintf(F, "%s: ", Prog);
    if (E.Answer != 0) {
        PutGetoptProblem(F, E, Long);
    } else {
        fputs(E.What, F);
        if (E.Arg != nullptr) {
            putc(' ', F);
            PutQuotedArg(F, E.Arg);
        }
        if (E.Tail != nullptr)
            fputs(E.Tail, F);
    }
    fprintf(F, "\nTry '%s --help'.\n", Prog);
}

void PutPath(FILE *F, const char *Path)
{
    PutTerminalText(F, Path, strlen(Path));
}

const char *Reason(int Err)
{
    return strerror(Err); // NOLINT(concurrency-mt-unsafe): one thread
}

int Flush(FILE *F)
{
    errno = 0;
    if (fflush(F) != 0 || ferror(F))
        return errno != 0 ? -errno : -EIO;
    return 0;
}

int FinishOutput(const char *Prog, int Status)
{
    int Rc = Flush(stdout);
    if (Rc == 0)
        return Status;
    fprintf(stderr, "%s: standard output: %s\n", Prog, Reason(-Rc));
    return 1;
}

int PrintText(const char *Prog, const char *A, const char *B)
{
    fputs(A, stdout);
    fputs(B, stdout);
    return FinishOutput(Prog, 0);
}

// The tools' printf: variadic as printf is, for the same calls.
void Say(FILE *F, const char *Fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list Ap;
    va_start(Ap, Fmt);
    VSay(F, Fmt, Ap);
    va_end(Ap);
}

void VSay(FILE *F, const char *Fmt, va_list Ap)
{
    for (const char *P = Fmt; *P != '\0'; ++P) {
        if (*P != '%') {
            putc(*P, F);
            continue;
        }
        // One conversion: its spec copied whole, then printed with the
        // argument of the type it names.
        size_t Len = 1 + strspn(P + 1, "-+ #0123456789l");
        char Spec[16];
        if (P[Len] == '\0' || Len + 2 > sizeof Spec)
            break;
        memcpy(Spec, P, Len + 1);
        Spec[Len + 1] = '\0';
        const bool Long = P[Len - 1] == 'l';
        const char Conv = P[Len];
        P += Len;
        if (Conv == 'P') {
            PutPath(F, va_arg(Ap, const char *));
        } else if (Conv == 's') {
            const char *V = va_arg(Ap, const char *);
            fprintf(F, Spec, V);
        } else if ((Conv == 'd' || Conv == 'c') && !Long) {
            int V = va_arg(Ap, int);
            fprintf(F, Spec, V);
        } else if (Conv == 'd') {
            long V = va_arg(Ap, long);
            fprintf(F, Spec, V);
        } else if ((Conv == 'u' || Conv == 'x' || Conv == 'o') && !Long) {
            unsigned V = va_arg(Ap, unsigned);
            fprintf(F, Spec, V);
        } else if (Conv == 'u' || Conv == 'x' || Conv == 'o') {
            unsigned long V = va_arg(Ap, unsigned long);
            fprintf(F, Spec, V);
        } else {
            putc(Conv, F);
        }
    }
}
