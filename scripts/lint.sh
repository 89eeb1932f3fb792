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
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
need_pkgs "${BASE_PKGS[@]}" clang clang-tidy cppcheck libgtest-dev shellcheck git
cd "$CMDMSQ_ROOT"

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
# The shell scripts: *.sh, and any other file whose first line runs a shell.
mapfile -t scripts < <(git ls-files | while IFS= read -r f; do
    [ -f "$f" ] || continue
    case $f in *.sh) echo "$f" ;; *) ! head -n 1 "$f" | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)' || echo "$f" ;; esac
done)
if shellcheck -x -S warning "${scripts[@]}" >"$log" 2>&1; then
    echo "shellcheck: ${#scripts[@]} scripts, no findings"
else
    cat "$log"
    echo "shellcheck: findings"; status=1
fi
exit "$status"
