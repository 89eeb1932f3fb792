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
# the alert rules of examples/gsm_MSQ_alerts.yml pass `promtool check
# rules` and fire in `promtool test rules` for a stuck device, a stale file
# and a missing one alone, not for a consumer that polls. Two queues' files
# sit in one directory, told apart by their key_file label. A file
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

# The alert rules, as Prometheus loads them, then evaluated against a stuck
# device, a busy one, an idle one, one whose consumer polls and takes at
# once a command posted after a quiet spell, a file that stopped changing
# and a node_exporter that serves no queue. Once, outside the network
# namespace.
if [ "${CMDMSQ_TEXTFILE_NET:-}" != 1 ]; then
    rules=$(mktemp -d)
    trap 'rm -rf "$rules"' EXIT
    cp "$(dirname "$0")/../../examples/gsm_MSQ_alerts.yml" "$rules/rules.yml"
    out=$("$promtool" check rules "$rules/rules.yml" 2>&1) || fail "promtool check rules: $out"
    file=/var/lib/prometheus/node-exporter/gsm_msq.prom
    present=""
    for i in stuck busy idle polling; do
        present="$present
      - series: 'gsm_msq_queue_present{instance=\"$i\",job=\"node\"}'
        values: '1x15'
      - series: 'node_textfile_scrape_error{instance=\"$i\",job=\"node\"}'
        values: '0x15'"
    done
    cat >"$rules/test.yml" <<EOF
rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:$present
      - series: 'node_textfile_scrape_error{instance="nofile",job="node"}'
        values: '0x15'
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
      - series: 'gsm_msq_queue_records{instance="polling",job="node"}'
        values: '0x9 1 0x5'
      - series: 'gsm_msq_queue_last_receive_timestamp_seconds{instance="polling",job="node"}'
        values: '0x9 0 660x5'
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
      - eval_time: 11m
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
      - eval_time: 3m
        alertname: GsmQueueMetricsMissing
        exp_alerts: []
      - eval_time: 10m
        alertname: GsmQueueMetricsMissing
        exp_alerts:
          - exp_labels: {severity: warning, instance: nofile, job: node}
            exp_annotations:
              summary: "nofile: no GSM command queue metrics"
EOF
    out=$(cd "$rules" && "$promtool" test rules test.yml 2>&1) || fail "promtool test rules: $out"
    echo "alert rules: promtool checks them; they fire for the stuck device, the stale file and the missing one alone"
    rm -rf "$rules"
    trap - EXIT
fi
# The file is written by the rule for directories root writes below:
# each on the way root's or the caller's. In a user namespace that does not
# map the host's root, "/" is neither, and every --output is refused.
owner=$(stat -c %u /)
[ "$owner" = 0 ] || [ "$owner" = "$(id -u)" ] ||
    skip "--output needs / to be root's or the caller's: here it belongs to uid $owner, a user this namespace does not map"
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
# value METRICS NAME [KEY_FILE]: NAME's sample for that key file (default
# the fixed one) as a whole number (node_exporter writes large ones as
# 1.7e+09); a name without labels as it is.
value() {
    awk -v n="$2" -v k="${3:-/var/kiv/GSM_CMD.MSQ}" '
        $1 == n || $1 == n "{key_file=\"" k "\"}" { printf "%.0f\n", $2; found = 1 } END { exit !found }' <<<"$1"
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
    [ "$(value "$m" gsm_msq_queue_last_receiver_running)" = 0 ] || fail "$1: a last receiver runs"
    grep -q '^gsm_msq_build_info{key_file="/var/kiv/GSM_CMD.MSQ",version="[^"]*"} 1$' <<<"$m" ||
        fail "$1: node_exporter serves no gsm_msq_build_info with a version"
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

# A second queue's file in the same directory: both served, each by its
# key file, and no scrape error. Its queue is made as a foreign program
# makes one: ftok with 109, msgget, one record.
other=/var/kiv/OTHER.MSQ
: >"$other"
perl -e 'use IPC::SysV qw(ftok IPC_CREAT); my $id = msgget(ftok($ARGV[0], 109), IPC_CREAT | 0666);
    defined $id && msgsnd($id, pack("l! a*", 1, "AT+OTHER\0"), 0) or die "$!\n"' "$other" ||
    fail "perl could not make the second queue"
"$peek" --metrics --output "$dir/gsm_msq_other.prom" "$other" || fail "the second queue's metrics"
m=$(scrape) || fail "no scrape"
[ "$(value "$m" node_textfile_scrape_error)" = 0 ] || fail "two queues' files: a scrape error: $(cat "$dir.log")"
[ "$(value "$m" gsm_msq_queue_records "$other")" = 1 ] || fail "two queues' files: the second's records"
[ "$(value "$m" gsm_msq_queue_records)" = 2 ] || fail "two queues' files: the first's records"
echo "two queues: both files served, told apart by key_file, scrape_error 0"
rm -f "$dir/gsm_msq_other.prom"

# The control: a file the collector rejects is seen as rejected.
printf '# TYPE gsm_msq_control gauge\ngsm_msq_control 1 1700000000000\n' >"$dir/control.prom"
m=$(scrape) || fail "no scrape"
[ "$(value "$m" node_textfile_scrape_error)" = 1 ] ||
    fail "a sample with a timestamp did not make node_textfile_scrape_error 1"
echo "control: a sample timestamp makes node_textfile_scrape_error 1"
