#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests compare_traces.sh: identical traces pass; a changed line fails and is shown from both
# files; a trace that stops early fails. Usage: compare_traces_test.sh COMPARE_SCRIPT
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 COMPARE_SCRIPT" >&2
  exit 2
fi
compare=$1
dir=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${dir:?}"' EXIT
printf '\n one\n two\n three' >"${dir:?}/a"
cp "${dir:?}/a" "${dir:?}/same"
printf '\n one\n two\n thr3e' >"${dir:?}/changed"
printf '\n one\n two' >"${dir:?}/short"

bash "$compare" "$dir/a" "$dir/same" >/dev/null
if out=$(bash "$compare" "$dir/a" "$dir/same" "$dir/changed"); then
  echo "a changed line passed"
  exit 1
fi
grep -qx '  first differing line 4:' <<<"$out" || { echo "no line number in: $out"; exit 1; }
if ! grep -qx '  <  three' <<<"$out" || ! grep -qx '  >  thr3e' <<<"$out"; then
  echo "the lines are not shown: $out"
  exit 1
fi
if bash "$compare" "$dir/a" "$dir/short" >/dev/null; then
  echo "a shorter trace passed"
  exit 1
fi
echo "compare_traces.sh: ok"
