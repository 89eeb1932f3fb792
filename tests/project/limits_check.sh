#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/limits_check.sh BUILD_DIR
#
# Every test of the build has a time limit (ctest's TIMEOUT), so that a
# hang fails by its name instead of running until CI gives up on the whole
# run. Lists the tests as ctest knows them, GoogleTest cases included, and
# prints each one without a limit. Exits 77 (a skip) without python3, which
# reads ctest's JSON.
set -euo pipefail
command -v python3 >/dev/null || { echo "limits_check: skipped: no python3 to read ctest's JSON"; exit 77; }
# shellcheck source=../support/checks.sh
. "$(dirname "$0")/../support/checks.sh"
ctest_json "$1" | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
bare = [t["name"] for t in tests
        if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
for name in bare:
    print("no time limit:", name)
limits = sorted({float(p["value"]) for t in tests for p in t.get("properties", []) if p["name"] == "TIMEOUT"})
print(f"limits_check: {len(tests)} tests, {len(bare)} without a limit; limits (s): {limits}")
sys.exit(1 if bare or not tests else 0)'
