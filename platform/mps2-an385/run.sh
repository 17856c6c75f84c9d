#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh FIRMWARE [QEMU] - runs the firmware under QEMU in the current folder: standard input and
# output are the board's serial console, the trace debug_result.c is written here through
# semihosting, and the exit status is the firmware's. MPS2_MACHINE names the board (mps2-an385
# unless set; platform/mps2-an386/run.sh sets it).
set -euo pipefail
if (($# < 1 || $# > 2)); then
    echo "usage: $0 FIRMWARE [QEMU]" >&2
    exit 2
fi
exec "${2:-qemu-system-arm}" -M "${MPS2_MACHINE:-mps2-an385}" -display none -monitor none \
    -serial stdio -semihosting-config enable=on,target=native -kernel "$1"
