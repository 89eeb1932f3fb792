#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/variants_check.sh BUILD_DIR REGEX
#
# The tests of BUILD_DIR whose names match REGEX (ctest's -R), run again
# with each variant of the text tools first on PATH: gawk as awk, mawk as
# awk, and BusyBox's awk, sed, head and grep (links to busybox, which runs
# the tool its name says). A check that reads a property of the wrong
# process, or leans on one variant's extensions, passes with one and
# fails with another. Each test runs as ctest would run it (its command,
# directory, environment and skip status, read from ctest's JSON), with its
# own time limit; a skip is shown as one. Exits 77 (a skip) when a variant
# or python3 is missing, 1 when a test fails under a variant or REGEX
# matches nothing.
set -euo pipefail
build=$1 regex=$2
for t in gawk mawk busybox python3; do
    command -v "$t" >/dev/null || { echo "variants_check: skipped: no $t here (Debian's $t package)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/variants_check.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/gawk" "$work/mawk" "$work/busybox"
ln -s "$(command -v gawk)" "$work/gawk/awk"
ln -s "$(command -v mawk)" "$work/mawk/awk"
for t in awk sed head grep; do ln -s "$(command -v busybox)" "$work/busybox/$t"; done

# shellcheck source=../support/checks.sh
. "$(dirname "$0")/../support/checks.sh"
ctest_json "$build" -R "$regex" >"$work/tests.json"
python3 - "$work" <<'EOF'
import json, os, re, subprocess, sys, threading
work = sys.argv[1]
tests = json.load(open(os.path.join(work, "tests.json")))["tests"]
if not tests:
    print("variants_check: FAILED: no test matches")
    sys.exit(1)
lines, failed = [], []

def props(t):
    return {p["name"]: p["value"] for p in t.get("properties", [])}

def run(variant):
    for t in tests:
        try:
            one(variant, t)
        except Exception as e:  # a set-up that failed fails the test
            lines.append(f"FAILED  {variant}: {t['name']}: {e}")
            failed.append(t["name"])

def one(variant, t):
    p = props(t)
    env = dict(os.environ)
    for kv in p.get("ENVIRONMENT", []):
        k, _, v = kv.partition("=")
        env[k] = v
    env["PATH"] = os.path.join(work, variant) + os.pathsep + env.get("PATH", "")
    name = f"{variant}: {t['name']}"
    try:
        r = subprocess.run(t["command"], cwd=p.get("WORKING_DIRECTORY"), env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=float(p.get("TIMEOUT", 600)))
        rc, out = r.returncode, r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        rc, out = "timeout", ""
    tail = " | ".join(out.strip().splitlines()[-3:])
    skip_res = p.get("SKIP_REGULAR_EXPRESSION", [])
    if rc == 0 and any(re.search(x, out) for x in skip_res):
        lines.append(f"skipped {name}: {tail}")
    elif rc == 0:
        lines.append(f"ok      {name}")
    elif str(rc) == str(p.get("SKIP_RETURN_CODE")):
        lines.append(f"skipped {name}: {tail}")
    else:
        lines.append(f"FAILED  {name}: exit status {rc}: {tail}")
        failed.append(name)

threads = [threading.Thread(target=run, args=(v,)) for v in ("gawk", "mawk", "busybox")]
for th in threads:
    th.start()
for th in threads:
    th.join()
print("\n".join(sorted(lines)))
print(f"variants_check: {len(tests)} tests under gawk, mawk and busybox; {len(failed)} failed")
sys.exit(1 if failed else 0)
EOF
