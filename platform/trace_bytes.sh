#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trace_bytes.sh RUN FIRMWARE [TOOL] - runs one demonstration on a board (its run.sh RUN, with
# TOOL its emulator or harness) in a folder of its own and prints what its trace takes:
# "trace: run=N switch=M format=F", N the bytes of the trace file of the one run (header and footer
# included), M the bytes of a traced switch: the scheduler's entry line and a resume line (each
# with the newlines it begins with), each on average over the run.
set -euo pipefail
if (($# < 2 || $# > 3)); then
    echo "usage: $0 RUN FIRMWARE [TOOL]" >&2
    exit 2
fi
run=$(realpath "$1") firmware=$(realpath "$2") tool=${3:-}
work=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
(cd "${work:?}" && ulimit -f 65536 && printf q | timeout 240 bash "$run" "$firmware" ${tool:+"$tool"} \
    >/dev/null)
run_bytes=$(wc -c <"$work/debug_result.c")
# A compact trace (the boards' default): its bytes, and those of a switch's two records, the
# entry (ID, task, count) and the resume (ID, task), as the record format fixes them.
if [[ $(head -c 4 "$work/debug_result.c" | od -An -tx1 | tr -d ' ') == 7f434b54 ]]; then
    echo "trace: run=$run_bytes switch=5 format=compact"
    exit 0
fi
# Each line of the file lost the newline that begins it: a line's bytes are its length plus one,
# and the entry line has the empty line of its second newline before it. A tick may fall between
# the two lines (on the ATmega boards at every entry), so the two are averaged apart.
switch_bytes=$(awk '/^ == ON_SCHEDULE_ENTRY: / { entry += length($0) + 2; entries++ }
    /^ >> ON_SCHEDULE_\*(RR_NEW|EVENT)\*/ { resume += length($0) + 1; resumes++ }
    END { if (entries == 0 || resumes == 0) exit 1
          printf "%d", entry / entries + resume / resumes + 0.5 }' "$work/debug_result.c")
echo "trace: run=$run_bytes switch=$switch_bytes format=text"
