#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The built program's demonstration under Valgrind's memcheck with input q, in a scratch
# directory: any memcheck error, leak included, fails, and so does a run that does not end with
# status 0 and a complete trace. Usage: memcheck.sh [BUILD_DIR] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build}/release")
: "${out:?}"
jobs=${2:-$(nproc)}

# The program as `make build` makes it.
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCOOPKERNEL_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs" --target coopkernel >/dev/null

scratch=$(mktemp -d) || { echo "memcheck: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${scratch:?}"' EXIT
cd "${scratch:?}"
ulimit -f 102400 # one run's trace is far below 100 MiB; a runaway stops there
status=0
printf q | valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=all --track-origins=yes "$out/app/coopkernel" >console.txt \
  2>valgrind.txt || status=$?
if ((status != 0)) || [[ -s valgrind.txt ]]; then
  echo "memcheck: the program ended with status $status:"
  cat valgrind.txt
  exit 1
fi
footer=$'\n\n --- END OF FILE ---'
if [[ $(tail -c ${#footer} debug_result.c) != "$footer" ]]; then
  echo "memcheck: the trace has no footer"
  exit 1
fi
if ! grep -q 'task1 Tick >= 15 ... OS_Terminate' debug_result.c; then
  echo "memcheck: the demonstration did not run to its end"
  exit 1
fi
echo "memcheck: no errors in a demonstration run ($(wc -c <debug_result.c) bytes of trace)"
