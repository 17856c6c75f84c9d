#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script of the tree (as list_scripts.sh finds them); any
# finding fails. A finding that is meant is suppressed at its line with a comment saying why.
# Usage: shellcheck_scripts.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "${here:?}/../.." && pwd)

if ! command -v shellcheck >/dev/null; then
  echo "shellcheck: not installed: apt-get install shellcheck (bash .ci/install-deps check)" >&2
  exit 1
fi
listed=$(bash "${here:?}/list_scripts.sh")
mapfile -t scripts <<<"$listed"
((${#scripts[@]} > 0)) || { echo "shellcheck: no scripts found" >&2; exit 1; }
cd "${root:?}"
shellcheck --external-sources -- "${scripts[@]}"
echo "shellcheck: nothing found in ${#scripts[@]} scripts"
