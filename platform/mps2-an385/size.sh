#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# size.sh KERNEL_LIBRARY SIZE NM - prints the footprint of the kernel's own objects as built for
# the board: text, data and bss of each object, and the RAM of the kernel records Task and OS.
set -euo pipefail
if (($# != 3)); then
    echo "usage: $0 KERNEL_LIBRARY SIZE NM" >&2
    exit 2
fi
lib=$1 size=$2 nm=$3

echo "Kernel objects ($(basename "$lib")), bytes:"
"$size" -t "$lib" | awk 'NR == 1 { printf "  %-22s %6s %6s %6s\n", "object", "text", "data", "bss"; next }
    { name = $6 == "(TOTALS)" ? "total" : $6; sub(/\.cpp\.obj$/, "", name); 
      printf "  %-22s %6d %6d %6d\n", name, $1, $2, $3 }'

echo "Kernel records in RAM, bytes:"
"$nm" -S -C -t d "$lib" | awk '$4 == "Task" || $4 == "OS" { printf "  %-22s %6d\n", $4, $2; total += $2 }
    END { printf "  %-22s %6d\n", "total", total }'
