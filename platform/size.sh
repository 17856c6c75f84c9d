#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# size.sh SIZE NM KERNEL_LIBRARY FIRMWARE - the footprint of a board's firmware: the lines
# "kernel: text=N data=N bss=N" (the kernel's own objects) and "firmware: text=N data=N bss=N"
# (the whole image), then the kernel's objects one by one and its records Task and OS in RAM.
set -euo pipefail
if (($# != 4)); then
    echo "usage: $0 SIZE NM KERNEL_LIBRARY FIRMWARE" >&2
    exit 2
fi
size=$1 nm=$2 lib=$3 elf=$4

"$size" -t "$lib" | awk '$6 == "(TOTALS)" { printf "kernel: text=%d data=%d bss=%d\n", $1, $2, $3 }'
"$size" "$elf" | awk 'NR == 2 { printf "firmware: text=%d data=%d bss=%d\n", $1, $2, $3 }'

echo "Kernel objects ($(basename "$lib")), bytes:"
"$size" -t "$lib" | awk 'NR == 1 { printf "  %-22s %6s %6s %6s\n", "object", "text", "data", "bss"; next }
    { name = $6 == "(TOTALS)" ? "total" : $6; sub(/\.cpp\.obj$/, "", name);
      printf "  %-22s %6d %6d %6d\n", name, $1, $2, $3 }'

echo "Kernel records in RAM, bytes:"
"$nm" -S -C -t d "$lib" | awk '$4 == "Task" || $4 == "OS" { printf "  %-22s %6d\n", $4, $2 + 0; total += $2 }
    END { printf "  %-22s %6d\n", "total", total }'
