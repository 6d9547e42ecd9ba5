#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The main demonstration: builds what is missing, boots the test machine and
# shows qor-vfio driving QEMU's 82574L through VFIO: the probe, the carrier,
# a ping each way through the container and a few traffic lines. Ends by
# itself (about a minute under TCG). QOR_BUILD selects the build directory.
set -euo pipefail
source "$(dirname "$0")/build.sh"
out=$QOR_VM_DIR/demo
echo "demo: booting the test machine (QEMU, TCG); console log in $out/console.log"
bash testvm/run.sh -v -t 400 -o "$out" testvm/e2e/demo.sh
