#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless the text of DOC between its markers "<!-- generated from kernel/os_lines.h" and
# "<!-- end of generated tables -->" is what GENERATOR prints, showing the difference.
# Usage: trace_format_doc_test.sh DOC GENERATOR
set -euo pipefail
doc=$1
generator=$2
begin=$(grep -c '^<!-- generated from kernel/os_lines.h' "$doc" || true)
end=$(grep -c '^<!-- end of generated tables -->' "$doc" || true)
if [[ $begin != 1 || $end != 1 ]]; then
  echo "$doc must hold each marker once (found $begin and $end)"
  exit 1
fi
section=$(sed -n '/^<!-- generated from kernel\/os_lines.h/,/^<!-- end of generated tables -->/p' "$doc" |
  sed '1d;$d')
if ! diff -u <(printf '%s\n' "$section") <("$generator"); then
  echo "$doc: the generated tables differ from kernel/os_lines.h; put in the output of"
  echo "  $generator"
  exit 1
fi
echo "$doc: the tables are the kernel's table of lines"
