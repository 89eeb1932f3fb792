#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: checks.sh (inside the booted system of scripts/boot/debian.sh)
#
# Run by the unit cmdmsq-boot-checks.service once the boot's other jobs are
# done: the checks of one boot (the phase named in /var/lib/cmdmsq-boot/phase),
# each a case line appended to /var/lib/cmdmsq-boot/cases, then the end
# marker; the system powers off then. The host reads the file once the
# container is gone.
# Exits non-zero when a case failed or none was reported.
# The container has its own IPC namespace: the queue here is the guest's.
set -u
state=/var/lib/cmdmsq-boot
phase=$(cat "$state/phase")
cases=$state/cases
KEY=/var/kiv/GSM_CMD.MSQ
GROUP=gsmcmd
SETUP=gsm_MSQ_setup.service
CONSUMER=gsm_MSQ_consumer.service
TIMER=gsm_MSQ_metrics.timer
PROM=/var/lib/prometheus/node-exporter/gsm_msq.prom

# report STATUS NAME [WHY]: one case line, as report in scripts/lib.sh (a
# plain sh here, which cannot read that file) prints it, and counts it as
# that does: the script exits by the rule of every stage script.
reported=0 not_passed=0
report() {
    echo "case $1 boot-systemd.$phase.$2${3:+: $3}" >>"$cases"
    reported=$((reported + 1))
    [ "$1" = ok ] || [ "$1" = skipped ] || not_passed=$((not_passed + 1))
}

# check NAME COMMAND...: COMMAND's status is the case's; what it printed,
# on one line, is the reason of a failure.
check() {
    name=$1
    shift
    if why=$("$@" 2>&1); then
        report ok "$name"
    else
        report FAILED "$name" "$(printf '%s' "${why:-failed}" | tail -n 4 | tr '\n' ' ')"
    fi
}

# queue_line: key, id, owner and mode from the ipcs -q line of the queue "/var/kiv/GSM_CMD.MSQ" leads to:
# its key is ftok's, project 109, computed here from the key file's device
# and inode, so nothing of the package's own code finds it.
queue_line() {
    [ -f "$KEY" ] || { echo "no key file $KEY"; return 1; }
    # shellcheck disable=SC2046 # two words on purpose
    set -- $(stat -c '%d %i' "$KEY")
    key=$(printf '0x%08x' $(((109 << 24) | (($1 & 0xff) << 16) | ($2 & 0xffff))))
    ipcs -q | awk -v k="$key" '$1 == k { print $1, $2, $3, $4; f = 1 } END { exit !f }' ||
        { echo "no queue with key $key"; return 1; }
}

# The group exists, made by systemd-sysusers: "!*" is the gshadow password
# sysusers writes, groupadd's is "!". (The setup boot showed that the
# installation made it.)
group_by_sysusers() {
    getent group "$GROUP" || { echo "no group $GROUP"; return 1; }
    grep -q "^$GROUP:!\*:" /etc/gshadow || { echo "not sysusers' gshadow line: $(grep "^$GROUP:" /etc/gshadow)"; return 1; }
}

# The queue is root's, made by root, its group gsmcmd, mode 0660; its
# directory root's 0755.
queue_locked() {
    line=$(queue_line) || { echo "$line"; return 1; }
    id=$(echo "$line" | awk '{ print $2 }')
    gid=$(getent group "$GROUP" | cut -d: -f3)
    info=$(ipcs -q -i "$id" | grep '^uid=' | tr '\t' ' ')
    want="uid=0 gid=$gid cuid=0 cgid=0 mode=0660"
    dir=$(stat -c '%U %a' /var/kiv)
    [ "$info" = "$want" ] && [ "$dir" = "root 755" ] ||
        { echo "queue: $info (want $want); /var/kiv: $dir"; return 1; }
}

# journal_has UNIT LINE: waits (10 s at most) for the unit's journal to hold
# LINE, whole.
journal_has() {
    i=0
    while [ $i -lt 100 ]; do
        journalctl -b -q -u "$1" -o cat | grep -qxF "$2" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    echo "not in $1's journal: $2"
    journalctl -b -q -u "$1" -o cat | tail -n 3
    return 1
}

# An outsider's post first, then the member's: the consumer takes records in
# order, so once the member's is printed the outsider's would have been.
posts() {
    tag=$1
    systemctl is-active "$CONSUMER" || { echo "$CONSUMER is not active"; return 1; }
    runuser -u outsider -- gsm_MSQ "outsider $tag"
    runuser -u gsmsender -- gsm_MSQ "member $tag"
    journal_has "$CONSUMER" "type=1 text=\"member $tag\""
}
outsider_dropped() {
    ! journalctl -b -q -u "$CONSUMER" -o cat | grep -F "outsider $1" &&
        ! gsm_MSQ_peek 2>&1 | grep -F "outsider $1"
}

# The timer's file, written by a run the timer started after this check
# began (30 s at most), so that nothing moved in the queue since: mode
# 0644, the queue's record count as ipcs has it; node_exporter serves it
# without a scrape error.
metrics_written() {
    systemctl is-active "$TIMER" >/dev/null || { echo "$TIMER: $(systemctl is-active "$TIMER")"; return 1; }
    t0=$(date +%s) i=0
    ran() {
        t=$(systemctl show --timestamp=unix -P ExecMainExitTimestamp gsm_MSQ_metrics.service)
        [ -n "$t" ] && [ "${t#@}" -ge "$t0" ]
    }
    while [ $i -lt 300 ] && ! ran; do
        sleep 0.1
        i=$((i + 1))
    done
    ran || { echo "gsm_MSQ_metrics.service did not run in 30 s"; return 1; }
    r=$(systemctl show -P Result gsm_MSQ_metrics.service)
    [ "$r" = success ] || { echo "gsm_MSQ_metrics.service: $r"; return 1; }
    [ "$(stat -c '%a %U' "$PROM")" = "644 prometheus" ] || { echo "$PROM: $(stat -c '%a %U' "$PROM")"; return 1; }
    line=$(queue_line) || { echo "$line"; return 1; }
    records=$(ipcs -q | awk -v k="${line%% *}" '$1 == k { print $6 }')
    k='{key_file="/var/kiv/GSM_CMD.MSQ"}'
    grep -qxF "gsm_msq_queue_present$k 1" "$PROM" && grep -qxF "gsm_msq_queue_records$k $records" "$PROM" ||
        { echo "want $records records: $(grep -v '^#' "$PROM" | tr '\n' ' ')"; return 1; }
    # node_exporter on the container's loopback, through bash's own TCP.
    scrape=$(bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' |
        tr -d '\r') || { echo "no scrape of node_exporter"; return 1; }
    printf '%s\n' "$scrape" | grep -qx 'node_textfile_scrape_error 0' &&
        printf '%s\n' "$scrape" | grep -qxF "gsm_msq_queue_present$k 1" ||
        { echo "node_exporter: $(printf '%s\n' "$scrape" | grep -E '^(node_textfile|gsm_msq)' | tr '\n' ' ')"; return 1; }
}

# The timer as systemd read it: every 15 s, from 15 s after boot, as the
# guide and the unit's own comment promise.
timer_every_15s() {
    t=$(systemctl show -P TimersMonotonic "$TIMER")
    echo "$t" | grep -q '{ OnUnitActiveUSec=15s ;' && echo "$t" | grep -q '{ OnBootUSec=15s ;' ||
        { echo "$TIMER: $t"; return 1; }
}

# The metrics of a queue whose owner is not root: the writer, without
# CAP_IPC_OWNER, reads it as a member of the group. The queue goes with
# this boot.
metrics_other_owner() {
    gsm_MSQ_setup -u outsider -g "$GROUP" -m 0660 || { echo "could not give the queue to outsider"; return 1; }
    line=$(queue_line) || { echo "$line"; return 1; }
    [ "$(echo "$line" | awk '{ print $3 }')" = outsider ] || { echo "queue: $line"; return 1; }
    systemctl start gsm_MSQ_metrics.service
    r=$(systemctl show -P Result gsm_MSQ_metrics.service)
    [ "$r" = success ] && grep -qxF 'gsm_msq_queue_present{key_file="/var/kiv/GSM_CMD.MSQ"} 1' "$PROM" ||
        { echo "gsm_MSQ_metrics.service: $r; $(grep -v '^#' "$PROM" | tr '\n' ' ')"; return 1; }
}

no_failed_unit() {
    failed=$(systemctl --failed --plain --no-legend | grep -v '^cmdmsq-boot-checks')
    [ -z "$failed" ] || { echo "$failed"; return 1; }
}

# An ordinary user's service, run at the next boot before the setup unit:
# it makes the queue (gsm_MSQ, as that user) and posts two commands.
early_sender_set() {
    cat >/etc/systemd/system/cmdmsq-early-sender.service <<'EOF'
[Unit]
Description=An ordinary user's posts before the queue is locked
DefaultDependencies=no
After=local-fs.target systemd-sysusers.service
Before=gsm_MSQ_setup.service

[Service]
Type=oneshot
User=outsider
ExecStart=/usr/bin/gsm_MSQ "early 1"
ExecStart=/usr/bin/gsm_MSQ "early 2"
EOF
    mkdir -p /etc/systemd/system/sysinit.target.wants &&
        ln -sf ../cmdmsq-early-sender.service /etc/systemd/system/sysinit.target.wants/
}

# The outsider's queue as it left it: made and owned by the outsider, mode
# 0666, both records waiting in order.
records_untouched() {
    line=$(queue_line) || { echo "$line"; return 1; }
    id=$(echo "$line" | awk '{ print $2 }')
    uid=$(id -u outsider) gid=$(id -g outsider)
    info=$(ipcs -q -i "$id" | grep '^uid=' | tr '\t' ' ')
    want="uid=$uid gid=$gid cuid=$uid cgid=$gid mode=0666"
    [ "$info" = "$want" ] || { echo "queue: $info (want $want)"; return 1; }
    out=$(gsm_MSQ_peek 2>&1)
    echo "$out" | grep -qx 'records       2' && echo "$out" | grep -qxF '  0: type 1, 512 bytes: "early 1"' &&
        echo "$out" | grep -qxF '  1: type 1, 512 bytes: "early 2"' || { echo "$out" | tail -n 4; return 1; }
}

# snapshot: every path of the system, with its type, owner and mode, one a
# line, sorted; what is not the system's own left out: the kernel's and the
# run's file systems, logs and caches, and these checks' files.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
        -o -path /mnt -o -path /var/log -o -path /var/cache -o -path "$state" \) -prune -o \
        -printf '%y %u:%g %m %p\n' | LC_ALL=C sort
}

# What the system may hold after the purge that it did not before the
# install, as piuparts allows it: what the checks and the integrator made
# (the users' homes and the user files' backups, the consumer, its unit
# and its enablement, the outsider's early sender), the key file and its directory (the tool's, at
# run time), and the package manager's and systemd's own state. The group
# stays in /etc/group, whose path was there before. The textfile
# directory stays the prometheus user's, as gsm_MSQ_metrics.service's
# StateDirectory= gave it to the user node_exporter runs as, below that
# user's /var/lib/prometheus.
allowed_textfile_dir='^d prometheus:[^ ]+ 755 /var/lib/prometheus/node-exporter$'
allowed_new='^[a-z] [^ ]+ [0-7]+ (/home/(outsider|gsmsender)(/.*)?|/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?|/usr/local/bin/msq_consumer|/etc/systemd/system/([^/]+\.wants/)?(gsm_MSQ_consumer|cmdmsq-early-sender)\.service|/var/kiv|/var/kiv/GSM_CMD\.MSQ|/var/lib/(dpkg|apt)(/.*)?|/var/lib/systemd/(catalog|timers|random-seed|coredump|linger)(/.*)?)$'
# Directories that enabling or disabling a unit leaves, empty.
allowed_new_dirs='^d [^ ]+ [0-7]+ (/etc/systemd/system/[^/]+\.(wants|requires)|/var/lib/systemd/deb-systemd-helper-(enabled|masked)(/[^/]+\.(wants|requires))?)$'

# The packages' files and states once purged: none left, and nothing new
# in the whole system since before the install but what allowed_new says.
purged() {
    left=
    for p in gsm-msq libcmdmsq1 libcmdmsq-dev; do
        st=$(dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null)
        [ -z "$st" ] || [ "$st" = not-installed ] || left="$left $p:$st"
    done
    while read -r f; do
        [ -d "$f" ] || [ ! -e "$f" ] || left="$left $f"
    done <"$state/files"
    for f in /etc/default/gsm_MSQ_setup /etc/systemd/system/*.wants/gsm_MSQ_setup.service \
        /etc/systemd/system/*.wants/gsm_MSQ_metrics.timer "$PROM" \
        /var/lib/systemd/deb-systemd-helper-enabled/*gsm_MSQ_* \
        /var/lib/systemd/deb-systemd-helper-masked/*gsm_MSQ_*; do
        [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
    done
    [ -s "$state/fs-before" ] || { echo "no snapshot from before the install"; return 1; }
    snapshot >"$state/fs-after"
    new=$(LC_ALL=C comm -13 "$state/fs-before" "$state/fs-after" | grep -Ev "$allowed_new" | grep -Ev "$allowed_new_dirs" |
        grep -Ev "$allowed_textfile_dir")
    [ -z "$new" ] || left="$left $(echo "$new" | awk '{ print $1 ":" $NF }' | paste -sd' ')"
    [ -z "$left" ] || { echo "left:$left"; return 1; }
}

# The boot's other jobs first: "no unit failed" means after they ran.
i=0
while [ $i -lt 600 ] && systemctl list-jobs --no-legend | grep -qv cmdmsq-boot-checks; do
    sleep 0.1
    i=$((i + 1))
done

case $phase in
setup)
    # As an integrator sets up a running system: the packages by apt, then
    # the steps of doc/integration.md, with a user that posts (the member
    # the steps add to the group) and one that does not.
    cd /mnt/debs || exit 1
    # The whole system before the install, for the purge to be held to.
    snapshot >"$state/fs-before"
    check install apt-get install -y --no-install-recommends ./gsm-msq_*.deb \
        ./libcmdmsq1_*.deb ./libcmdmsq-dev_*.deb
    # Installing enables and starts nothing, and makes no /var/kiv.
    check install_inert sh -c 'e=$(systemctl is-enabled "$1"); a=$(systemctl is-active "$1");
        [ "$e $a" = "disabled inactive" ] && [ ! -e /var/kiv ] || { echo "$e $a; $(ls -ld /var/kiv)"; exit 1; }' sh "$SETUP"
    check install_inert_timer sh -c 'e=$(systemctl is-enabled "$1"); a=$(systemctl is-active "$1");
        [ "$e $a" = "disabled inactive" ] && [ ! -e "$2" ] || { echo "$e $a; $(ls -l "$2")"; exit 1; }' sh "$TIMER" "$PROM"
    # systemd-sysusers.service ran earlier in this boot: the group was made
    # by the installation.
    check group_made_at_install sh -c 'getent group "$1" || { echo "no group $1"; exit 1; }' sh "$GROUP"
    check users sh -ec 'useradd -m outsider; useradd -m gsmsender'
    check integrator_steps sh -c 'sh -ex /root/integrator-steps.sh >"$1/integrator-steps.log" 2>&1 ||
        { tail -n 5 "$1/integrator-steps.log"; exit 1; }' sh "$state"
    check member_added sh -c 'id -nG gsmsender | grep -qw "$1" || { id gsmsender; exit 1; }' sh "$GROUP"
    cd / || exit 1
    ;;
installed | upgraded)
    check setup_active systemctl is-active "$SETUP"
    # Locked before any ordinary service can start: done before sysinit.target.
    check setup_before_sysinit sh -c 's=$(systemctl show -P ActiveEnterTimestampMonotonic "$1")
        t=$(systemctl show -P ActiveEnterTimestampMonotonic sysinit.target)
        [ "${s:-0}" -gt 0 ] && [ "$s" -le "${t:-0}" ] || { echo "setup active at $s, sysinit.target at $t"; exit 1; }' sh "$SETUP"
    check group_by_sysusers group_by_sysusers
    check queue_locked queue_locked
    check setup_check gsm_MSQ_setup --check
    check member_post_consumed posts "$phase"
    check outsider_post_dropped outsider_dropped "$phase"
    check metrics_written metrics_written
    check timer_every_15s timer_every_15s
    check no_failed_unit no_failed_unit
    ;;
esac

case $phase in
installed)
    # An upgrade while the system runs: the consumer stopped, so that a
    # record waits in the queue through it.
    before=$(queue_line)
    systemctl stop "$CONSUMER"
    runuser -u gsmsender -- gsm_MSQ "waits through the upgrade"
    check upgrade apt-get install -y --no-install-recommends /mnt/next/gsm-msq_*.deb \
        /mnt/next/libcmdmsq1_*.deb /mnt/next/libcmdmsq-dev_*.deb
    check upgrade_version sh -c '[ "$(dpkg-query -W -f "\${Version}" gsm-msq)" = "$(cat /mnt/next/version)" ]'
    check upgrade_setup_active systemctl is-active "$SETUP"
    # The upgrade changed the unit: systemd has read it again.
    check upgrade_unit_reloaded sh -c 'r=$(systemctl show -P NeedDaemonReload "$1"); [ "$r" = no ] ||
        { echo "NeedDaemonReload=$r"; exit 1; }' sh "$SETUP"
    check upgrade_queue_untouched sh -c '[ "$1" = "$2" ] || { echo "before: $1; after: $2"; exit 1; }' \
        sh "$before" "$(queue_line)"
    check upgrade_queue_locked queue_locked
    check upgrade_record_kept sh -c 'out=$(gsm_MSQ_peek 2>&1); echo "$out" | grep -qF "\"waits through the upgrade\"" ||
        { echo "$out"; exit 1; }'
    systemctl start "$CONSUMER"
    check upgrade_record_consumed journal_has "$CONSUMER" 'type=1 text="waits through the upgrade"'
    ;;
upgraded)
    # The next boot: an ordinary user's service makes and fills the queue
    # before the setup unit runs.
    check metrics_other_owner metrics_other_owner
    check early_sender_set early_sender_set
    ;;
filled)
    # Setup refused the outsider's queue, naming its creator and the count,
    # and changed nothing; the consumer, bound to it, never started.
    check setup_failed sh -c 's=$(systemctl is-failed "$1"); [ "$s" = failed ] || { echo "$s"; exit 1; }' sh "$SETUP"
    check setup_names_creator sh -c 'j=$(journalctl -b -q -u "$1" -o cat);
        echo "$j" | grep -F "made by uid $(id -u outsider), who could undo any lock, and 2 records wait" ||
        { echo "$j" | tail -n 3; exit 1; }' sh "$SETUP"
    check consumer_not_started sh -c 't=$(systemctl show -P ExecMainStartTimestampMonotonic "$1");
        [ "$t" = 0 ] || { echo "started at $t"; exit 1; }' sh "$CONSUMER"
    check records_untouched records_untouched
    # The next boot's settings: no early sender, and a group that does not
    # exist.
    rm -f /etc/systemd/system/cmdmsq-early-sender.service \
        /etc/systemd/system/sysinit.target.wants/cmdmsq-early-sender.service
    check bad_group_set sh -c 'sed -i "s/^\([A-Z_]*GROUP\)=.*/\1=cmdmsq-nosuch/" /etc/default/gsm_MSQ_setup &&
        grep -q "^[A-Z_]*GROUP=cmdmsq-nosuch" /etc/default/gsm_MSQ_setup'
    ;;
bad-group)
    # The lock failed naming the group; the consumer, bound to it, never
    # started, so no open queue was made either.
    check setup_failed sh -c 's=$(systemctl is-failed "$1"); [ "$s" = failed ] || { echo "$s"; exit 1; }' sh "$SETUP"
    check setup_names_group sh -c 'j=$(journalctl -b -q -u "$1" -o cat); echo "$j" | grep -F cmdmsq-nosuch ||
        { echo "$j" | tail -n 3; exit 1; }' sh "$SETUP"
    check consumer_not_started sh -c 't=$(systemctl show -P ExecMainStartTimestampMonotonic "$1");
        [ "$t" = 0 ] || { echo "started at $t"; exit 1; }' sh "$CONSUMER"
    check no_queue sh -c '! ipcs -q | grep "^0x"'
    dpkg -L gsm-msq libcmdmsq1 libcmdmsq-dev >"$state/files" 2>/dev/null
    dpkg-query -W -f '${Conffiles}\n' gsm-msq | awk 'NF { print $1 }' >>"$state/files"
    # The setup unit's failure above was this phase's own doing: forgotten,
    # so that a unit failing from the removal is seen.
    systemctl reset-failed "$SETUP"
    check purge apt-get purge -y gsm-msq libcmdmsq1 libcmdmsq-dev
    systemctl daemon-reload
    # The removal stopped the timer: left running, it fails at its next
    # start ("Unit to trigger vanished") now that the service is gone.
    check purge_timer_stopped sh -c 'a=$(systemctl is-active "$1"); [ "$a" = inactive ] ||
        { echo "$1 is $a after the removal"; exit 1; }' sh "$TIMER"
    check purge_no_failed_unit no_failed_unit
    check purge_nothing_left purged
    check purge_group_kept getent group "$GROUP"
    ;;
esac

echo "@@end $phase" >>"$cases"
# The unit powers the system off once this ends (SuccessAction=,
# FailureAction=, scripts/boot/debian.sh).
[ "$reported" -gt 0 ] && [ "$not_passed" -eq 0 ]
