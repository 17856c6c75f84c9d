#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static analysis of kernel/, app/ and trace/ with clang-tidy and cppcheck and the configurations
# beside this script, then the format of every C++ file (format.sh --check); any finding fails.
# Usage: static_analysis.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/reliability/check
out=$(realpath -m "${1:-$root/build}/analysis")
: "${out:?}"
cd "$root"

# clang-tidy reads the compile commands of a Clang configuration (nothing needs building).
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DCOOPKERNEL_WERROR=ON >/dev/null
sources=(kernel/*.cpp app/*.cpp trace/*.cpp)
clang-tidy -p "$out" --config-file="$here/clang-tidy.yaml" --quiet "${sources[@]}" 2>/dev/null
echo "static analysis: clang-tidy found nothing in ${#sources[@]} files"

# COOPKERNEL_VERSION stands for the version string CMake defines for the host library.
cppcheck --enable=all --std=c++20 --language=c++ --error-exitcode=1 --quiet --inline-suppr \
  --suppressions-list="$here/cppcheck-suppressions.txt" -I kernel -I platform/port -I app -I platform/desktop -I trace \
  -DCOOPKERNEL_VERSION='"0.0.0"' \
  --template='{file}:{line}: {severity}: {message} [{id}]' kernel app trace/*.cpp trace/fuzz
echo "static analysis: cppcheck found nothing in kernel/, app/ and trace/"

# Every C++ file follows the project's .clang-format; `make format` applies it.
bash "$here/format.sh" --check
