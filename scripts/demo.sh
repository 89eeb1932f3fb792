#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/demo.sh [COMMAND_TEXT]
#
# Builds gsm_MSQ if needed and posts COMMAND_TEXT (default "AT+CSQ") in a
# private IPC and mount namespace with its own /var/kiv, then shows the key file
# and the record that waits in the queue (gsm_MSQ_peek, which takes nothing),
# takes it out with the example consumer and looks again, then locks the
# queue to a group with gsm_MSQ_setup. Touches no real
# queue; needs no root (a user namespace stands in).
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
"$CMDMSQ_ROOT/scripts/packages" demo

build="$CMDMSQ_ROOT/build/demo"
cmake -S "$CMDMSQ_ROOT" -B "$build" -DBUILD_TESTING=OFF -DCMDMSQ_EXAMPLES=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

exec "$CMDMSQ_ROOT/scripts/ns-run" bash -c '
    set -e
    mkdir -p /var/kiv
    printf "\$ gsm_MSQ %q; echo \$?\n" "$2"
    "$1/src/gsm_MSQ" "$2"; echo $?
    echo; echo "\$ ls -l /var/kiv"; ls -l /var/kiv
    echo; echo "\$ ipcs -q"; ipcs -q
    echo "\$ gsm_MSQ_peek   # the queue and its waiting records, none taken"
    "$1/src/gsm_MSQ_peek"
    echo; echo "\$ msq_consumer /var/kiv/GSM_CMD.MSQ   # takes the records out"
    "$1/examples/msq_consumer" /var/kiv/GSM_CMD.MSQ
    echo; echo "\$ gsm_MSQ_peek --json   # empty now, the consumer on record as last receiver"
    "$1/src/gsm_MSQ_peek" --json
    echo; echo "\$ gsm_MSQ_setup --check   # what lets others post"
    "$1/src/gsm_MSQ_setup" --check || echo "(exit status $?)"
    echo; echo "\$ gsm_MSQ_setup -g 4242 -m 0660   # the queue locked to one group, in place"
    "$1/src/gsm_MSQ_setup" -g 4242 -m 0660 || echo "(exit status $?: a user namespace maps no group 4242)"
    echo; echo "\$ gsm_MSQ_setup --check"
    "$1/src/gsm_MSQ_setup" --check && echo "(exit status 0)" || echo "(exit status $?)"
' demo "$build" "${1:-AT+CSQ}"
