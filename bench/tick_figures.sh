#!/usr/bin/env bash
# tick_figures.sh - the tick figures of the real program. Runs it for ten runs (nine characters,
# then q) in a scratch directory and prints, from the clock values of its timer dumps, each
# run's length against its floor of 15 ticks of 20 ms, the tick periods and their lateness, the
# time one hook call takes (the emulated interrupt's busy wait), and the checks of the targets.
# Usage: tick_figures.sh PROGRAM
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 PROGRAM" >&2
  exit 2
fi
program=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

input=123456789q
start_ns=$(date +%s%N)
printf '%s' "$input" | timeout 60 "$program" >console.txt
end_ns=$(date +%s%N)

echo
wall_ms=$(((end_ns - start_ns) / 1000000))
echo "Tick figures: $program, input '$input' (ten runs)"
echo "  the whole program took $wall_ms ms by the wall clock, $((wall_ms / 10)).$((wall_ms % 10)) ms a run"
awk -f - debug_result.c <<'AWK'
# Everything is in milliseconds of the program's clock, as the timer dumps print it.
function median(a, n,    i, j, v) {
    for (i = 2; i <= n; i++) {
        v = a[i]
        for (j = i - 1; j >= 1 && a[j] > v; j--)
            a[j + 1] = a[j]
        a[j + 1] = v
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

/ ON_EXECUTE_ENTRY: / { runs++; ticks[runs] = 0 }
/ == ON_SCHEDULE_ENTRY: / { calls++ }
/ ON_SCHEDULE_IDLE_LOOP: / { calls++ }
/ OS Error Code = / { code[runs] = $NF }
/ clk\(\)= / {
    for (i = 1; i < NF; i++)
        if ($i == "clk()=")
            clock = $(i + 1) + 0
    t = ++ticks[runs]
    tick_clock[runs, t] = clock
    tick_calls[runs, t] = calls
}

END {
    if (runs == 0) {
        print "no run in the trace" > "/dev/stderr"
        exit 1
    }
    TICK = 20; FLOOR = 15 * TICK
    printf "  %3s %4s %5s %9s %9s %10s %21s %9s %11s\n", "run", "code", "ticks", "length ms",
           "floor ms", "over floor", "period min/med/max ms", "late max", "ms per call"
    previous_end = 0 # the clock counts from program start, where the first run begins
    longest = 0; all = 0; hook_ms = 0; hook_calls = 0
    for (r = 1; r <= runs; r++) {
        n = ticks[r]
        if (n < 2) {
            printf "  %3d %4s %5d (too few ticks for periods)\n", r, code[r], n
            continue
        }
        length_ms = tick_clock[r, n] - previous_end
        previous_end = tick_clock[r, n]
        if (length_ms > longest)
            longest = length_ms
        lo = 1e9; hi = 0; k = 0
        for (t = 2; t <= n; t++) {
            p = tick_clock[r, t] - tick_clock[r, t - 1]
            run_periods[++k] = p
            periods[++all] = p
            if (p < lo) lo = p
            if (p > hi) hi = p
        }
        med = median(run_periods, k)
        ms = tick_clock[r, n] - tick_clock[r, 1]
        c = tick_calls[r, n] - tick_calls[r, 1]
        hook_ms += ms; hook_calls += c
        printf "  %3d %4s %5d %9d %9d %+9.1f%% %9d / %4.1f / %3d %9d %11.3f\n", r, code[r], n,
               length_ms, FLOOR, 100 * (length_ms - FLOOR) / FLOOR, lo, med, hi, hi - TICK,
               c ? ms / c : 0
    }
    if (all == 0)
        exit 1
    lo = 1e9; hi = 0
    for (i = 1; i <= all; i++) {
        if (periods[i] < lo) lo = periods[i]
        if (periods[i] > hi) hi = periods[i]
    }
    med = median(periods, all)
    busy = hook_calls ? hook_ms / hook_calls : 0
    printf "  all %d periods: min %d, median %.1f, max %d ms; lateness after 20 ms: min %d, median %.1f, max %d ms\n",
           all, lo, med, hi, lo - TICK, med - TICK, hi - TICK
    printf "  one hook call (its busy wait) takes %.3f ms: %d calls in %d ms between first and last ticks\n",
           busy, hook_calls, hook_ms
    printf "Target: a run lasts at most 1%% longer than its floor of %d ms: longest %d ms (%+.1f%%): %s\n",
           FLOOR, longest, 100 * (longest - FLOOR) / FLOOR, longest <= 1.01 * FLOOR ? "met" : "MISSED"
    printf "Target: every period is at least 20 ms and at most 20 ms plus one busy wait (%.3f ms): %d to %d ms: %s\n",
           TICK + busy, lo, hi, (lo >= TICK && hi <= TICK + busy) ? "met" : "MISSED"
}
AWK
