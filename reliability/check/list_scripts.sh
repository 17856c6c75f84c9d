#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the shell scripts of the tree, one path a line relative to its top: every file named
# *.sh and every file whose first line starts it with sh or bash (.ci/run, .ci/install-deps), among
# the files git knows or would add (tracked, and new ones not ignored), so that a script added
# later is found without a list to keep. With --all, prints every such file instead.
# Usage: list_scripts.sh [--all]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "${root:?}"

if (($# > 1)) || { (($# == 1)) && [[ $1 != --all ]]; }; then
  echo "usage: $0 [--all]" >&2
  exit 2
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "list_scripts: $root is not a git work tree" >&2
  exit 1
fi

# A first line such as "#!/bin/sh", "#!/usr/bin/env bash" or "#!/bin/bash -e".
shebang='^#![[:space:]]*/[^[:space:]]*/((env[[:space:]]+)?)(ba|da)?sh([[:space:]]|$)'
found=0
while IFS= read -r -d '' file; do
  [[ -f $file ]] || continue # tracked but deleted in this work tree
  if (($# == 1)); then
    printf '%s\n' "$file"
  elif [[ $file == *.sh ]]; then
    printf '%s\n' "$file"
  else
    first=$(head -n 1 -- "$file" | tr -d '\0') || true
    [[ $first =~ $shebang ]] || continue
    printf '%s\n' "$file"
  fi
  found=$((found + 1))
done < <(git ls-files -z --cached --others --exclude-standard | sort -z -u)
if ((found == 0)); then
  echo "list_scripts: no files found in $root" >&2
  exit 1
fi
