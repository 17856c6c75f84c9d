#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The project's C++ format (.clang-format) on every C++ file git knows: applied in place, or with
# --check only verified, failing on the first file that would change (as make check does).
# Usage: format.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "${root:?}"
command -v clang-format >/dev/null || {
  echo "format: clang-format missing: apt-get install clang-format" >&2
  exit 1
}
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --check ]]; then
  clang-format --dry-run --Werror "${files[@]}"
  echo "format: clang-format found nothing to change in ${#files[@]} files"
else
  clang-format -i "${files[@]}"
  echo "format: ${#files[@]} files formatted"
fi
