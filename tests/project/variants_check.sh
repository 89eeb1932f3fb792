#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/project/variants_check.sh BUILD_DIR PATTERN...
#
# The tests of BUILD_DIR whose whole names match a PATTERN (an extended
# regular expression), run again with each variant of the text tools first
# on PATH: gawk as awk, mawk as awk, and BusyBox's awk, sed, head and grep
# (links to busybox, which runs the tool its name says); and once as they
# are, so that one skipping under a variant alone counts as failed there. A check that reads a property of the wrong
# process, or leans on one variant's extensions, passes with one and
# fails with another. Each test runs as ctest would run it (its command,
# directory, environment and skip status, read from ctest's JSON), with its
# own time limit; a skip is shown as one. Exits 77 (a skip) when a variant
# or python3 is missing, 1 when a test fails under a variant or a PATTERN
# matches no test (a test renamed would otherwise drop out unseen).
set -euo pipefail
build=$1
shift
regex="^($(IFS='|'; echo "$*"))\$"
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
python3 - "$work" "$@" <<'EOF'
import json, os, re, subprocess, sys, threading
work, patterns = sys.argv[1], sys.argv[2:]
tests = json.load(open(os.path.join(work, "tests.json")))["tests"]
lines, failed, outcome = [], [], {}
for pat in patterns:
    if not any(re.fullmatch(pat, t["name"]) for t in tests):
        lines.append(f"FAILED  {pat}: matches no test")
        failed.append(pat)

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
    if variant != "as-is":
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
    if rc == 0 and any(re.search(x, out) for x in skip_res) or str(rc) == str(p.get("SKIP_RETURN_CODE")):
        outcome[(variant, t["name"])] = "skipped"
        lines.append(f"skipped {name}: {tail}")
    elif rc == 0:
        outcome[(variant, t["name"])] = "ok"
        lines.append(f"ok      {name}")
    else:
        lines.append(f"FAILED  {name}: exit status {rc}: {tail}")
        failed.append(name)

variants = ("gawk", "mawk", "busybox")
threads = [threading.Thread(target=run, args=(v,)) for v in ("as-is",) + variants]
for th in threads:
    th.start()
for th in threads:
    th.join()
# A skip is the machine's answer only where the test skips as it is too: one
# that passes as it is and skips under a variant was broken by the variant
# (a probe for a tool that the variant fails).
for t in tests:
    for v in variants:
        if outcome.get(("as-is", t["name"])) == "ok" and outcome.get((v, t["name"])) == "skipped":
            lines.append(f"FAILED  {v}: {t['name']}: skipped, though it passes as it is")
            failed.append(f"{v}: {t['name']}")
print("\n".join(sorted(lines)))
print(f"variants_check: {len(tests)} tests under gawk, mawk and busybox; {len(failed)} failed")
sys.exit(1 if failed else 0)
EOF
