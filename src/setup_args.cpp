// SPDX-License-Identifier: MIT
// The values of gsm_MSQ_setup's options (see gsm_MSQ_setup.h).
#include "gsm_MSQ_setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <grp.h>
#include <pwd.h>

namespace {

// 0 and the number, or -EINVAL when S is not all decimal digits or is
// larger than the largest valid id ((uid_t)-1 means "unchanged" to the
// kernel).
int ParseId(const char *S, unsigned long *Out)
{
    if (*S == '\0')
        return -EINVAL;
    for (const char *P = S; *P; ++P)
        if (*P < '0' || *P > '9')
            return -EINVAL;
    errno = 0;
    unsigned long V = strtoul(S, nullptr, 10);
    if (errno != 0 || V > 0xfffffffeUL)
        return -EINVAL;
    *Out = V;
    return 0;
}

// A number, else a name that Find looks up; a string of digits is always
// a number, never a name.
template <typename Id, typename Finder>
int ParseIdOrName(const char *S, Id *Out, Finder Find)
{
    unsigned long V = 0;
    int Rc = ParseId(S, &V);
    if (Rc == 0) {
        *Out = static_cast<Id>(V);
        return 0;
    }
    if (*S == '\0' || strspn(S, "0123456789") == strlen(S))
        return Rc;
    return Find(S, Out) ? 0 : -EINVAL;
}

} // namespace

int ParseMode(const char *S, mode_t *Mode)
{
    if (*S == '\0')
        return -EINVAL;
    // Leading zeros are octal's own: 00660 is 0660. What follows them is
    // at most three digits, so no value overflows.
    const char *Digits = S + strspn(S, "0");
    if (strlen(Digits) > 3)
        return -EINVAL;
    unsigned long V = 0;
    for (const char *P = S; *P; ++P) {
        if (*P < '0' || *P > '7')
            return -EINVAL;
        V = V * 8 + static_cast<unsigned long>(*P - '0');
    }
    *Mode = static_cast<mode_t>(V);
    return 0;
}

int ParseUser(const char *S, uid_t *Uid)
{
    return ParseIdOrName(S, Uid, [](const char *Name, uid_t *Out) {
        const struct passwd *Pw = getpwnam(Name); // NOLINT(concurrency-mt-unsafe): one thread
        if (Pw != nullptr)
            *Out = Pw->pw_uid;
        return Pw != nullptr;
    });
}

int ParseGroup(const char *S, gid_t *Gid)
{
    return ParseIdOrName(S, Gid, [](const char *Name, gid_t *Out) {
        const struct group *Gr = getgrnam(Name); // NOLINT(concurrency-mt-unsafe): one thread
        if (Gr != nullptr)
            *Out = Gr->gr_gid;
        return Gr != nullptr;
    });
}

mode_t WriterWithoutRead(mode_t Mode)
{
    constexpr mode_t Write[] = {S_IWUSR, S_IWGRP, S_IWOTH};
    constexpr mode_t Read[] = {S_IRUSR, S_IRGRP, S_IROTH};
    for (size_t I = 0; I < std::size(Write); ++I)
        if ((Mode & Write[I]) != 0 && (Mode & Read[I]) == 0)
            return Write[I];
    return 0;
}
