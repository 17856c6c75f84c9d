#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares trace files byte for byte with the first one; on a difference shows the first
# differing line of both and fails. Usage: compare_traces.sh FIRST OTHER...
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 FIRST OTHER..." >&2
  exit 2
fi
first=$1
shift
[[ -s $first ]] || { echo "compare: $first is missing or empty"; exit 1; }
for other in "$@"; do
  if ! cmp -s "$first" "$other"; then
    # The line of the first differing byte (or where the shorter file ends).
    where=$( (cmp "$first" "$other" 2>&1 || true) | sed -n 's/.*line \([0-9]*\).*/\1/p')
    echo "compare: $other differs from $first"
    echo "  $(cmp "$first" "$other" 2>&1 || true)"
    if [[ -n $where ]]; then
      echo "  first differing line $where:"
      echo "  < $(sed -n "${where}p" "$first")"
      echo "  > $(sed -n "${where}p" "$other")"
    fi
    exit 1
  fi
done
echo "compare: $(basename "$first") is byte-identical in $(($# + 1)) builds"
