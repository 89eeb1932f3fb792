#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/lint.sh
#
# Static analysis of the project's own sources; fails on any finding.
# - clang-tidy with the checked-in .clang-tidy on the module, the tool and
#   the example, compiled as the lint preset's compilation database says.
#   The tests are left out: parsing GoogleTest takes minutes per file here.
# - cppcheck on the same sources, and on the tests with GoogleTest's macros
#   known. useStlAlgorithm is off for the tests: plain loops are the house
#   style there.
# - shellcheck (warnings and errors) on every shell script the checkout
#   tracks, following what each sources (.shellcheckrc).
# - reuse lint: every file's licence and copyright known (.reuse/dep5,
#   LICENSES/), and the release's SPDX document (scripts/release-spdx) of
#   HEAD made twice, the same bytes, naming every file of the release
#   tarball with MIT and the project's copyright (but the licence files
#   themselves, which reuse leaves out).
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
need_pkgs "${BASE_PKGS[@]}" clang clang-tidy cppcheck libgtest-dev shellcheck git reuse
cd "$CMDMSQ_ROOT"

# spdx_check DOC FILES: DOC, an SPDX document, names exactly the paths of
# FILES (one a line, sorted), each MIT with the project's copyright.
spdx_check() {
    awk -v want="$2" '
        function done_file() {
            if (name == "") return
            if (!lic || !cr) { print name ": licence " lic ", copyright " cr; bad = 1 }
        }
        /^FileName: / { done_file(); name = substr($0, 11); lic = cr = 0; print name > (want ".got") }
        /^LicenseInfoInFile: MIT$/ { lic = 1 }
        $0 == "FileCopyrightText: <text>2026 the gsm_MSQ authors</text>" { cr = 1 }
        END { done_file(); exit bad }' "$1" || return 1
    LC_ALL=C sort "$2.got" | cmp - "$2" || { echo "the files named are not the release's"; return 1; }
}

sources=(src/*/*.cpp examples/*.c)
cmake --preset lint >/dev/null
status=0 log=$(mktemp)
trap 'rm -f "$log"' EXIT

# One clang-tidy a core, each file on its own: a finding in any fails.
if printf '%s\0' "${sources[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy -p build/lint --quiet >"$log" 2>&1; then
    echo "clang-tidy: ${#sources[@]} files, no findings"
else
    grep -v 'warnings generated\.$' "$log" || true
    echo "clang-tidy: findings"; status=1
fi

# shellcheck disable=SC2054 # cppcheck's own comma list
cppcheck_opts=(--enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr
    --std=c++17 --quiet -I include -I src/common)
if cppcheck "${cppcheck_opts[@]}" src examples >"$log" 2>&1 &&
    cppcheck "${cppcheck_opts[@]}" --library=googletest --suppress=useStlAlgorithm -I tests/support tests \
        >>"$log" 2>&1; then
    echo "cppcheck: src, examples, tests: no findings"
else
    cat "$log"
    echo "cppcheck: findings"; status=1
fi
# The shell scripts: *.sh, and any other file whose first line runs a shell
# (OpenRC's openrc-run among them: its scripts are sh).
mapfile -t scripts < <(git ls-files | while IFS= read -r f; do
    [ -f "$f" ] || continue
    case $f in *.sh) echo "$f" ;; *) ! head -n 1 "$f" | grep -Eq '^#!.*([/ ](ba|da)?sh|/openrc-run)( |$)' || echo "$f" ;; esac
done)
if shellcheck -x -S warning "${scripts[@]}" >"$log" 2>&1; then
    echo "shellcheck: ${#scripts[@]} scripts, no findings"
else
    cat "$log"
    echo "shellcheck: findings"; status=1
fi

if reuse lint >"$log" 2>&1; then
    echo "reuse: $(sed -n 's/^\* Files with license information: //p' "$log") files with licence and copyright"
else
    cat "$log"
    echo "reuse: findings"; status=1
fi

# The release's SPDX document, made twice from HEAD into a directory of
# this run's own.
spdx=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$spdx"' EXIT
if scripts/release-spdx HEAD "$spdx/a.spdx" >"$log" 2>&1 &&
    scripts/release-spdx HEAD "$spdx/b.spdx" >>"$log" 2>&1 &&
    git archive HEAD | tar -t | grep -v -e '/$' -e '^LICENSE$' -e '^LICENSES/' -e '^\.reuse/' |
    sed 's|^|./|' | LC_ALL=C sort >"$spdx/files" &&
    spdx_check "$spdx/a.spdx" "$spdx/files" >>"$log" 2>&1 && cmp "$spdx/a.spdx" "$spdx/b.spdx" >>"$log" 2>&1; then
    echo "spdx: the release's document names its $(wc -l <"$spdx/files") files, MIT, the same bytes twice"
else
    cat "$log"
    echo "spdx: the release's document is missing, incomplete or not reproducible"; status=1
fi
exit "$status"
