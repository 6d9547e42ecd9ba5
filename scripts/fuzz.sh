#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The libFuzzer harnesses, each run for a bounded number of inputs starting
# from its edge-case seeds (tests/fuzz/seeds/NAME/); a finding (crash,
# sanitizer report, hang) ends the run with the input saved as
# build-fuzz/finding-NAME-*, and fails.
#   ring_host:      qor-vfio's side of the ring, built with clang in build-fuzz/
#   ring_container: the container's side, in the sanitizer build (build-san/),
#                   with posted slots; ring_container_copy without them, where
#                   frames are copied both ways (and merged TCP segments too)
# The container's fuzzer finds each of these, put back, within its run here
# (seconds to the finding on a loaded 15-core machine, -seed=1, 2 and 3;
# process start included):
#   a host tx_prod far ahead: stale slots sent          3.9-4.3 s
#   a TX chain's short middle slot: stale bytes read    0.3-14 s
#   a backward rx_cons freed held RX buffers (ASan)     0.4-0.8 s
#   a pure ACK merged into a super-frame (copy run)     0.2-1.8 s
#   a batch's last frame sent with xmit_more            0.2 s
# "fuzz.sh deps" only installs clang and its libFuzzer runtime.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
pkgs=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
[ "${1:-}" != deps ] || exit 0

cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz
[ -d build-san ] || cmake -S . -B build-san -G Ninja -DQOR_SANITIZE=ON
cmake --build build-san --target ring_container_fuzz

# name:binary:inputs:max length:environment; half a minute each
for h in ring_host:build-fuzz/ring_host_fuzz:300000:1024: \
         ring_container:build-san/tests/ring_container_fuzz:20000:70000: \
         ring_container_copy:build-san/tests/ring_container_fuzz:20000:70000:QOR_FUZZ_COPY=1; do
  IFS=: read -r name bin runs max env <<< "$h"
  seeds=tests/fuzz/seeds/${name%_copy}
  corpus=build-fuzz/corpus-$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  echo "fuzz: $name, $runs inputs"
  rc=0
  env ASAN_OPTIONS=detect_leaks=0 $env "$bin" -runs="$runs" -timeout=10 -max_len="$max" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/finding-$name-" "$corpus" "$seeds" \
    > "build-fuzz/$name.log" 2>&1 || rc=$?
  grep -E "^Done|^stat::" "build-fuzz/$name.log" || true
  if [ "$rc" -ne 0 ]; then
    tail -60 "build-fuzz/$name.log"
    echo "fuzz: $name found a fault (status $rc)" >&2
    exit 1
  fi
done
