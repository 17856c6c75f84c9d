#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tick_figures.sh - the tick figures of the real program. Runs it for ten runs (nine characters,
# then q) in a scratch directory and prints each run's length against its floor of 15 ticks of
# 20 ms, the tick periods and their lateness (from `coopkernel-trace summary --json`, read with
# jq), the time of one hook call (the emulated interrupt's busy wait), and the checks of the
# targets. The summary's tick span runs from a run's first to its last tick, since the trace
# shows the clock only at ticks; a run's whole length is taken here from the clock value of its
# last tick less that of the previous run's last tick (or the program start, where the clock
# begins at 0).
# Usage: tick_figures.sh PROGRAM TRACE_TOOL
set -euo pipefail
export LC_ALL=C

if (($# != 2)); then
  echo "usage: $0 PROGRAM TRACE_TOOL" >&2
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
awk -F '\t' -v wall_ms=$(((end_ns - start_ns) / 1000000)) '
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
    if (runs != 10 || all == 0) {
        printf "cannot read the tick figures: %d runs in the summary, %d periods\n",
               runs, all > "/dev/stderr"
        exit 1
    }
    printf "  %3s %4s %5s %10s %9s %13s %21s %9s %11s\n", "run", "code", "ticks", "length ms",
           "over 300", "tick span ms", "period min/med/max ms", "late max", "idle lines"
    longest = 0; total_idle = 0
    for (r = 1; r <= runs; r++) {
        length_ms = last_tick[r] - last_tick[r - 1]
        if (length_ms > longest)
            longest = length_ms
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
    printf "Target: a run lasts at most 1%% longer than its floor of %d ms: longest %d ms (%+.1f%%): %s\n",
           FLOOR, longest, 100 * (longest - FLOOR) / FLOOR, longest <= 1.01 * FLOOR ? "met" : "MISSED"
    printf "Target: every tick period is at least 20 ms and at most 20 ms plus one busy wait (%.3f ms):\n  %d to %d ms: %s\n",
           TICK + busy, lo, hi, (lo >= TICK && hi <= TICK + busy) ? "met" : "MISSED"
}' figures.tsv
