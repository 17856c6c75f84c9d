#!/usr/bin/env bash
# Fuzzes the random task programs with libFuzzer, under the address and undefined-behaviour
# sanitizers, for a bounded time; the corpus is kept in the build directory between runs and a
# failing input is left there too. Usage: fuzz.sh [BUILD_DIR] [SECONDS] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build}/fuzz")
seconds=${2:-60}
jobs=${3:-$(nproc)}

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
echo "fuzz: no invariant broken in $seconds s ($(ls "$out/corpus" | wc -l) inputs in the corpus)"
