#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# no_printf_family.sh NM FIRMWARE - fails when the firmware links any of the printf family
# (printf, fprintf, vfprintf, sprintf, snprintf, their newlib forms such as _vfprintf_r or
# iprintf): every symbol whose name holds "printf", listed.
set -euo pipefail
if (($# != 2)); then
    echo "usage: $0 NM FIRMWARE" >&2
    exit 2
fi
nm=$1 firmware=$2
symbols=$("$nm" --defined-only "$firmware" | awk '{ print $NF }')
# A listing without the entry point is no listing of a firmware, and would find nothing.
if ! grep -qx 'main' <<<"$symbols"; then
    echo "FAIL: $nm lists no main in $firmware"
    exit 1
fi
if found=$(grep 'printf' <<<"$symbols"); then
    echo "FAIL: $firmware links the printf family:" "${found//$'\n'/ }"
    exit 1
fi
echo "$firmware: no printf family"
