/* SPDX-License-Identifier: MIT */
/*
 * usage: setpriv [--reuid=UID] [--regid=GID] [--clear-groups | --groups=GID,...] [--] COMMAND [ARG...]
 *
 * The few options of util-linux's setpriv that the tests use to run a tool as
 * user nobody or as a member of a group, for the arm64 guest, whose busybox has no setpriv. Numeric ids
 * only: the guest has no user database. Built static, so it needs nothing
 * from the guest. On any failure it says so on stderr under the name
 * "setpriv", which the tests take as "cannot drop privileges here".
 */
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *arg)
{
    fprintf(stderr, "setpriv: %s%s%s: %s\n", what, arg ? " " : "", arg ? arg : "", strerror(errno));
    return 127;
}

/* "--name=VALUE" or "--name" "VALUE": the value, advancing *i past it. */
static const char *value(char **argv, int *i, const char *name)
{
    size_t n = strlen(name);
    if (strncmp(argv[*i], name, n) != 0)
        return NULL;
    if (argv[*i][n] == '=')
        return argv[*i] + n + 1;
    if (argv[*i][n] == '\0' && argv[*i + 1])
        return argv[++*i];
    return NULL;
}

static int id_of(const char *s, unsigned *out)
{
    char *end;
    unsigned long v;
    errno = 0;
    v = strtoul(s, &end, 10);
    if (errno || end == s || *end || v > 0xfffffffeUL)
        return -EINVAL;
    *out = (unsigned)v;
    return 0;
}

/* A comma-separated list of numeric gids into list; their count, or -EINVAL. */
static int groups_of(const char *s, gid_t *list, int max)
{
    int n = 0;
    char one[16];
    while (*s) {
        size_t len = strcspn(s, ",");
        unsigned g;
        if (n == max || len == 0 || len >= sizeof one)
            return -EINVAL;
        memcpy(one, s, len);
        one[len] = '\0';
        if (id_of(one, &g) < 0)
            return -EINVAL;
        list[n++] = (gid_t)g;
        s += len + (s[len] == ',');
    }
    return n;
}

int main(int argc, char **argv)
{
    unsigned uid = 0, gid = 0;
    int set_uid = 0, set_gid = 0, clear = 0, ngroups = -1, i;
    gid_t groups[16];
    const char *v;

    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        } else if (!strcmp(argv[i], "--clear-groups")) {
            clear = 1;
        } else if ((v = value(argv, &i, "--groups"))) {
            if ((ngroups = groups_of(v, groups, 16)) < 0)
                return errno = EINVAL, fail("bad groups", v);
        } else if ((v = value(argv, &i, "--reuid"))) {
            if (id_of(v, &uid) < 0)
                return errno = EINVAL, fail("bad uid", v);
            set_uid = 1;
        } else if ((v = value(argv, &i, "--regid"))) {
            if (id_of(v, &gid) < 0)
                return errno = EINVAL, fail("bad gid", v);
            set_gid = 1;
        } else {
            return errno = EINVAL, fail("unsupported option", argv[i]);
        }
    }
    if (i >= argc) {
        fputs("usage: setpriv [--reuid=UID] [--regid=GID] [--clear-groups | --groups=GID,...] [--] COMMAND [ARG...]\n",
              stderr);
        return 127;
    }
    /* Groups and gid first: once the uid is dropped they cannot change. */
    if (clear && setgroups(0, NULL) < 0)
        return fail("setgroups", NULL);
    if (ngroups >= 0 && setgroups((size_t)ngroups, groups) < 0)
        return fail("setgroups", NULL);
    if (set_gid && setregid(gid, gid) < 0)
        return fail("setregid", NULL);
    if (set_uid && setreuid(uid, uid) < 0)
        return fail("setreuid", NULL);
    execvp(argv[i], argv + i);
    return fail("exec", argv[i]);
}
