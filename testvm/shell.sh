#!/usr/bin/env bash
# An interactive shell in the test machine with qor-vfio serving the
# emulated 82574L. Builds what is missing first. Leave with `exit`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export QOR_BUILD=${QOR_BUILD:-$top/build}
export QOR_VM_DIR=${QOR_VM_DIR:-$QOR_BUILD/testvm}
bash scripts/linux-setup.sh
bash testvm/setup.sh
cmake -S . -B "$QOR_BUILD" -G Ninja > /dev/null
cmake --build "$QOR_BUILD" --target qor qor-vfio
exec bash testvm/run.sh -i -o "$QOR_VM_DIR/shell" testvm/e2e/shell.sh
