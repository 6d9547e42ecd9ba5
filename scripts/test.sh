#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The whole test suite from a fresh clone: installs what the build needs,
# prepares linux/, builds everything and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# one line per stage, so that a long first run shows where it is
stage() { echo "==> qor: $* ($SECONDS s)"; }
bash scripts/linux-setup.sh
if [ -f testvm/setup.sh ]; then
  stage "test machine (testvm/setup.sh)"
  bash testvm/setup.sh
fi
stage "configure"
cmake -S . -B build -G Ninja
stage "Kbuild objects: the hosted drivers, their library and the kernel side"
cmake --build build --target kernel_objects
stage "link: the containers (qor, qor-vfio, qor-vmxnet3, ...) and the tests"
cmake --build build
stage "tests"
(cd build && ctest --output-on-failure -j"$(nproc)")
# The Debian package, as an administrator would install it: lintian must
# find no error and no warning its overrides do not explain. (Not with
# --show-overrides: lintian 2.116 then fails on the overridden tags.)
stage "Debian package (cpack) and lintian"
dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q "install ok installed" \
  || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends lintian; }
rm -f build/qor_*.deb build/qor-dbgsym_*.ddeb
(cd build && cpack -G DEB)
lintian --fail-on error,warning --display-info build/qor_*.deb build/qor-dbgsym_*.ddeb
# The unit tests again with AddressSanitizer and UBSan (QOR_SANITIZE). The
# container keeps its task records, queues and DMA chunks for the life of
# the process, so leaks are not looked for. Reports go to files, since
# many tests capture stderr: any file there is a finding.
stage "sanitizers: build-san (ASan and UBSan)"
bash scripts/fuzz.sh deps  # clang's libFuzzer, for the fuzzer built there
cmake -S . -B build-san -G Ninja -DQOR_SANITIZE=ON
cmake --build build-san
stage "sanitizers: unit tests"
# not here: the machines
san_skip='^e2e_'
san_logs=$top/build-san/san-logs
rm -rf "$san_logs" && mkdir -p "$san_logs"
(cd build-san && ASAN_OPTIONS=detect_leaks=0:log_path=$san_logs/asan \
   UBSAN_OPTIONS=print_stacktrace=1:log_path=$san_logs/ubsan \
   ctest --output-on-failure -j"$(nproc)" -E "$san_skip") || san_failed=1
if [ -n "$(ls -A "$san_logs")" ]; then
  cat "$san_logs"/*
  echo "sanitizer findings above" >&2
  exit 1
fi
[ -z "${san_failed:-}" ] || exit 1
stage "fuzzing (scripts/fuzz.sh)"
bash scripts/fuzz.sh
stage "done"
