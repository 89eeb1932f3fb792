#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: tests/project/man_check.sh PAGE...
#
# Renders each hand-written manual page as a reader's man would, with groff's
# warnings on; any warning fails. Exits 77 (a skip) without man-db.
command -v man >/dev/null 2>&1 || { echo "skipped: man (man-db) is not installed"; exit 77; }
status=0
for page in "$@"; do
    err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$err" ]; then
        printf '%s:\n%s\n' "$page" "$err"
        status=1
    else
        echo "$page: rendered without warnings"
    fi
done
exit "$status"
