#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run.sh FIRMWARE [QEMU] - runs the firmware under QEMU's mps2-an386 board, as the mps2-an385's
# run.sh does.
set -euo pipefail
MPS2_MACHINE=mps2-an386 exec bash "$(dirname "$0")/../mps2-an385/run.sh" "$@"
