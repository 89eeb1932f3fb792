# usage: awk -v must=NAME[,NAME...] -f report.awk CONSOLE_LOG
#
# Reads the arm64 guest's console (scripts/guest/init frames every program
# with "@@guest" lines) and prints one line per test: each GoogleTest case by
# its own [ OK ], [ FAILED ] or [ SKIPPED ] line, a program without cases
# (or a check of the init script) by its exit status. A skipped case says
# why; a failed one is followed by its output. The tests named in `must` have
# to run here, so their skip counts as a failure. Ends with
#   guest: N passed, M failed, K skipped
# and exits 1 on any failure, and when the end marker is missing: qemu exits
# 0 even when /init died on the way.
function result(name, st, why) {
    if (st == "skipped" && index("," must ",", "," name ",")) {
        st = "failed"; why = "skipped, but it must run on this kernel: " why
    }
    if (st == "ok") { passed++; pp++ }
    else if (st == "skipped") { skipped++; ps++ }
    else { failed++; pf++; st = "FAILED" }
    printf "%-8s %s%s\n", st, name, why == "" ? "" : ": " why
    if (st == "FAILED" && out != "")
        printf "%s", out
    out = ""
}
# The case's name in a GoogleTest status line, without ", where GetParam()".
function case_name(    n) { n = $4; sub(/,$/, "", n); return n }

{ sub(/\r$/, "") }
/^@@guest boot / { printf "guest: kernel booted, /init started at %.1f s\n", $3; next }
/^@@guest run / { prog = $3; running = 1; cur = ""; out = ""; pp = pf = ps = 0; next }
/^@@guest exit / {
    if (cur != "") result(cur, "failed", "no result: the program stopped in it")
    if (pp + pf + ps == 0) result(prog, $4 == 0 ? "ok" : "failed", $4 == 0 ? "" : "exit status " $4)
    else if ($4 != 0 && pf == 0) result(prog, "failed", "exit status " $4 " after its cases")
    printf "-- %s: %d passed, %d failed, %d skipped, %.1f s\n", prog, pp, pf, ps, $6 - $5
    running = 0; next
}
/^@@guest case / { result($3, $4, ""); running = 0; next }
/^@@guest end/ { ended = 1; next }
!running { next }
/^\[ RUN      \] / { cur = case_name(); out = ""; why = ""; skipping = 0; next }
/^\[       OK \] .*\([0-9]+ ms\)$/ { result(case_name(), "ok", ""); cur = ""; next }
/^\[  FAILED  \] .*\([0-9]+ ms\)$/ { result(case_name(), "failed", ""); cur = ""; next }
/^\[  SKIPPED \] .*\([0-9]+ ms\)$/ { result(case_name(), "skipped", why); cur = ""; next }
cur != "" && skipping { why = why (why == "" ? "" : " ") $0 }
cur != "" && /: Skipped$/ { skipping = 1 }
{ out = out "    " $0 "\n" }
END {
    if (!ended) {
        print "FAILED   guest: the run stopped before its end marker (see the console log)"
        failed++
    }
    printf "guest: %d passed, %d failed, %d skipped\n", passed, failed, skipped
    exit failed > 0
}
