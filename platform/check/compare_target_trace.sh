#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compare_target_trace.sh REPLAY INPUT RUN FIRMWARE [TOOL] - runs the firmware with the board's
# run.sh (RUN; TOOL its emulator or harness) with INPUT on its serial line, then the desktop build
# (REPLAY) with its ticks at the same scheduler entries and the same input, and checks that both
# write the same trace once normalised (a compact trace decoded first), the same console output
# and the exit status 0.
set -euo pipefail
if (($# < 4 || $# > 5)); then
    echo "usage: $0 REPLAY INPUT RUN FIRMWARE [TOOL]" >&2
    exit 2
fi
replay=$(realpath "$1") input=$2 run=$(realpath "$3") firmware=$(realpath "$4") tool=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
mkdir "${work:?}/target" "${work:?}/desktop"
# Both sides write traces of a run or two, far below this limit (MiB) on a runaway.
ulimit -f 102400

status=0
(cd "${work:?}/target" && printf '%s' "$input" |
    timeout 240 bash "$run" "$firmware" ${tool:+"$tool"} >console.txt) || status=$?
if ((status != 0)); then
    echo "firmware ended with status $status (124: timed out); console:"
    cat "$work/target/console.txt"
    exit 1
fi

# A compact trace is decoded first, with the viewer that COOPKERNEL_TRACE_DECODER names.
if [[ $(head -c 4 "$work/target/debug_result.c" | od -An -tx1 | tr -d ' ') == 7f434b54 ]]; then
    if [[ -z ${COOPKERNEL_TRACE_DECODER:-} ]]; then
        echo "the board wrote a compact trace, and no decoder is named (COOPKERNEL_TRACE_DECODER)"
        exit 1
    fi
    mv "$work/target/debug_result.c" "$work/target/compact.bin"
    "$COOPKERNEL_TRACE_DECODER" decode "$work/target/compact.bin" -o "$work/target/debug_result.c"
    echo "compact trace of $(wc -c <"$work/target/compact.bin") bytes decoded to" \
        "$(wc -c <"$work/target/debug_result.c")"
fi

# Where the board's ticks fell: after each scheduler entry line, a tick dump or not.
ticks=$(awk '/ == ON_SCHEDULE_ENTRY: / { getline next_line; printf (next_line ~ /^\{ CP_TIMER: / ? "T" : "-") }' \
    "$work/target/debug_result.c")
echo "ticks at scheduler entries on the board: $ticks"

# The board's clock drives the emulated timer: every tick at least 20 ms after the one before.
if ! awk '/ OS_TimerTick\(\): clk\(\)= / { ms = $NF + 0; if (seen && ms - last < 20) { print "tick at " ms " ms, " ms - last " ms after the one before"; bad = 1 } last = ms; seen = 1 }
          END { exit bad || !seen }' "$work/target/debug_result.c"; then
    echo "board clock: ticks missing or closer than 20 ms"
    exit 1
fi

(cd "${work:?}/desktop" && printf '%s' "$input" | "$replay" "$ticks" >console.txt)

for side in target desktop; do
    bash "$here/normalise_trace.sh" "$work/$side/debug_result.c" >"$work/$side.txt"
done
if ! diff -u "$work/desktop.txt" "$work/target.txt" >"$work/diff.txt"; then
    echo "normalised traces differ (--- desktop, +++ board):"
    head -n 60 "$work/diff.txt"
    exit 1
fi
if ! cmp -s "$work/desktop/console.txt" "$work/target/console.txt"; then
    echo "console output differs"
    diff <(od -c "$work/desktop/console.txt") <(od -c "$work/target/console.txt") | head -n 20
    exit 1
fi
echo "same trace ($(wc -l <"$work/target.txt") normalised lines) and console output"
