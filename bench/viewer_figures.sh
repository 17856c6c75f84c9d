#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# viewer_figures.sh - what coopkernel-trace costs on a long trace. Writes three runs of the
# pipeline example on the scripted clock, repeats its second run until the trace holds some
# 100 MB, and measures, on that file, `awk 'END { print NR }'` and each view: its wall time and
# its peak memory (awk and summary the median of five runs each); then the summary's JSON form,
# and summary and vcd reading the trace from a pipe on standard input, which they copy into a
# temporary file first (made here: TMPDIR is the scratch folder). Checks the targets: summary at
# most 5 times the awk's time; summary (either form, from the file or a pipe) and vcd (from the
# file or a pipe) within 64 MiB; svg and json within their output's size plus 64 MiB. A target
# missed is printed as MISSED and fails the script, as does a command that cannot run. With
# JSON, the figures also go to that file, for performance_doc.sh.
# Usage: viewer_figures.sh PIPELINE PEAK_RSS TRACE_TOOL [JSON]
set -euo pipefail
export LC_ALL=C

if (($# != 3 && $# != 4)); then
  echo "usage: $0 PIPELINE PEAK_RSS TRACE_TOOL [JSON]" >&2
  exit 2
fi
json_out=""
if (($# == 4)); then
  json_out=$(realpath -m "$4")
fi
for tool in "$1" "$2" "$3"; do
  if [[ ! -x $tool ]]; then
    echo "$0: $tool is not built" >&2
    exit 2
  fi
done
program=$(realpath "$1")
peak=$(realpath "$2")
trace_tool=$(realpath "$3")
scratch=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${scratch:?}"' EXIT
cd "${scratch:?}"
export TMPDIR=${scratch:?} # the viewer's temporary files

# Three runs; the second, which starts from the state the first left, is what every later run
# does again.
(ulimit -f 102400 && printf 'aaq' | COOPKERNEL_CLOCK=scripted timeout 60 "$program" >/dev/null)
mapfile -t ends < <(grep -n '^ OS terminated \.\.\. quit: q' debug_result.c | cut -d: -f1)
first_end=${ends[0]}
second_end=${ends[1]}
(ulimit -f 400000 &&
  awk -v first="$first_end" -v second="$second_end" -v want=100000000 '
    NR <= first { head = head $0 "\n"; next }
    NR <= second { run = run $0 "\n"; next }
    { tail = tail $0 "\n" }
    END {
      printf "%s", head
      for (size = length(head) + length(tail); size < want; size += length(run)) printf "%s", run
      printf "%s", tail
    }' debug_result.c >long.c)
bytes=$(stat -c %s long.c)
runs=$(grep -c '^ ON_EXECUTE_ENTRY' long.c)
echo
echo "Viewer costs: a trace of the pipeline example, $bytes bytes, $runs runs"
printf '  %-40s %9s %11s\n' "command" "seconds" "peak MiB"

status=0
# The ratio of summary to awk is taken from five runs of each, one after the other in turn, as the
# median of each: one run of either on a shared machine may take twice its time.
awk_runs=()
summary_runs=()
for _ in 1 2 3 4 5; do
  read -r t _ < <("$peak" awk.out awk 'END { print NR }' long.c)
  awk_runs+=("$t")
  if read -r t _ < <("$peak" view.out "$trace_tool" summary long.c || true) && [[ -n ${t:-} ]]; then
    summary_runs+=("$t")
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk_s=$(median "${awk_runs[@]}")
printf '  %-40s %9.3f %11s\n' "awk 'END { print NR }' (median of 5)" "$awk_s" "-"
declare -A secs mib outputs
views=(summary vcd svg json summary_json summary_pipe vcd_pipe)
declare -A labels=([summary_json]="summary --json" [summary_pipe]="summary - (from a pipe)"
  [vcd_pipe]="vcd - (from a pipe)")
for view in "${views[@]}"; do
  input=/dev/null
  case $view in
    summary) args=(summary long.c) ;;
    summary_json) args=(summary --json long.c) ;;
    summary_pipe) args=(summary -) input=long.c ;;
    vcd_pipe) args=(vcd - -o "out.$view") input=long.c ;;
    *) args=("$view" long.c -o "out.$view") ;;
  esac
  # Standard input from cat is a pipe, which can be read only once.
  if ! read -r s kib < <("$peak" "view.out" "$trace_tool" "${args[@]}" < <(cat "$input") || true) ||
    [[ -z ${kib:-} ]]; then
    echo "  $view: did not run" >&2
    status=1
    continue
  fi
  secs[$view]=$s
  if [[ $view == summary && ${#summary_runs[@]} -eq 5 ]]; then
    secs[$view]=$(median "${summary_runs[@]}")
  fi
  mib[$view]=$((kib / 1024))
  outputs[$view]=$(((($(stat -c %s "out.$view" 2>/dev/null || stat -c %s view.out)) + 1048575) / 1048576))
  label="coopkernel-trace ${labels[$view]:-$view}"
  [[ $view == summary ]] && label="$label (median of 5)"
  printf '  %-40s %9.3f %11d\n' "$label" "${secs[$view]}" "${mib[$view]}"
done

echo
echo "Targets:"
check() { # NAME PASSED
  if [[ $2 == 1 ]]; then
    echo "  $1: met"
  else
    echo "  $1: MISSED"
    status=1
  fi
}
# The target is checked on the ratio itself, not on its rounded figure.
exact=$(awk -v a="${secs[summary]:-0}" -v b="$awk_s" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')
ratio=$(awk -v r="$exact" 'BEGIN { printf "%.2f", r }')
check "summary at most 5 x awk's time (is ${ratio} x)" \
  "$(awk -v r="$exact" 'BEGIN { print (r > 0 && r <= 5) ? 1 : 0 }')"
for view in summary vcd summary_json summary_pipe vcd_pipe; do
  check "${labels[$view]:-$view} within 64 MiB (is ${mib[$view]:-?} MiB)" \
    "$(( ${mib[$view]:-99999} <= 64 ? 1 : 0 ))"
done
for view in svg json; do
  check "$view within its output (${outputs[$view]:-?} MiB) + 64 MiB (is ${mib[$view]:-?} MiB)" \
    "$(( ${mib[$view]:-99999} <= ${outputs[$view]:-0} + 64 ? 1 : 0 ))"
done
if [[ -n $json_out ]]; then
  {
    printf '{"bytes": %s, "runs": %s, "awk_s": %s' "$bytes" "$runs" "$awk_s"
    printf ', "summary_ratio": %s' "$ratio"
    for view in "${views[@]}"; do
      printf ', "%s": {"s": %s, "mib": %s, "output_mib": %s}' "$view" "${secs[$view]:-null}" \
        "${mib[$view]:-null}" "${outputs[$view]:-null}"
    done
    printf ', "met": %s}\n' "$((status == 0 ? 1 : 0))"
  } >"${json_out:?}"
fi
exit $status
