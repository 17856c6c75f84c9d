#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests .ci/install-deps on stand-ins for dpkg-query, id and apt-get: which packages it finds
# missing for the groups asked, the one apt-get line it prints when not root, what it installs
# as root, and its exit statuses. Usage: install_deps_test.sh PATH_TO_INSTALL_DEPS
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
for p in $FAKE_INSTALLED; do [[ $p == "${!#}" ]] && { printf 'install ok installed'; exit 0; }; done
exit 1
STUB
printf '#!/bin/sh\necho "$FAKE_UID"\n' >"$work/bin/id"
printf '#!/bin/sh\necho "$*" >>"$FAKE_LOG"\n' >"$work/bin/apt-get"
chmod +x "$work/bin/"*

test_only="cmake g++ pkgconf libcli11-dev jq"
all="cmake g++ libgtest-dev pkgconf nlohmann-json3-dev libcli11-dev libxml2-dev jq gcc-arm-none-eabi
     libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm gcc-riscv64-unknown-elf
     picolibc-riscv64-unknown-elf qemu-system-misc gcc-avr avr-libc libsimavr-dev ninja-build clang
     libclang-rt-14-dev valgrind clang-tidy clang-format cppcheck dpkg-dev libbenchmark-dev"
all=$(echo $all)
# name | uid | installed | groups | status | stderr's last line | apt-get calls
cases=(
  "not root, two missing|1000|$test_only nlohmann-json3-dev|test viewer|1|  apt-get install libgtest-dev libxml2-dev|"
  "root installs only the missing|0|$test_only nlohmann-json3-dev|test viewer|0||update -qq;install -y -qq --no-install-recommends libgtest-dev libxml2-dev"
  "nothing missing|1000|$all|test viewer|0||"
  "pkg-config stands in for pkgconf|1000|cmake g++ libgtest-dev pkg-config|test|0||"
  "neither pkgconf nor pkg-config|1000|cmake g++ libgtest-dev|test|1|  apt-get install pkgconf|"
  "no group is every group|1000|${all/qemu-system-arm/}||1|  apt-get install qemu-system-arm|"
  "the group asked for alone|1000|$test_only|bench|1|  apt-get install libbenchmark-dev|"
  "one board architecture alone|1000|$test_only|firmware-avr|1|  apt-get install gcc-avr avr-libc libsimavr-dev|"
  "boards of two architectures|0|$test_only gcc-avr|firmware-riscv firmware-avr|0||update -qq;install -y -qq --no-install-recommends gcc-riscv64-unknown-elf picolibc-riscv64-unknown-elf qemu-system-misc avr-libc libsimavr-dev"
  "unknown group|0|$all|test gui|2|install-deps: unknown group 'gui' (groups: test viewer firmware-arm firmware-riscv firmware-avr check bench)|"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name uid installed groups want_status want_err want_calls <<<"$c"
  : >"$work/log"
  # shellcheck disable=SC2086
  FAKE_UID=$uid FAKE_INSTALLED="$installed" FAKE_LOG="$work/log" PATH="$work/bin:$PATH" \
    bash "$script" $groups >"$work/out" 2>"$work/err"
  status=$?
  err=$(tail -n 1 "$work/err")
  calls=$(paste -sd ';' "$work/log")
  if [[ $status != "$want_status" || $err != "$want_err" || $calls != "$want_calls" ]]; then
    echo "FAIL $name: status $status (want $want_status), stderr '$err' (want '$want_err')," \
      "apt-get '$calls' (want '$want_calls')"
    failed=1
  fi
done
exit $failed
