#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tick_figures.sh - the tick figures of the real program. Runs it for ten runs (nine characters,
# then q) in a scratch directory and prints each run's length against its floor of 15 ticks of
# 20 ms, the tick periods and their lateness (from `coopkernel-trace summary --json`, read with
# jq), the time of one hook call (the emulated interrupt's busy wait), and the check of the one
# target: every tick period lies between 20 ms and 20 ms plus that period's own busy wait, since
# a tick is delivered at the first hook call at or after its due time. A period's busy wait is
# its length divided by the hook calls in it (the idle-loop lines between its two ticks, read
# from the trace). The run lengths are figures, not a target: a run is the sum of its periods,
# each of which may rightly be one busy wait late. The summary's tick span runs from a run's
# first to its last tick, since the trace shows the clock only at ticks; a run's whole length is
# taken here from the clock value of its last tick less that of the previous run's last tick (or
# the program start, where the clock begins at 0). Exit status 1 when the target is missed or
# the figures cannot be read.
# With JSON_OUT the figures are also written there as JSON, for the performance document.
# Usage: tick_figures.sh PROGRAM TRACE_TOOL [JSON_OUT]
set -euo pipefail
export LC_ALL=C

if (($# != 2 && $# != 3)); then
  echo "usage: $0 PROGRAM TRACE_TOOL [JSON_OUT]" >&2
  exit 2
fi
if ! command -v jq >/dev/null; then
  echo "$0: needs jq to read the viewer's JSON summary (bash .ci/install-deps installs it)" >&2
  exit 2
fi
for tool in "$1" "$2"; do
  if [[ ! -x $tool ]]; then
    echo "$0: $tool is not built (coopkernel-trace needs COOPKERNEL_TRACE=ON)" >&2
    exit 2
  fi
done
program=$(realpath "$1")
trace_tool=$(realpath "$2")
json_out=
if (($# == 3)); then
  json_out=$(realpath -m "$3")
fi
scratch=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${scratch:?}"' EXIT
cd "${scratch:?}"

input=123456789q
start_ns=$(date +%s%N)
# A trace that runs away stops at 100 MiB (ten runs write well under 1 MiB).
(ulimit -f 102400 && printf '%s' "$input" | timeout 60 "$program" >/dev/null)
end_ns=$(date +%s%N)
"$trace_tool" summary --json debug_result.c >summary.json

echo
echo "Tick figures: ten runs of $program (input $input)"
echo "  periods, lateness, tick spans and idle-loop lines from coopkernel-trace summary --json"
# One line per run: number, result code, ticks, period min, median, max, tick span, idle-loop
# lines, clock at the last tick; then a line "periods" with every tick period of every run.
jq -r '
  (.runs[] | [.number, (.result.code // "?"), .ticks.count,
              (.tick_period_ms.min // 0), (.tick_period_ms.median // 0),
              (.tick_period_ms.max // 0), (.tick_span_ms // 0), .idle_lines,
              (.ticks.clock_ms[-1] // 0)] | @tsv),
  (["periods"] + [.runs[].tick_period_ms.periods // [] | .[]] | @tsv)
' summary.json >figures.tsv
# One line per tick period of every run, in order: its length and the idle-loop lines (hook
# calls) between its two ticks.
awk '
/ON_EXECUTE_ENTRY/ { have = 0 }
/ON_SCHEDULE_IDLE_LOOP:/ { calls++ }
/OS_TimerTick\(\): clk\(\)= / {
    clock = $0; sub(/.*clk\(\)= /, "", clock); clock += 0
    if (have)
        print clock - last, calls
    have = 1; last = clock; calls = 0
}' debug_result.c >period_calls.txt
awk -F '\t' -v wall_ms=$(((end_ns - start_ns) / 1000000)) -v json=figures.json -v input="$input" '
FILENAME == "period_calls.txt" {
    own_period[++counted] = $1 + 0; own_calls[counted] = $2 + 0
    next
}
$1 == "periods" {
    for (i = 2; i <= NF; i++)
        periods[++all] = $i + 0
    next
}
{
    run = $1 + 0; runs = run
    code[run] = $2; ticks[run] = $3; pmin[run] = $4; pmed[run] = $5; pmax[run] = $6
    span[run] = $7; idle[run] = $8; last_tick[run] = $9 + 0
}

function median(a, n,    i, j, v) {
    for (i = 2; i <= n; i++) {
        v = a[i]
        for (j = i - 1; j >= 1 && a[j] > v; j--)
            a[j + 1] = a[j]
        a[j + 1] = v
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

END {
    TICK = 20; FLOOR = 15 * TICK
    if (runs != 10 || all == 0 || counted != all) {
        printf "cannot read the tick figures: %d runs in the summary, %d periods, %d in the trace\n",
               runs, all, counted > "/dev/stderr"
        exit 1
    }
    printf "  %3s %4s %5s %10s %9s %13s %21s %9s %11s\n", "run", "code", "ticks", "length ms",
           "over 300", "tick span ms", "period min/med/max ms", "late max", "idle lines"
    longest = 0; shortest = 1e9; total_idle = 0
    for (r = 1; r <= runs; r++) {
        length_ms = last_tick[r] - last_tick[r - 1]
        if (length_ms > longest)
            longest = length_ms
        if (length_ms < shortest)
            shortest = length_ms
        total_idle += idle[r]
        printf "  %3d %4s %5d %10d %+8.1f%% %13d %8d / %4s / %3d %9d %11d\n", r, code[r], ticks[r],
               length_ms, 100 * (length_ms - FLOOR) / FLOOR, span[r], pmin[r], pmed[r], pmax[r],
               pmax[r] - TICK, idle[r]
    }
    lo = 1e9; hi = 0
    for (i = 1; i <= all; i++) {
        if (periods[i] < lo) lo = periods[i]
        if (periods[i] > hi) hi = periods[i]
    }
    med = median(periods, all)
    busy = last_tick[runs] / total_idle
    printf "  %d tick periods: min %d, median %.1f, max %d ms; late after 20 ms: min %d, median %.1f, max %d ms\n",
           all, lo, med, hi, lo - TICK, med - TICK, hi - TICK
    printf "  one hook call, that is one busy wait, takes about %.3f ms (%d ms over %d idle-loop lines)\n",
           busy, last_tick[runs], total_idle
    printf "  by the wall clock the program took %d ms, %.1f ms a run with its process start and exit\n",
           wall_ms, wall_ms / runs
    printf "  a run lasts %d ms at the longest, %+.1f%% over its floor of %d ms\n",
           longest, 100 * (longest - FLOOR) / FLOOR, FLOOR
    # Each period against 20 ms and 20 ms plus its own busy wait; a period without a hook call
    # between its ticks (both delivered at scheduler entries) is held to 20 ms plus one average
    # busy wait.
    worst = 0; early = 0; late = 0
    for (i = 1; i <= counted; i++) {
        own = own_calls[i] > 0 ? own_period[i] / own_calls[i] : busy
        over = own_period[i] - (TICK + own)
        if (own_period[i] < TICK) early++
        if (over > 0) late++
        if (i == 1 || over > worst) { worst = over; worst_i = i; worst_own = own }
    }
    met = early == 0 && late == 0
    printf "{\"input\": \"%s\", \"runs\": %d, \"run_ms_min\": %d, \"run_ms_max\": %d, ", input, runs, shortest, longest > json
    printf "\"floor_ms\": %d, \"wall_ms\": %d, \"periods\": %d, \"period_ms_min\": %d, ", FLOOR, wall_ms, all, lo > json
    printf "\"period_ms_median\": %.1f, \"period_ms_max\": %d, \"busy_wait_ms\": %.3f, ", med, hi, busy > json
    printf "\"early\": %d, \"late\": %d, \"closest_ms\": %d, \"closest_bound_ms\": %.3f, \"met\": %s}\n", early, late, own_period[worst_i], TICK + worst_own, met ? "true" : "false" > json
    printf "Target: every tick period is at least 20 ms and at most 20 ms plus that period'"'"'s own busy wait:\n"
    printf "  %d periods, %d shorter than 20 ms, %d longer than 20 ms plus their busy wait; closest: %d ms against %.3f ms: %s\n",
           counted, early, late, own_period[worst_i], TICK + worst_own, met ? "met" : "MISSED"
    exit met ? 0 : 1
}' period_calls.txt figures.tsv || status=$?
if [[ -n $json_out ]]; then
  cp figures.json "${json_out:?}"
fi
exit "${status:-0}"
