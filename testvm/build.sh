# SPDX-License-Identifier: GPL-2.0-only
# Sourced by the demo and the shell: installs what is missing and builds the
# container binaries the test machine runs. Sets QOR_BUILD and QOR_VM_DIR.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
export QOR_BUILD=${QOR_BUILD:-$top/build}
export QOR_VM_DIR=${QOR_VM_DIR:-$QOR_BUILD/testvm}
bash scripts/linux-setup.sh
bash testvm/setup.sh
cmake -S . -B "$QOR_BUILD" -G Ninja > /dev/null
cmake --build "$QOR_BUILD" --target qor qor-vfio
