#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests .ci/install-deps on stand-ins for dpkg-query, id and apt-get: which packages it finds
# missing for the groups asked, the one apt-get line it prints when not root, what it installs
# as root, and its exit statuses. Usage: install_deps_test.sh PATH_TO_INSTALL_DEPS
# The stand-ins live only in a folder this script has just made and checked; a failure to make it
# ends the script before anything is written.
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 PATH_TO_INSTALL_DEPS" >&2
  exit 2
fi
script=$1
work=$(mktemp -d) || { echo "install_deps_test: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "${work:?}"' EXIT
bin=${work:?}/bin
mkdir "${bin:?}"
cat >"${bin:?}/dpkg-query" <<'STUB'
#!/usr/bin/env bash
for p in $FAKE_INSTALLED; do [[ $p == "${!#}" ]] && { printf 'install ok installed'; exit 0; }; done
exit 1
STUB
# The stand-ins print their variables at run time, so the single quotes are meant.
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "$FAKE_UID"\n' >"${bin:?}/id"
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "$*" >>"$FAKE_LOG"\n' >"${bin:?}/apt-get"
chmod +x "${bin:?}/dpkg-query" "${bin:?}/id" "${bin:?}/apt-get"

test_only="cmake g++ pkgconf libcli11-dev jq"
all="cmake g++ libgtest-dev pkgconf nlohmann-json3-dev libcli11-dev libxml2-dev jq gcc-arm-none-eabi
     libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm gcc-riscv64-unknown-elf
     picolibc-riscv64-unknown-elf qemu-system-misc gcc-avr avr-libc libsimavr-dev ninja-build clang
     libclang-rt-14-dev valgrind clang-tidy clang-format cppcheck dpkg-dev shellcheck
     libbenchmark-dev libboost-context-dev"
read -ra every <<<"${all//$'\n'/ }"
all=${every[*]}
# name | uid | installed | groups | status | stderr's last line | apt-get calls
cases=(
  "not root, two missing|1000|$test_only nlohmann-json3-dev|test viewer|1|  apt-get install libgtest-dev libxml2-dev|"
  "root installs only the missing|0|$test_only nlohmann-json3-dev|test viewer|0||update -qq;install -y -qq --no-install-recommends libgtest-dev libxml2-dev"
  "nothing missing|1000|$all|test viewer|0||"
  "pkg-config stands in for pkgconf|1000|cmake g++ libgtest-dev pkg-config|test|0||"
  "neither pkgconf nor pkg-config|1000|cmake g++ libgtest-dev|test|1|  apt-get install pkgconf|"
  "no group is every group|1000|${all/qemu-system-arm/}||1|  apt-get install qemu-system-arm|"
  "the group asked for alone|1000|$test_only|bench|1|  apt-get install libbenchmark-dev libboost-context-dev clang|"
  "one board architecture alone|1000|$test_only|firmware-avr|1|  apt-get install gcc-avr avr-libc libsimavr-dev|"
  "boards of two architectures|0|$test_only gcc-avr|firmware-riscv firmware-avr|0||update -qq;install -y -qq --no-install-recommends gcc-riscv64-unknown-elf picolibc-riscv64-unknown-elf qemu-system-misc avr-libc libsimavr-dev"
  "the script checker is in the check group|1000|${all/shellcheck/}|check|1|  apt-get install shellcheck|"
  "unknown group|0|$all|test gui|2|install-deps: unknown group 'gui' (groups: test viewer firmware-arm firmware-riscv firmware-avr check bench)|"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name uid installed groups want_status want_err want_calls <<<"$c"
  : >"${work:?}/log"
  read -ra group_args <<<"$groups"
  status=0
  FAKE_UID=$uid FAKE_INSTALLED="$installed" FAKE_LOG="${work:?}/log" PATH="${bin:?}:$PATH" \
    bash "$script" "${group_args[@]}" >"${work:?}/out" 2>"${work:?}/err" || status=$?
  err=$(tail -n 1 "${work:?}/err")
  calls=$(paste -sd ';' "${work:?}/log")
  if [[ $status != "$want_status" || $err != "$want_err" || $calls != "$want_calls" ]]; then
    echo "FAIL $name: status $status (want $want_status), stderr '$err' (want '$want_err')," \
      "apt-get '$calls' (want '$want_calls')"
    failed=1
  fi
done
exit $failed
