#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Proves that the tests and the scripts write nothing outside their own folders when TMPDIR and
# HOME cannot be used: in a private mount namespace where /usr, /etc, /opt and /root are overlay
# mounts whose upper layers lie in this check's scratch folder, it runs
#   1. the whole suite of BUILD_DIR (ctest; the suite's own tests fail then, which is expected),
#   2. every shell script of the tree (list_scripts.sh), each in a copy of the tree, with the
#      arguments of the table below and with stand-ins for the programs that install, build or
#      run at length (apt-get, cmake, make, ctest, QEMU, memcheck, the analysers), so that no
#      script reaches the network or rebuilds the world,
# and fails if anything at all (a file, a changed mode, a removal) reached an upper layer, or a
# new name appeared at the top of the root folder (which cannot be an overlay itself). A
# canary write into each overlay first shows that a write would be seen. Needs root; where the
# machine allows no mount namespace or no overlay mount the check is SKIPPED with the reason and
# exit status 77. Usage: nothing_written_outside.sh BUILD_DIR [JOBS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "${here:?}/../.." && pwd)
watched=(/usr /etc /opt /root)
SKIP=77

# ---- Inside a namespace: --canary SCRATCH, then --inside SCRATCH BUILD_DIR JOBS -----------------
# Its mounts end with it.

# Mounts an overlay over each watched folder with its upper layer in $1 (made here).
mount_overlays() {
  local layers=$1 dir name
  for dir in "${watched[@]}"; do
    name=${dir#/}
    mkdir -p "${layers:?}/$name/upper" "${layers:?}/$name/work"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=${layers:?}/$name/upper,workdir=${layers:?}/$name/work" "$dir"
  done
}

# Prints every path written into an overlay of the layers in $1, as the path it stands for.
written() {
  local layers=$1 dir name
  for dir in "${watched[@]}"; do
    name=${dir#/}
    (cd "${layers:?}/$name/upper" && find . -mindepth 1 | sed "s|^\.|$dir|" | LC_ALL=C sort)
  done
}

# Runs one script of the copy of the tree with the arguments it is given in the check, printing
# its exit status; stand-ins and fixtures are in $standins and $fixtures.
run_script() {
  local script=$1 status=0
  local -a args=()
  case $script in
  tests/install_deps_test.sh) args=(.ci/install-deps) ;;
  reliability/check/compare_traces_test.sh) args=(reliability/check/compare_traces.sh) ;;
  reliability/check/compare_traces.sh) args=("$fixtures/trace" "$fixtures/trace") ;;
  platform/check/compare_target_trace.sh)
    args=("$standins/program" q platform/mps2-an385/run.sh "$fixtures/firmware"
      "$standins/qemu-system-arm") ;;
  platform/check/exit_status_on_trace_error.sh)
    args=(platform/mps2-an385/run.sh "$fixtures/firmware" "$standins/qemu-system-arm") ;;
  platform/check/normalise_trace.sh) args=("$fixtures/trace") ;;
  platform/size.sh)
    args=("$standins/program" "$standins/program" "$fixtures/firmware" "$fixtures/firmware") ;;
  platform/trace_bytes.sh)
    args=(platform/mps2-an385/run.sh "$fixtures/firmware" "$standins/qemu-system-arm") ;;
  platform/atmega*/run.sh) args=("$fixtures/firmware" "$standins/program") ;;
  platform/*/run.sh) args=("$fixtures/firmware" "$standins/qemu-system-arm") ;;
  tests/kernel_portable_core_test.sh) args=("$standins/program" kernel) ;;
  trace/tests/compact_trace_test.sh)
    args=("$standins/program" "$standins/program" "$standins/program") ;;
  bench/tick_figures.sh) args=("$standins/program" "$standins/program") ;;
  reliability/check/nothing_written_outside.sh) args=(--help) ;; # not itself again
  *) args=() ;; # a script whose arguments all have defaults: matrix.sh, fuzz.sh, .ci/run, ...
  esac
  timeout 300 bash "$script" "${args[@]}" </dev/null >>"${scratch:?}/scripts.log" 2>&1 ||
    status=$?
  printf '  %-56s exit status %d\n' "$script" "$status" >>"${scratch:?}/scripts.log"
  printf '%s %d\n' "$script" "$status"
}

# One write into each overlay, which must be seen in its upper layer.
canary() {
  local scratch=$1 dir
  # Without overlays the check cannot see a write: the caller turns this status into a skip.
  if ! mount_overlays "${scratch:?}/canary-layers" 2>"${scratch:?}/mount.err"; then
    exit "$SKIP"
  fi
  for dir in "${watched[@]}"; do : >"$dir/.nothing-written-outside-canary"; done
}

inside() {
  scratch=$1 build=$2 jobs=$3
  mount_overlays "${scratch:?}/layers"

  # What the suite and the scripts get in place of TMPDIR and HOME: folders below a plain file,
  # which nothing can make.
  : >"${scratch:?}/not-a-folder"
  export TMPDIR=${scratch:?}/not-a-folder/tmp HOME=${scratch:?}/not-a-folder/home
  unset TMP TEMP XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME
  export CI=true
  ulimit -f 2097152 # 2 GiB: a runaway stops before it fills the disk

  local status=0
  timeout 1800 ctest --test-dir "${build:?}" -j "$jobs" --timeout 300 </dev/null \
    >"${scratch:?}/ctest.log" 2>&1 || status=$?
  echo "ctest $status" >"${scratch:?}/ran.txt"

  # The scripts, in a copy of the tree whose build folder is the copy's own.
  standins=${scratch:?}/standins fixtures=${scratch:?}/fixtures
  mkdir "${standins:?}" "${fixtures:?}"
  local name
  for name in apt apt-get dpkg sudo cmake ctest make ninja valgrind qemu-system-arm \
    clang-tidy cppcheck clang-format program; do
    printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s"\nexit 0\n' "$name" \
      "${scratch:?}/standins.log" >"${standins:?}/$name"
    chmod +x "${standins:?}/$name"
  done
  printf '\n --- START OF FILE ---\n' >"${fixtures:?}/trace"
  : >"${fixtures:?}/firmware"
  export PATH=${standins:?}:$PATH
  local script
  while IFS= read -r script; do
    (cd "${scratch:?}/tree" && run_script "$script") >>"${scratch:?}/ran.txt"
  done <"${scratch:?}/scripts.txt"
  echo finished >"${scratch:?}/finished"
}

if [[ ${1:-} == --canary ]]; then
  (($# == 2)) || exit 2
  canary "$2"
  exit 0
elif [[ ${1:-} == --inside ]]; then
  (($# == 4)) || exit 2
  inside "$2" "$3" "$4"
  exit 0
fi

# ---- Outside: prepares the scratch folder, runs the namespace, judges ----------------------------

if (($# < 1 || $# > 2)) || [[ $1 == --help ]]; then
  echo "usage: $0 BUILD_DIR [JOBS]" >&2
  exit 2
fi
build=$(realpath -e "$1") || { echo "nothing written outside: no build folder $1" >&2; exit 1; }
jobs=${2:-4}
if [[ ! -f ${build:?}/CTestTestfile.cmake ]]; then
  echo "nothing written outside: $build is not a build of the suite" >&2
  exit 1
fi

skip() {
  echo "nothing written outside: SKIPPED: $*"
  exit "$SKIP"
}
((EUID == 0)) || skip "needs root, for a private mount namespace and overlay mounts"
command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
unshare --mount --propagation private true 2>/dev/null ||
  skip "this machine allows no private mount namespace (unshare --mount failed)"
for dir in "${watched[@]}"; do
  [[ -d $dir ]] || skip "$dir does not exist, so it cannot be watched"
  for path in "$root" "$build"; do
    [[ $path/ != "$dir"/* ]] || skip "the tree or its build ($path) is inside $dir, which is watched"
  done
done

scratch=$(mktemp -d "${build:?}/nothing-written-outside.XXXXXX") ||
  { echo "nothing written outside: cannot make a scratch folder in $build" >&2; exit 1; }
trap 'rm -rf "${scratch:?}"' EXIT
listed=$(bash "${here:?}/list_scripts.sh")
printf '%s\n' "$listed" >"${scratch:?}/scripts.txt"
all=$(bash "${here:?}/list_scripts.sh" --all)
mkdir "${scratch:?}/tree"
printf '%s\n' "$all" | tar -C "${root:?}" -cf - --verbatim-files-from -T - |
  tar -C "${scratch:?}/tree" -xf -

start=$SECONDS
status=0
unshare --mount --propagation private bash "${here:?}/nothing_written_outside.sh" --canary \
  "${scratch:?}" || status=$?
if ((status == SKIP)); then
  skip "overlay mounts fail here: $(tr '\n' ' ' <"${scratch:?}/mount.err")"
elif ((status != 0)); then
  echo "nothing written outside: the canary writes failed (status $status)"
  exit 1
fi
written "${scratch:?}/canary-layers" >"${scratch:?}/canary.txt"
# The root folder itself cannot be an overlay here; a new name at its top is looked for instead.
top_before=$(ls -A /)
unshare --mount --propagation private bash "${here:?}/nothing_written_outside.sh" --inside \
  "${scratch:?}" "${build:?}" "$jobs" || status=$?
if ((status != 0)) || [[ ! -f ${scratch:?}/finished ]]; then
  echo "nothing written outside: the run in the namespace failed (status $status)"
  cat "${scratch:?}/ran.txt" 2>/dev/null || true
  exit 1
fi
written "${scratch:?}/layers" >"${scratch:?}/written.txt"
comm -13 <(printf '%s\n' "$top_before") <(ls -A /) | sed 's|^|/|' >>"${scratch:?}/written.txt"

failed=0
# The canary: one write into each overlay, each seen.
for dir in "${watched[@]}"; do
  if ! grep -qx "$dir/.nothing-written-outside-canary" "${scratch:?}/canary.txt"; then
    echo "nothing written outside: a write into $dir was not seen; the check sees nothing"
    failed=1
  fi
done
# The suite ran, and so did every script.
if ! grep -q '^ctest ' "${scratch:?}/ran.txt" ||
  ! grep -q 'tests passed' "${scratch:?}/ctest.log"; then
  echo "nothing written outside: the suite did not run:"
  tail -n 20 "${scratch:?}/ctest.log"
  failed=1
fi
ran=$(($(wc -l <"${scratch:?}/ran.txt") - 1))
scripts=$(wc -l <"${scratch:?}/scripts.txt")
if ((ran != scripts)); then
  echo "nothing written outside: $ran of $scripts scripts ran"
  failed=1
fi
if [[ -s ${scratch:?}/written.txt ]]; then
  echo "nothing written outside: FAILED: the suite or a script wrote outside its folders:"
  head -n 40 "${scratch:?}/written.txt" | sed 's/^/  /'
  echo "  ($(wc -l <"${scratch:?}/written.txt") paths; scripts and their exit statuses:)"
  sed -n 's/^\(.*\) \([0-9]*\)$/    \1: \2/p' "${scratch:?}/ran.txt"
  failed=1
fi
((failed == 0)) || exit 1
echo "nothing written outside: the suite ($(grep -o '[0-9]* tests failed out of [0-9]*' \
  "${scratch:?}/ctest.log" || echo "all tests passed") with TMPDIR and HOME unusable) and" \
  "$scripts scripts wrote nothing into ${watched[*]} or / in $((SECONDS - start)) s"
