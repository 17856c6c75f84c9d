#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes the random task programs, then the trace viewer's reader and views, with libFuzzer, under
# the address and undefined-behaviour sanitizers, each for a bounded time; the corpora are kept in
# the build directory between runs and a failing input is left there too.
# Usage: fuzz.sh [BUILD_DIR] [SECONDS] [JOBS] [TRACE_SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build}/fuzz")
: "${out:?}"
seconds=${2:-60}
jobs=${3:-$(nproc)}
trace_seconds=${4:-30}

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCOOPKERNEL_FUZZ=ON -DCOOPKERNEL_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs" --target random_programs_fuzz >/dev/null
mkdir -p "$out/corpus" "$out/failures"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$out/reliability/random_programs_fuzz" -max_total_time="$seconds" -max_len=256 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/failures/" "$out/corpus" 2>"$out/fuzz.log" || {
  tail -60 "$out/fuzz.log"
  echo "fuzz: failed; replay the input in $out/failures/ with $out/reliability/random_programs_fuzz FILE"
  exit 1
}
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' "$out/fuzz.log" || true
echo "fuzz: no invariant broken in $seconds s ($(find "$out/corpus" -mindepth 1 -maxdepth 1 | wc -l) inputs in the corpus)"

# The trace viewer: the fuzzer's bytes are a trace file, seeded with a whole demonstration trace
# of one run of the reference branch (in this build the generator's timeout branch and its
# second runs stop with a sanitizer report in the demonstration's Task0).
cmake --build "$out" -j "$jobs" --target trace_views_fuzz demo_trace_gen >/dev/null
mkdir -p "$out/trace-corpus" "$out/trace-failures"
(ulimit -f 102400 && printf q | "$out/trace/tests/demo_trace_gen" reference "$out/trace-seed" >/dev/null)
cp "$out/trace-seed/debug_result.c" "$out/trace-corpus/seed-reference"
"$out/trace/trace_views_fuzz" -max_total_time="$trace_seconds" -max_len=131072 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/trace-failures/" "$out/trace-corpus" \
  2>"$out/trace-fuzz.log" || {
  tail -60 "$out/trace-fuzz.log"
  echo "fuzz: failed; replay the input in $out/trace-failures/ with $out/trace/trace_views_fuzz FILE"
  exit 1
}
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' "$out/trace-fuzz.log" || true
echo "fuzz: the trace viewer broke no invariant in $trace_seconds s ($(find "$out/trace-corpus" -mindepth 1 -maxdepth 1 | wc -l) inputs in the corpus)"
