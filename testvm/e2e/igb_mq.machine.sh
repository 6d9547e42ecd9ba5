# SPDX-License-Identifier: GPL-2.0-only
# Sourced by testvm/e2e.sh on this side: the machine gets four vCPUs, so
# that igb, seeing four CPUs in the container, takes four queue pairs.
export QOR_QEMU_EXTRA="${QOR_QEMU_EXTRA:-} -smp 4"
