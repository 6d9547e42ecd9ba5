#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# Binds a PCI function to vfio-pci for qor-vfio: testvm/vfio-bind.sh 0000:00:03.0
exec sh "$(dirname "$0")/../scripts/qor-devbind" bind "$@"
