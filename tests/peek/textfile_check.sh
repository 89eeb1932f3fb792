#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/peek/textfile_check.sh GSM_MSQ_PEEK GSM_MSQ
#
# gsm_MSQ_peek --metrics --output read by the real consumers of the file.
# Debian's prometheus-node-exporter, with its textfile collector alone and
# listening on the loopback of a network namespace of this check's own,
# scrapes the file after each step (no queue, records posted, one
# received): node_textfile_scrape_error is 0 and every gauge is the
# queue's true value, read from /proc/sysvipc/msg. `promtool check
# metrics` (Debian's prometheus package) finds nothing in the file, and
# the alert rule of doc/integration.md passes `promtool check rules` and
# fires in `promtool test rules` for a stuck device alone. A file
# with a sample timestamp, which the collector rejects, shows that the
# check sees a rejection. Both programs installed, or their packages
# unpacked into /var/cache/cmdmsq/prometheus, as scripts/test.sh does as
# root.
# Enters the private IPC and mount namespace (scripts/ns-run), then a
# network namespace of its own. Exits 77, with its reason, where either
# program is missing or a namespace cannot be made.
set -euo pipefail
peek=$1 tool=$2
fail() { echo "textfile_check: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

# It uses /var/kiv and the queues: inside the private namespace alone.
if [ "${CMDMSQ_PRIVATE_NS:-}" != 1 ]; then
    rc=0
    "$(dirname "$0")/../../scripts/ns-run" "$0" "$@" || rc=$?
    [ "$rc" -ne 69 ] || skip "ns-run: no private IPC and mount namespace here"
    exit "$rc"
fi
# Installed, or unpacked into the cache (scripts/test.sh does so as root).
cache=/var/cache/cmdmsq/prometheus/usr/bin
# found NAME: the program NAME, installed or in the cache; nothing if neither.
found() { command -v "$1" 2>/dev/null || { [ ! -x "$cache/$1" ] || echo "$cache/$1"; }; }
exporter=${CMDMSQ_NODE_EXPORTER:-$(found prometheus-node-exporter)}
promtool=${CMDMSQ_PROMTOOL:-$(found promtool)}
for p in "prometheus-node-exporter:$exporter" "prometheus:$promtool"; do
    [ -n "${p#*:}" ] || skip "no ${p%%:*} installed or unpacked in $cache: as root, scripts/test.sh unpacks it" \
        "(mkdir -p /var/cache/cmdmsq/prometheus && apt-get download ${p%%:*} && dpkg -x ${p%%:*}_*.deb /var/cache/cmdmsq/prometheus)"
done

# The alert rule of the integrator's guide, as Prometheus loads it, then
# evaluated against a stuck device, a busy one, an idle one and a file
# that stopped changing. Once, outside the network namespace.
if [ "${CMDMSQ_TEXTFILE_NET:-}" != 1 ]; then
    rules=$(mktemp -d)
    trap 'rm -rf "$rules"' EXIT
    awk '/^<!-- alert-rule -->$/ { m = 1; next } m && /^```yaml$/ { on = 1; next }
         on && /^```$/ { exit } on { print }' "$(dirname "$0")/../../doc/integration.md" >"$rules/rules.yml"
    [ -s "$rules/rules.yml" ] || fail "doc/integration.md has no yaml block after <!-- alert-rule -->"
    out=$("$promtool" check rules "$rules/rules.yml" 2>&1) || fail "promtool check rules: $out"
    file=/var/lib/prometheus/node-exporter/gsm_msq.prom
    cat >"$rules/test.yml" <<EOF
rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'gsm_msq_queue_records{instance="stuck",job="node"}'
        values: '2x15'
      - series: 'gsm_msq_queue_last_receive_timestamp_seconds{instance="stuck",job="node"}'
        values: '60x15'
      - series: 'gsm_msq_queue_records{instance="busy",job="node"}'
        values: '2x15'
      - series: 'gsm_msq_queue_last_receive_timestamp_seconds{instance="busy",job="node"}'
        values: '0+60x15'
      - series: 'gsm_msq_queue_records{instance="idle",job="node"}'
        values: '0x15'
      - series: 'gsm_msq_queue_last_receive_timestamp_seconds{instance="idle",job="node"}'
        values: '0x15'
      - series: 'node_textfile_mtime_seconds{instance="stuck",job="node",file="$file"}'
        values: '0+60x15'
      - series: 'node_textfile_mtime_seconds{instance="busy",job="node",file="$file"}'
        values: '0x15'
    alert_rule_test:
      - eval_time: 5m
        alertname: GsmCommandsNotTaken
        exp_alerts: []
      - eval_time: 10m
        alertname: GsmCommandsNotTaken
        exp_alerts:
          - exp_labels: {severity: warning, instance: stuck, job: node}
            exp_annotations:
              summary: "stuck: 2 GSM commands waiting, none taken for 5 minutes"
      - eval_time: 2m
        alertname: GsmQueueMetricsStale
        exp_alerts: []
      - eval_time: 10m
        alertname: GsmQueueMetricsStale
        exp_alerts:
          - exp_labels: {severity: warning, instance: busy, job: node, file: "$file"}
            exp_annotations:
              summary: "busy: the GSM command queue's metrics are over 2 minutes old"
EOF
    out=$(cd "$rules" && "$promtool" test rules test.yml 2>&1) || fail "promtool test rules: $out"
    echo "alert rule: promtool checks it; it fires for the stuck device and the stale file alone"
    rm -rf "$rules"
    trap - EXIT
fi
if [ "${CMDMSQ_TEXTFILE_NET:-}" != 1 ]; then
    why=$(unshare --net -- true 2>&1) || skip "no network namespace here: ${why:-unshare --net failed}"
    CMDMSQ_TEXTFILE_NET=1 exec unshare --net -- "$0" "$@"
fi
command -v ip >/dev/null || skip "no ip (apt-get install iproute2) to bring the loopback up"
ip link set lo up || fail "the loopback of the check's network namespace did not come up"

dir=/var/cmdmsq-textfile
rm -rf "$dir" && mkdir -m 0755 "$dir"
port=9100
"$exporter" --collector.disable-defaults --collector.textfile --collector.textfile.directory="$dir" \
    --web.listen-address="127.0.0.1:$port" >"$dir.log" 2>&1 &
exporter_pid=$!
trap 'kill "$exporter_pid" 2>/dev/null; wait "$exporter_pid" 2>/dev/null || true' EXIT

# scrape: node_exporter's /metrics, through bash's own TCP, the header cut.
scrape() {
    local body
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    body=$(cat <&3)
    exec 3<&-
    printf '%s\n' "$body" | tr -d '\r' | sed '1,/^$/d'
}
for _ in $(seq 100); do
    scrape >/dev/null 2>&1 && break
    kill -0 "$exporter_pid" 2>/dev/null || fail "node_exporter ended: $(cat "$dir.log")"
    sleep 0.1
done
scrape >/dev/null 2>&1 || fail "node_exporter did not answer on 127.0.0.1:$port: $(cat "$dir.log")"

# value METRICS NAME: NAME's sample as a whole number (node_exporter
# writes large ones as 1.7e+09).
value() {
    awk -v n="$2" '$1 == n { printf "%.0f\n", $2; found = 1 } END { exit !found }' <<<"$1"
}
# truth FIELD: the queue's FIELD in /proc/sysvipc/msg, the kernel's own
# table; 0 for every field where there is no queue.
truth() {
    awk -v f="$1" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
                   { v = $col[f] } END { print (v == "" ? 0 : v) }' /proc/sysvipc/msg
}
# check STEP: writes the file, has promtool find nothing in it, and
# compares each gauge node_exporter serves with the kernel's value.
check() {
    "$peek" --metrics --output "$dir/gsm_msq.prom" || fail "$1: gsm_MSQ_peek --metrics --output failed"
    out=$("$promtool" check metrics <"$dir/gsm_msq.prom" 2>&1) || fail "$1: promtool: $out"
    [ -z "$out" ] || fail "$1: promtool: $out"
    m=$(scrape) || fail "$1: no scrape"
    [ "$(value "$m" node_textfile_scrape_error)" = 0 ] ||
        fail "$1: node_textfile_scrape_error is not 0: $(cat "$dir.log")"
    present=0
    [ -z "$(sed 1d /proc/sysvipc/msg)" ] || present=1
    capacity=0
    [ $present = 0 ] || capacity=$(cat /proc/sys/kernel/msgmnb) # a queue made is given msgmnb
    for pair in present:$present records:$(truth qnum) bytes:$(truth cbytes) capacity_bytes:$capacity \
        last_send_timestamp_seconds:$(truth stime) last_receive_timestamp_seconds:$(truth rtime); do
        name=gsm_msq_queue_${pair%%:*} want=${pair#*:}
        got=$(value "$m" "$name") || fail "$1: node_exporter serves no $name"
        [ "$got" = "$want" ] || fail "$1: $name is $got, the queue's is $want"
    done
    echo "$1: scrape_error 0, present $present, records $(truth qnum), bytes $(truth cbytes), capacity $capacity," \
        "send $(truth stime), receive $(truth rtime); promtool: nothing"
}

mkdir -m 0755 /var/kiv
check "no queue"
for c in AT+CSQ AT+COPS? AT+CREG?; do "$tool" "$c"; done
[ "$(truth qnum)" = 3 ] || fail "gsm_MSQ posted $(truth qnum) records, not 3"
check "3 records posted"
"$peek" --drain --count 1 >/dev/null || fail "gsm_MSQ_peek --drain --count 1 failed"
[ "$(truth rtime)" != 0 ] || fail "the receive left no time"
check "1 received"

# The control: a file the collector rejects is seen as rejected.
printf '# TYPE gsm_msq_control gauge\ngsm_msq_control 1 1700000000000\n' >"$dir/control.prom"
m=$(scrape) || fail "no scrape"
[ "$(value "$m" node_textfile_scrape_error)" = 1 ] ||
    fail "a sample with a timestamp did not make node_textfile_scrape_error 1"
echo "control: a sample timestamp makes node_textfile_scrape_error 1"
