#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# normalise_trace.sh TRACE - prints the trace without what differs between two runs of the same
# kind: the build date and time in the header, the clock readings of the tick dumps, and the
# idle-loop lines that only count the turns before a tick.
set -euo pipefail
if (($# != 1)); then
    echo "usage: $0 TRACE" >&2
    exit 2
fi
sed -E \
    -e 's/^ [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}    [0-9]{2}:[0-9]{2}:[0-9]{2}$/ <date>    <time>/' \
    -e 's/ clk\(\)= -?[0-9]+ / clk()= <ms> /' \
    -e '/^ ON_SCHEDULE_IDLE_LOOP: OS\.NotifyCount= 0 $/d' \
    "$1"
