#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compact_decode_errors_test.sh VIEWER - `VIEWER decode` on damaged compact traces: a cut-off
# record or an ID the table has not ends the decoding with exit status 2 and "FILE: byte N: ..."
# on standard error, the text of the records before it on standard output; four bytes that are not
# the magic make a text trace, written as it is.
set -euo pipefail
if (($# != 1)); then
    echo "usage: $0 VIEWER" >&2
    exit 2
fi
viewer=$(realpath "$1")
work=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
ulimit -f 10240

# name | bytes (printf %b) | exit status | standard error after "FILE: " | standard output
cases=(
    'unknown ID|\x7fCKT\xfe|2|byte 4: record of line 254, which the table has not|'
    'record cut off after a whole one|\x7fCKT\x01\x02|2|byte 5: record of line 2 cut off|\n --- START OF FILE ---'
    'application line cut off|\x7fCKT\x00\x05\x00ab|2|byte 4: an application'"'"'s line cut off|'
    'application line length cut off|\x7fCKT\x00\x05|2|byte 4: an application'"'"'s line cut off|'
    'bad magic: a text trace|\x7fCKX\x01|0||\x7fCKX\x01'
)
failed=0
for case in "${cases[@]}"; do
    IFS='|' read -r name bytes status error output <<<"$case"
    file=${work:?}/trace
    printf '%b' "$bytes" >"$file"
    set +e
    "$viewer" decode "$file" >"${work:?}/out" 2>"${work:?}/err"
    got=$?
    set -e
    want_error=""
    [[ -n $error ]] && want_error="$file: $error"
    if ((got != status)); then
        echo "FAIL $name: exit status $got, not $status"
        failed=1
    fi
    if [[ $(cat "${work:?}/err") != "$want_error" ]]; then
        echo "FAIL $name: standard error '$(cat "${work:?}/err")', not '$want_error'"
        failed=1
    fi
    if ! cmp -s "${work:?}/out" <(printf '%b' "$output"); then
        echo "FAIL $name: standard output differs:"
        od -c "${work:?}/out" | head -5
        failed=1
    fi
done
exit $failed
