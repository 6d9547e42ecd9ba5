#!/usr/bin/env bash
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
stage "Kbuild objects: the e1000e driver, its library and the kernel side"
cmake --build build --target kernel_objects
stage "link: qor, qor-vfio and the tests"
cmake --build build
stage "tests"
cd build
ctest --output-on-failure -j"$(nproc)"
stage "done"
