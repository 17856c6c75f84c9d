#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# performance_doc.sh - writes the performance document from the JSON files of one `make bench`:
# kernel_costs.json (standard switch), kernel_costs_builtin.json (builtin switch), demo_run.json
# and tick_figures.json in JSON_DIR, and kernel_costs_clang.json and
# kernel_costs_builtin_clang.json (the switch benchmarks built with the second compiler) when
# they are there. Every figure in the document comes from those files; the text around them says
# only what does not change from run to run.
# Usage: performance_doc.sh JSON_DIR OUTPUT
set -euo pipefail
export LC_ALL=C

if (($# != 2)); then
  echo "usage: $0 JSON_DIR OUTPUT" >&2
  exit 2
fi
dir=$1
out=$2
for f in kernel_costs.json kernel_costs_builtin.json demo_run.json tick_figures.json; do
  if [[ ! -s $dir/$f ]]; then
    echo "$0: $dir/$f is missing: run make bench" >&2
    exit 1
  fi
done
std=$dir/kernel_costs.json
bi=$dir/kernel_costs_builtin.json
# The second compiler's files, both or neither.
clang_std=$dir/kernel_costs_clang.json
clang_bi=$dir/kernel_costs_builtin_clang.json
clang=false
if [[ -s $clang_std && -s $clang_bi ]]; then
  clang=true
fi
# The viewer on a long trace, from viewer_figures.json when bench/viewer_figures.sh wrote it.
viewer_section() {
  local v=$dir/viewer_figures.json
  cat <<'EOF'

## The viewer on a long trace

`coopkernel-trace` on a trace of the pipeline example on the scripted clock, its second run
repeated to some 100 MB (`bench/viewer_figures.sh`): the wall time and the peak memory of each
view beside `awk 'END { print NR }'` on the same file (awk and `summary` the median of five
runs each), then the summary's JSON form, and `summary` and `vcd` reading the trace from a pipe
on standard input. Targets: `summary` at most 5 times the awk's time; `summary` (either form,
from the file or a pipe) and `vcd` (from the file or a pipe) within 64 MiB; `svg` and `json`
within their output's size plus 64 MiB. The reader hands each run to the view as soon as it is
read and keeps no other, so the memory does not grow with the trace; a pipe is copied into a
temporary file and read from there, and a summary's body past 1 MiB waits in one for its head.

EOF
  if [[ ! -s $v ]]; then
    echo "Not measured in this run."
    return
  fi
  jq -r '
    "Trace: \(.bytes) bytes, \(.runs) runs. awk: \(.awk_s) s.", "",
    "| view | seconds | peak MiB | output MiB | target |", "|---|---:|---:|---:|---|",
    "| summary | \(.summary.s) | \(.summary.mib) | - | \(.summary_ratio) × awk, at most 5 |",
    "| vcd | \(.vcd.s) | \(.vcd.mib) | \(.vcd.output_mib) | at most 64 MiB |",
    "| svg | \(.svg.s) | \(.svg.mib) | \(.svg.output_mib) | at most output + 64 MiB |",
    "| json | \(.json.s) | \(.json.mib) | \(.json.output_mib) | at most output + 64 MiB |",
    (if .summary_json then
      "| summary --json | \(.summary_json.s) | \(.summary_json.mib) | \(.summary_json.output_mib) | at most 64 MiB |",
      "| summary - (from a pipe) | \(.summary_pipe.s) | \(.summary_pipe.mib) | - | at most 64 MiB |",
      "| vcd - (from a pipe) | \(.vcd_pipe.s) | \(.vcd_pipe.mib) | \(.vcd_pipe.output_mib) | at most 64 MiB |"
    else empty end),
    "", (if .met == 1 then "Every target met." else "A target missed: see the rows above." end)
  ' "$v"
}

tmp=$(mktemp "${out:?}.XXXXXX")
trap 'rm -f "${tmp:?}"' EXIT

# A number as the tables show it: three significant figures, at most one decimal.
jq_num='def num: if . >= 100 then (. + 0.5 | floor | tostring)
                 elif . >= 10 then ((. * 10 + 0.5 | floor) / 10 | tostring)
                 else ((. * 100 + 0.5 | floor) / 100 | tostring) end;'

# The table of one kernel_costs file: the rows whose names match $2 (the peers have a table of
# their own), each with its ns and its ratios.
kernel_table() {
  jq -r --arg rows "$2" "$jq_num"'
    "| operation | ns | × floor | × limit | × switch |", "|---|---:|---:|---:|---:|",
    (.coopkernel.summary[] | select(.name | test($rows)) |
      "| \(.label) | \(.ns | num) | \(.ratio_to_floor // "-" | if type == "number" then num else . end) | \(.ratio_to_limit // "-" | if type == "number" then num else . end) | \(.ratio_to_switch // "-" | if type == "number" then num else . end) |")
  ' "$1"
}

# The peers: each row's figures from the standard build, its ratio to the kernel's switch in
# both builds, and what the peer can do (which no benchmark measures).
peers_table() {
  jq -r -n --slurpfile s "$std" --slurpfile b "$bi" "$jq_num"'
    def ns($f; $n): [$f[0].coopkernel.summary[] | select(.name == $n) | .ns][0];
    def can: {
      "limit/register_switch_4_stacks": "a stack each | kept | anywhere; written by hand for each processor (x86-64 here)",
      "peer/coroutines": "one stack, each coroutine frame on the heap | kept, in the coroutine frame | only at a co_await in the coroutine itself, not in a function it calls",
      "peer/protothreads": "one stack | not kept: only static state survives a yield | only in the task function itself, not inside a switch statement of its own",
      "peer/builtin_setjmp_4_stacks": "a stack each | kept | anywhere; the jump may not be in the function that saved the context",
      "peer/boost_fcontext_4_stacks": "a stack each | kept | anywhere; a library with assembler for each platform",
      "peer/swapcontext_4_stacks": "a stack each | kept | anywhere; saves and restores the signal mask, a system call, at every switch"
    };
    (ns($s; "switch/trace_off")) as $ks | (ns($b; "switch/trace_off")) as $kb |
    "| switch | ns | × kernel switch, standard | × kernel switch, builtin | stacks | locals across a switch | where a task may switch |",
    "|---|---:|---:|---:|---|---|---|",
    "| the kernel, standard switch, trace off | \($ks | num) | 1 | \($ks / $kb | num) | one stack, shared | kept: the stretch from the task function down to the switch point is copied out and back, up to FRAME_ROOM bytes | at a switch point, in the task function or a function it calls |",
    "| the kernel, builtin switch, trace off | \($kb | num) | \($kb / $ks | num) | 1 | one stack, shared | kept, as above | as above |",
    ($s[0].coopkernel.summary[] | select(.name | test("^(peer|limit)/")) |
      "| \(.label) | \(.ns | num) | \(.ns / $ks | num) | \(.ns / $kb | num) | \(can[.name]) |")
  '
}

# The targets of every file: those of the second compiler's runs named with its compiler.
targets_table() {
  local second=(/dev/null)
  if $clang; then
    second=("$clang_std" "$clang_bi")
  fi
  jq -r -n --slurpfile s "$std" --slurpfile b "$bi" --slurpfile d "$dir/demo_run.json" \
    --slurpfile c <(cat "${second[@]}") "$jq_num"'
    "| target | this run | |", "|---|---:|---|",
    (($s[0].coopkernel.targets + [$b[0].coopkernel.targets[] | select(.name | test("^switch/"))]
      + $d[0].coopkernel.targets
      + [$c[] | (.coopkernel.compiler | split(" ")[0]) as $by | .coopkernel.targets[]
         | .target = "built with \($by): \(.target)"])[] |
      "| \(.target) | \(.ratio | num) | \(if .met then "met" else "**missed**" end) |")
  '
  jq -r '"| every tick period at least 20 ms and at most 20 ms plus its own busy wait | \(.periods) periods: \(.early) shorter, \(.late) longer | \(if .met then "met" else "**missed**" end) |"' \
    "$dir/tick_figures.json"
}

{
  cat <<'EOF'
# Performance

This document is written by `make bench` from the JSON files of its run; do not edit it by
hand. `make bench` builds the Release program with the benchmarks (`bench/`, Google Benchmark
from Debian's libbenchmark-dev) twice, once with each switch setting (`COOPKERNEL_SWITCH`:
`standard`, the C library's `setjmp`/`longjmp`, and `builtin`, the compiler's pair), the switch
benchmarks twice more with a second compiler (`BENCH_CLANG`, clang++ by default; empty leaves
it out), and prints what the kernel's steps cost, side by side with the floor and the limit of a task switch
and with the switch's peers (`coopkernel-bench`), what one demonstration run costs against a
memcpy of the trace it writes (`coopkernel-bench-demo`), and the tick figures of ten runs of
the program. It writes the results as Google Benchmark's JSON, with every row's ratios and the
targets under the key `coopkernel`, to `build/release/bench/` (`kernel_costs.json`,
`kernel_costs_builtin.json`, `kernel_costs_clang.json`, `kernel_costs_builtin_clang.json`,
`demo_run.json`, `tick_figures.json`), then this document, and
fails when a benchmark fails or a target is missed, after running everything.
`make bench BENCH_ARGS=--benchmark_filter=switch` passes flags to the benchmark programs.

EOF
  jq -r '"Figures of this run: built with \(.coopkernel.compiler | rtrimstr(" ")) at -O3 (Release); \(.context.num_cpus) CPUs at \(.context.mhz_per_cpu) MHz; \(.context.date)."' "$std"
  cat <<'EOF'
They are medians of ten repetitions run interleaved in random order; on a shared machine the
absolute figures move by 10 to 20 % from one run to the next, the ratios much less.

## The kernel's steps, standard switch

EOF
  kernel_table "$std" '^(?!peer/)'
  cat <<'EOF'

## The kernel's steps, builtin switch

The switch and the scheduling passes of the same benchmarks built with the builtin switch; the
services do not depend on the setting.

EOF
  kernel_table "$bi" '^(floor|limit|switch|pass)/'
  if $clang; then
    echo
    jq -r '"## The switch built with \(.coopkernel.compiler | split(" ")[0])"' "$clang_std"
    echo
    jq -r '"The floor, the limit, the switch and the scheduling passes built with \(.coopkernel.compiler | rtrimstr(" ")) at -O3 (Release), in the same run, with each switch setting; the other rows are measured with the first compiler alone."' "$clang_std"
    echo
    echo "Standard switch:"
    echo
    kernel_table "$clang_std" '^(floor|limit|switch|pass)/'
    echo
    echo "Builtin switch:"
    echo
    kernel_table "$clang_bi" '^(floor|limit|switch|pass)/'
  else
    cat <<'EOF'

## The switch built with a second compiler

Not measured in this run: `make bench` found no second compiler (`BENCH_CLANG`, clang++).
EOF
  fi
  cat <<'EOF'

A switch is a task passing its switch point while running: the save of its context, the
scheduler's entry with the copy of the task's frame into its save area, a round-robin pass, the
copy of the next task's frame back onto the stack and the jump into that task, four tasks
taking turns. A pass is one turn of the scheduler with four waiting tasks and nothing to
dispatch, with its idle loop of one turn. A post and get or a signal and dispatch from a task
runs in a kernel run, between two switch points of a task; outside a run it runs after
`OS_Init`, as a test does. Only the work named is timed: the streams are rewound or left to grow
between kernel runs, outside the timed stretch.

The floor is glibc's `setjmp`/`longjmp` pair in one frame; glibc's `longjmp` also runs its
unwinding and cleanup checks, which nothing here needs. The builtin setting saves only the frame
pointer, the stack pointer and the resume address, and has the compiler keep the task
function's other registers in its frame. The limit is the cheapest real switch: the six
callee-saved registers pushed on one task's stack and popped from the next one's.

An untraced switch makes about twenty stores and the floor about a dozen. Many x86-64 cores
(AMD's Zen 2 among them) store one word per cycle where they read two, so there the switch is
held back by its stores more than by its instructions. The scheduler therefore reads first what
is mostly there already (a task's context flag and frame size, a notification count of 0) and
writes it only when it differs, and its common pass writes the four side-by-side fields from
`CurrentTask` to `CurrentRRTask` as one word. Clang's builtin pair makes a task function push
the callee-saved registers in its prologue: the bench's task frames are eight words with Clang
and four with GCC, and Clang's switch copies twice as much.

A traced switch writes two lines, 97 bytes. In a run each of the kernel's call sites composes
its line straight into the buffer it is lent, after three checks: that a stream is open, that no
fault hook watches, and that the line's longest text fits below an end that the kernel keeps at
the buffer's start outside a run and after a failed write. A line whose fields are all numbers
of one digit, as a switch's are, is one copy of its text with the digits stored in place. The
rows of the host's trace file time that composing into a shared mapping of the file, which the
stream is handed a window at a time (half a MiB of lines or more). Emptied per batch, the file
is new at each batch, and its first hand-over, before the timed stretch, faults in the file's
first pages (on a file system that maps files in large folios, those of the whole batch);
growing, the timed stretch also holds the new pages of a file that grows and the system's
writing out of the pages before them. The rows of `/dev/null`, memory and a file take the
kernel's own buffer of 64 KiB, handed to the stream in one `fwrite` when the next line may not
fit.

## The switch beside its peers

Each peer runs four tasks in round robin in the same benchmark program; one operation is one
turn, one task stopping and the next going on, as for the kernel's switch. Ratios are to the
kernel's switch with the trace off.

EOF
  peers_table
  cat <<'EOF'

## One demonstration run

EOF
  jq -r "$jq_num"'
    "| operation | ns | × memcpy |", "|---|---:|---:|",
    (.coopkernel.summary[] | "| \(.label) | \(.ns | num) | \(.ratio_to_memcpy // "-" | if type == "number" then num else . end) |")
  ' "$dir/demo_run.json"
  cat <<'EOF'

## Tick figures

Ten runs of the program (the periods and lateness from `coopkernel-trace summary --json`, on
the program's millisecond clock). A tick is delivered at the first hook call at or after its due
time, so each period lasts at least 20 ms and at most 20 ms plus one busy wait, the time of the
hook call that delivers it; a period's own busy wait is its length divided by the hook calls in
it. A run lasts its fifteen periods, so each of them may add up to a busy wait to its floor of
300 ms; the run lengths are figures, not a target.

EOF
  jq -r '
    "| | figure |", "|---|---|",
    "| input | `\(.input)` |",
    "| run length | \(.run_ms_min) to \(.run_ms_max) ms, against its floor of \(.floor_ms) ms |",
    "| by the wall clock | \(.wall_ms) ms for the whole program |",
    "| tick periods | min \(.period_ms_min), median \(.period_ms_median), max \(.period_ms_max) ms (\(.periods) periods) |",
    "| one hook call (its busy wait) | about \(.busy_wait_ms) ms on average |",
    "| the period closest to its bound | \(.closest_ms) ms against \(.closest_bound_ms) ms |"
  ' "$dir/tick_figures.json"
  cat <<'EOF'

## Targets

Each a ratio of two rows of the same run, or the tick periods against their bounds; `make bench`
exits with status 1 when one is missed.

EOF
  targets_table
  viewer_section
} >"$tmp"
mv "$tmp" "$out"
trap - EXIT
