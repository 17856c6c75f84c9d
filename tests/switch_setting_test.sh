#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the COOPKERNEL_SWITCH setting of the kernel's build in a parent project that takes the
# kernel as a subdirectory: each value's configure status and message, and the public definition
# that reaches the application's code, which compiles its switch point.
# Usage: switch_setting_test.sh SOURCE_DIR CXX
set -euo pipefail
source_dir=$(realpath "$1")
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "${work:?}"' EXIT

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(parent LANGUAGES CXX)
set(COOPKERNEL_HOST OFF CACHE BOOL "")
add_subdirectory("$source_dir" coopkernel)
file(GENERATE OUTPUT \${CMAKE_BINARY_DIR}/definitions.txt
     CONTENT "\$<TARGET_PROPERTY:coopkernel::kernel,INTERFACE_COMPILE_DEFINITIONS>\n")
CMAKE

# setting | configure status | what definitions.txt holds, or the end of the error message
cases=(
  "standard|0|COOPKERNEL_FRAME_ROOM=1024"
  "builtin|0|COOPKERNEL_FRAME_ROOM=1024;COOPKERNEL_SWITCH_BUILTIN"
  "fast|1|COOPKERNEL_SWITCH is 'fast': standard or builtin"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r setting want_status want <<<"$c"
  build=$work/build-$setting
  status=0
  cmake -S "$work/parent" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCOOPKERNEL_SWITCH="$setting" \
    >"$work/out" 2>&1 || status=$?
  if ((status != 0)); then status=1; fi
  got=
  if ((status == 0)); then
    got=$(cat "$build/definitions.txt")
  elif grep -qF "$want" "$work/out"; then
    got=$want
  fi
  if [[ $status != "$want_status" || $got != "$want" ]]; then
    echo "FAIL $setting: status $status (want $want_status), got '$got' (want '$want')"
    cat "$work/out"
    failed=1
  else
    echo "ok   $setting"
  fi
done
exit $failed
