#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compact_random_programs_test.sh TEXT COMPACT VIEWER SEEDS - the random task programs of seeds
# 1 to SEEDS, run by TEXT and COMPACT (random_program_traces built with the text and the compact
# kernel): `VIEWER decode` turns each compact trace into the text trace's bytes.
set -euo pipefail
if (($# != 4)); then
    echo "usage: $0 TEXT COMPACT VIEWER SEEDS" >&2
    exit 2
fi
text=$(realpath "$1") compact=$(realpath "$2") viewer=$(realpath "$3") seeds=$4
work=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
ulimit -f 102400 # a runaway trace stops at 100 MiB
mkdir -p "${work:?}/text" "${work:?}/compact" "${work:?}/decoded"
"$text" 1 "$seeds" "${work:?}/text"
"$compact" 1 "$seeds" "${work:?}/compact"

failed=0 text_bytes=0 compact_bytes=0
for ((seed = 1; seed <= seeds; seed++)); do
    name=$seed.trace
    if [[ $(head -c 4 "$work/compact/$name" | od -An -tx1 | tr -d ' ') != 7f434b54 ]]; then
        echo "FAIL seed $seed: the compact trace does not begin with 0x7F CKT"
        failed=1
        continue
    fi
    if ! "$viewer" decode "$work/compact/$name" -o "$work/decoded/$name"; then
        echo "FAIL seed $seed: decode refused the compact trace"
        failed=1
        continue
    fi
    if ! cmp -s "$work/text/$name" "$work/decoded/$name"; then
        echo "FAIL seed $seed: the decoded trace differs from the text form's:"
        diff "$work/text/$name" "$work/decoded/$name" | head -10 || true
        failed=1
    fi
    text_bytes=$((text_bytes + $(wc -c <"$work/text/$name")))
    compact_bytes=$((compact_bytes + $(wc -c <"$work/compact/$name")))
done
# An empty trace on both sides would decode alike and prove nothing.
if ((text_bytes < seeds * 1000)); then
    echo "FAIL: $text_bytes bytes of text for $seeds programs"
    failed=1
fi
echo "$seeds programs: text $text_bytes bytes, compact $compact_bytes bytes"
exit $failed
