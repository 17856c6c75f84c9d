#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kernel_portable_core_test.sh CXX KERNEL_DIR - the kernel's sources, with their lines not planned
# (as on the boards), compile as C++14 without any header of the C++ library (-nostdinc++), with
# warnings as errors, and without vfprintf: what avr-gcc and a bare RISC-V toolchain need.
set -euo pipefail
if (($# != 2)); then
    echo "usage: $0 CXX KERNEL_DIR" >&2
    exit 2
fi
cxx=$1 kernel=$2
failed=0
for source in "$kernel"/os_*.cpp; do
  if ! "$cxx" -std=c++14 -nostdinc++ -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
    -DCOOPKERNEL_KERNEL_SOURCE -DCOOPKERNEL_LIBRARY_SOURCE -DCOOPKERNEL_TRACE_NO_VFPRINTF -I"$kernel" -I"$kernel/../platform/port" "$source"; then
    echo "FAIL: $(basename "$source") does not compile as C++14 on the C library's headers"
    failed=1
  fi
done
((failed == 0)) && echo "every kernel source compiles as C++14 on the C library's headers"
exit $failed
