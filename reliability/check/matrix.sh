#!/usr/bin/env bash
# The build matrix: the whole test suite built and run with GCC and Clang, each at -O0 and at -O2
# with fortified sources and stack protection (whose checking longjmp aborts on a jump into a
# frame that is not live), and with the address and undefined-behaviour sanitizers of each,
# halting on the first report; the task-frame tests of the sanitizer builds run once more with
# the sanitizer's fake stacks (detect_stack_use_after_return), where a task's locals whose
# address is taken live off the stack. Then the scripted demonstration traces of all builds must be
# byte-identical. Usage: matrix.sh [BUILD_DIR] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build}/matrix")
jobs=${2:-$(nproc)}

hardened="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong"
sanitized="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
# GCC's sanitizer instrumentation makes -Wmaybe-uninitialized report the standard library's
# std::function inside std::regex, falsely.
gcc_sanitized="$sanitized -Wno-maybe-uninitialized"
names=(gcc-O0 gcc-O2-hardened gcc-asan-ubsan clang-O0 clang-O2-hardened clang-asan-ubsan)
compilers=(g++ g++ g++ clang++ clang++ clang++)
flags=("-O0" "$hardened" "$gcc_sanitized" "-O0" "$hardened" "$sanitized")

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

start=$SECONDS
mkdir -p "$out"
# All builds at once, each with its share of the cores.
share=$(((jobs + ${#names[@]} - 1) / ${#names[@]}))
pids=()
for i in "${!names[@]}"; do
  (
    cmake -S "$root" -B "$out/${names[i]}" -G Ninja -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_CXX_COMPILER="${compilers[i]}" -DCMAKE_CXX_FLAGS="${flags[i]}" &&
      cmake --build "$out/${names[i]}" -j "$share"
  ) >"$out/${names[i]}.build.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
  if ! wait "${pids[i]}"; then
    echo "matrix: build ${names[i]} failed:"
    tail -40 "$out/${names[i]}.build.log"
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "matrix: ${#names[@]} builds in $((SECONDS - start)) s"

# The suites one build after another, so that the tests on the real clock have the cores.
for name in "${names[@]}"; do
  t=$SECONDS
  if ! ctest --test-dir "$out/$name" --output-on-failure --no-tests=error -j "$jobs" \
    >"$out/$name.test.log" 2>&1; then
    echo "matrix: tests of $name failed:"
    grep -v '^ *[0-9]*/[0-9]* Test *#.*Passed' "$out/$name.test.log" | tail -80
    exit 1
  fi
  echo "matrix: $name: $(grep -o '[0-9]*% tests passed.*' "$out/$name.test.log" || true)," \
    "$((SECONDS - t)) s"
  if [[ $name == *asan* ]]; then
    if ! ASAN_OPTIONS=$ASAN_OPTIONS:detect_stack_use_after_return=1 \
      "$out/$name/tests/task_frame_tests" >"$out/$name.fake-stack.log" 2>&1; then
      echo "matrix: task-frame tests of $name with fake stacks failed:"
      tail -40 "$out/$name.fake-stack.log"
      exit 1
    fi
  fi
  mkdir -p "$out/$name/traces"
  "$out/$name/reliability/demo_traces" "$out/$name/traces"
done

for trace in reference_run.trace early_ticks_run.trace; do
  files=()
  for name in "${names[@]}"; do files+=("$out/$name/traces/$trace"); done
  bash "$root/reliability/check/compare_traces.sh" "${files[@]}"
done
echo "matrix: passed in $((SECONDS - start)) s"
