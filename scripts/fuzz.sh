#!/usr/bin/env bash
# The libFuzzer harnesses of tests/fuzz/, built with clang in build-fuzz/,
# each run for a bounded number of inputs starting from its edge-case
# seeds (tests/fuzz/seeds/NAME/). A finding (crash, sanitizer report, hang)
# ends the run with the input saved as build-fuzz/finding-NAME-*, and fails.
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
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz
# name runs: about ten seconds each
for h in ring_host:300000; do
  name=${h%%:*} runs=${h##*:}
  corpus=build-fuzz/corpus-$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  echo "fuzz: $name, $runs inputs"
  build-fuzz/${name}_fuzz -runs="$runs" -timeout=10 -max_len=1024 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/finding-$name-" "$corpus" "tests/fuzz/seeds/$name" 2>&1 | tail -12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz: $name found a fault" >&2; exit 1; }
done
