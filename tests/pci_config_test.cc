// SPDX-License-Identifier: GPL-2.0-only
// Configuration space of the emulated function, against the test broker.
#include "ktest.h"

KTEST(PciConfig, pci_cfg_accessors)
KTEST(PciConfig, pci_cap_walk)
KTEST(PciConfig, pci_pcie_capability)
KTEST(PciConfig, pci_link_state)
KTEST(PciConfig, pci_device_present)
