#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what the build needs,
# prepares linux/, builds everything and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/linux-setup.sh
if [ -f testvm/setup.sh ]; then bash testvm/setup.sh; fi
cmake -S . -B build -G Ninja
cmake --build build
cd build
ctest --output-on-failure -j"$(nproc)"
