#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# exit_status_on_trace_error.sh RUN FIRMWARE [TOOL] - the firmware, run with the board's run.sh
# (RUN), cannot create its trace file through semihosting (a directory of that name is in the
# way): it reports the error and its reason on the console and the emulator exits 1.
set -euo pipefail
if (($# < 2 || $# > 3)); then
    echo "usage: $0 RUN FIRMWARE [TOOL]" >&2
    exit 2
fi
run=$(realpath "$1") firmware=$(realpath "$2") tool=${3:-}
work=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
mkdir "${work:?}/debug_result.c"
ulimit -f 102400 # the console file of a runaway stops at 100 MiB

status=0
(cd "${work:?}" && printf q | timeout 60 bash "$run" "$firmware" ${tool:+"$tool"} >console.txt) ||
    status=$?
# The line the firmware writes, and the reason on the next one.
if ((status != 1)) || [[ "$(head -n 1 "$work/console.txt")" != " DEBUG FILE ERROR " ]] ||
    [[ "$(sed -n 2p "$work/console.txt")" != "coopkernel: cannot open debug_result.c: "?* ]]; then
    echo "expected exit status 1, the console line ' DEBUG FILE ERROR ' and its reason, got $status:"
    cat "$work/console.txt"
    exit 1
fi
echo "exit status 1 with ' DEBUG FILE ERROR '"
