#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The build matrix: the whole test suite built and run with GCC and Clang, each at -O0 and at -O2
# with fortified sources and stack protection (whose checking longjmp aborts on a jump into a
# frame that is not live), each as a packager builds it (Release with Debian's hardening flags
# from dpkg-buildflags), and with the address and undefined-behaviour sanitizers of each,
# halting on the first report; every build with warnings as errors. The builds are the check
# presets of CMakePresets.json (GCC's sanitizer build has -Wno-maybe-uninitialized, since its
# instrumentation makes that warning report std::function inside std::regex, falsely). The
# task-frame tests of the sanitizer builds run once more with the sanitizer's fake stacks
# (detect_stack_use_after_return), where a task's locals whose address is taken live off the
# stack. Then the scripted demonstration traces of all builds must be
# byte-identical. Usage: matrix.sh [BUILD_DIR] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build}/matrix")
: "${out:?}"
jobs=${2:-$(nproc)}

names=(gcc-O0 gcc-O2-hardened gcc-asan-ubsan clang-O0 clang-O2-hardened clang-asan-ubsan
       gcc-release-debian clang-release-debian gcc-O2-hardened-builtin clang-O2-hardened-builtin
       gcc-asan-ubsan-builtin clang-asan-ubsan-builtin)

# The Debian builds take their flags from the environment, as a package build passes them.
command -v dpkg-buildflags >/dev/null || {
  echo "matrix: dpkg-buildflags missing: apt-get install dpkg-dev" >&2
  exit 1
}
debian_env=(CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
            LDFLAGS="$(dpkg-buildflags --get LDFLAGS)")

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

start=$SECONDS
mkdir -p "$out"
# All builds at once, each with its share of the cores.
share=$(((jobs + ${#names[@]} - 1) / ${#names[@]}))
pids=()
for i in "${!names[@]}"; do
  (
    env=()
    [[ ${names[i]} != *-debian ]] || env=("${debian_env[@]}")
    cd "$root" &&
      env "${env[@]}" cmake --preset "${names[i]}" -B "$out/${names[i]}" &&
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
  scratch=$out/$name/scratch # the tests' TMPDIR, which they must leave empty
  rm -rf "${scratch:?}" && mkdir -p "${scratch:?}"
  if ! TMPDIR=$scratch ctest --test-dir "$out/$name" --output-on-failure --no-tests=error \
    -j "$jobs" >"$out/$name.test.log" 2>&1; then
    echo "matrix: tests of $name failed:"
    grep -v '^ *[0-9]*/[0-9]* Test *#.*Passed' "$out/$name.test.log" | tail -80
    exit 1
  fi
  echo "matrix: $name: $(grep -o '[0-9]*% tests passed.*' "$out/$name.test.log" || true)," \
    "$((SECONDS - t)) s"
  if [[ $name == *asan* ]]; then
    filter=()
    [[ $name != clang-asan-ubsan-builtin ]] || filter=(--gtest_filter=-FrameOverflow.*:Stretches/StretchOverflow.*)
    if ! ASAN_OPTIONS=$ASAN_OPTIONS:detect_stack_use_after_return=1 \
      "$out/$name/tests/task_frame_tests" "${filter[@]}" >"$out/$name.fake-stack.log" 2>&1; then
      echo "matrix: task-frame tests of $name with fake stacks failed:"
      tail -40 "$out/$name.fake-stack.log"
      exit 1
    fi
  fi
  if [[ -n $(ls -A "$scratch") ]]; then
    echo "matrix: tests of $name left behind in $scratch: $(ls -A "$scratch")"
    exit 1
  fi
  rmdir "$scratch"
  mkdir -p "$out/$name/traces"
  "$out/$name/reliability/demo_traces" "$out/$name/traces"
done

for trace in reference_run.trace early_ticks_run.trace; do
  files=()
  for name in "${names[@]}"; do files+=("$out/$name/traces/$trace"); done
  bash "$root/reliability/check/compare_traces.sh" "${files[@]}"
done
echo "matrix: passed in $((SECONDS - start)) s"
