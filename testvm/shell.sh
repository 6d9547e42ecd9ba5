#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# An interactive shell in the test machine with qor-vfio serving the
# emulated 82574L. Builds what is missing first. Leave with `exit`.
set -euo pipefail
source "$(dirname "$0")/build.sh"
exec bash testvm/run.sh -i -o "$QOR_VM_DIR/shell" testvm/e2e/shell.sh
