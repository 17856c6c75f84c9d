#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh FIRMWARE SIMAVR_BOARD - runs the firmware on a simulated atmega328p in the current folder
# with the harness SIMAVR_BOARD (platform/avr/harness): standard input and output are the
# console, the trace debug_result.c is written here, and the exit status is the firmware's.
set -euo pipefail
if (($# != 2)); then
    echo "usage: $0 FIRMWARE SIMAVR_BOARD" >&2
    exit 2
fi
exec "$2" atmega328p shared "$1"
