#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# compact_trace_test.sh TEXT COMPACT VIEWER - the demonstration on a scripted tick (TEXT and COMPACT
# are the replay program built with the text and the compact trace) writes, in compact form, a
# trace that `VIEWER decode` turns into the text form's bytes (the build line aside, which holds
# each build's own date and time), that is a third of it at most, and that every view reads as it
# reads its decoded text.
set -euo pipefail
if (($# != 3)); then
    echo "usage: $0 TEXT COMPACT VIEWER" >&2
    exit 2
fi
text=$(realpath "$1") compact=$(realpath "$2") viewer=$(realpath "$3")
work=$(mktemp -d) || { echo "$0: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
ulimit -f 102400 # a runaway trace stops at 100 MiB

# The build line: the third line of the text; its date and time are the build's own.
no_build_line() { sed '3s/.*/ <build>/' "$1"; }

failed=0
# Ticks at these scheduler entries, and the console input: one run, two runs, a tick-heavy start.
for case in "-:q" "T-T-:xq" "TTTTTTTT:q" "-T--T--T:xxq"; do
    ticks=${case%%:*} input=${case##*:}
    dir=${work:?}/$ticks-$input
    mkdir -p "${dir:?}/text" "${dir:?}/compact" "${dir:?}/decoded"
    (cd "${dir:?}/text" && printf '%s' "$input" | "$text" "$ticks" >console.txt)
    (cd "${dir:?}/compact" && printf '%s' "$input" | "$compact" "$ticks" >console.txt)
    if [[ $(head -c 4 "$dir/compact/debug_result.c" | od -An -tx1 | tr -d ' ') != 7f434b54 ]]; then
        echo "FAIL $case: the compact trace does not begin with 0x7F CKT"
        failed=1
        continue
    fi
    "$viewer" decode "$dir/compact/debug_result.c" -o "$dir/decoded/debug_result.c"
    # From a pipe (cat's), which is read once, alike; and its summary as the file's, but for the
    # name.
    if ! "$viewer" decode - < <(cat "$dir/compact/debug_result.c") | cmp -s - "$dir/decoded/debug_result.c"; then
        echo "FAIL $case: decode - of the compact trace on a pipe differs from decode FILE"
        failed=1
    fi
    if ! cmp -s <("$viewer" summary - < <(cat "$dir/compact/debug_result.c") | tail -n +2) \
        <("$viewer" summary "$dir/decoded/debug_result.c" | tail -n +2); then
        echo "FAIL $case: summary - of the compact trace on a pipe differs from its text's"
        failed=1
    fi
    if ! cmp -s <(no_build_line "$dir/text/debug_result.c") <(no_build_line "$dir/decoded/debug_result.c"); then
        echo "FAIL $case: the decoded trace differs from the text form's:"
        diff <(no_build_line "$dir/text/debug_result.c") <(no_build_line "$dir/decoded/debug_result.c") | head -20
        failed=1
    fi
    cmp -s "$dir/text/console.txt" "$dir/compact/console.txt" || {
        echo "FAIL $case: the consoles differ"
        failed=1
    }
    text_bytes=$(wc -c <"$dir/text/debug_result.c") compact_bytes=$(wc -c <"$dir/compact/debug_result.c")
    if ((compact_bytes * 3 > text_bytes)); then
        echo "FAIL $case: compact $compact_bytes bytes against $text_bytes of text"
        failed=1
    fi
    # Every view reads the compact form as it reads its text (the same name in both folders).
    for view in "summary" "summary --json" "json -o -" "vcd -o -" "svg -o -"; do
        # shellcheck disable=SC2086 # the view's words
        a=$(cd "$dir/decoded" && "$viewer" $view debug_result.c)
        # shellcheck disable=SC2086
        b=$(cd "$dir/compact" && "$viewer" $view debug_result.c)
        if [[ $a != "$b" ]]; then
            echo "FAIL $case: '$view' reads the compact trace otherwise than the text"
            failed=1
        fi
    done
    echo "$case: text $text_bytes bytes, compact $compact_bytes bytes, decoded alike"
done
exit $failed
