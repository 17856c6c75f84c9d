#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh FIRMWARE [QEMU] - runs the firmware under QEMU's RISC-V virt machine in the current
# folder, without a boot loader: standard input and output are the serial console, the trace
# debug_result.c is written here through semihosting, and the exit status is the firmware's.
set -euo pipefail
if (($# < 1 || $# > 2)); then
    echo "usage: $0 FIRMWARE [QEMU]" >&2
    exit 2
fi
exec "${2:-qemu-system-riscv32}" -M virt -bios none -display none -monitor none -serial stdio \
    -semihosting-config enable=on,target=native -kernel "$1"
