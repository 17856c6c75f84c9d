#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# size.sh SIZE NM KERNEL_LIBRARY FIRMWARE [TARGET...] - the footprint of a board's firmware: the
# lines "kernel: text=N data=N bss=N" (the kernel's own objects) and "firmware: text=N data=N
# bss=N" (the whole image), then the kernel's objects one by one and its records Task and OS in
# RAM. Each TARGET, such as text<=12000 or data+bss<=1536, bounds a sum of the firmware's
# sections: it is printed as "target: firmware SUM=N <= LIMIT: met" or "... missed", and the
# script fails after the listing when one is missed.
set -euo pipefail
if (($# < 4)); then
    echo "usage: $0 SIZE NM KERNEL_LIBRARY FIRMWARE [TARGET...]" >&2
    exit 2
fi
size=$1 nm=$2 lib=$3 elf=$4
shift 4

"$size" -t "$lib" | awk '$6 == "(TOTALS)" { printf "kernel: text=%d data=%d bss=%d\n", $1, $2, $3 }'
"$size" "$elf" | awk 'NR == 2 { printf "firmware: text=%d data=%d bss=%d\n", $1, $2, $3 }'

echo "Kernel objects ($(basename "$lib")), bytes:"
"$size" -t "$lib" | awk 'NR == 1 { printf "  %-22s %6s %6s %6s\n", "object", "text", "data", "bss"; next }
    { name = $6 == "(TOTALS)" ? "total" : $6; sub(/\.cpp\.obj$/, "", name);
      printf "  %-22s %6d %6d %6d\n", name, $1, $2, $3 }'

echo "Kernel records in RAM, bytes:"
"$nm" -S -C -t d "$lib" | awk '$4 == "Task" || $4 == "OS" { printf "  %-22s %6d\n", $4, $2 + 0; total += $2 }
    END { printf "  %-22s %6d\n", "total", total }'

(($# > 0)) || exit 0 # no targets
declare -A section_bytes
read -r 'section_bytes[text]' 'section_bytes[data]' 'section_bytes[bss]' < <("$size" "$elf" |
    awk 'NR == 2 { print $1, $2, $3 }')
missed=0
for target in "$@"; do
    if [[ ! $target =~ ^((text|data|bss)(\+(text|data|bss))*)\<=([0-9]+)$ ]]; then
        echo "$0: a target is a sum of text, data and bss, <= and a number of bytes: $target" >&2
        exit 2
    fi
    sum=${BASH_REMATCH[1]} limit=${BASH_REMATCH[5]} bytes=0
    for section in ${sum//+/ }; do
        bytes=$((bytes + section_bytes[$section]))
    done
    if ((bytes <= limit)); then
        echo "target: firmware $sum=$bytes <= $limit: met"
    else
        echo "target: firmware $sum=$bytes <= $limit: missed"
        missed=1
    fi
done
exit "$missed"
