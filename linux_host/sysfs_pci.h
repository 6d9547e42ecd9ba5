/* SPDX-License-Identifier: GPL-2.0-only */
// PCI functions as sysfs lists them, and the choice PCI_FIND makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor_vfio {

struct PciFunction {
	std::string name;  // "0000:00:03.0"
	unsigned domain = 0, bus = 0, dev = 0, fn = 0;
	unsigned vendor = 0, device = 0;
	std::string driver;  // bound driver, "" for none
	std::string group;   // IOMMU group number, "" for none

	// bus in bits 23-16, device in 15-8, function in 7-0
	uint32_t bdf() const { return bus << 16 | dev << 8 | fn; }
};

// Every function under root/bus/pci/devices (root is "/sys" normally),
// ordered by address. Entries that cannot be read are left out.
std::vector<PciFunction> scan_pci(const std::string &root);

struct PciMatch {
	const PciFunction *chosen = nullptr;     // the skip-th match bound to vfio-pci
	std::vector<const PciFunction *> unbound;  // matches held by another driver or none
};

// Domain-0 functions with this vendor and device; LX_PCI_ANY matches any.
PciMatch match_pci(const std::vector<PciFunction> &all, unsigned vendor, unsigned device,
		   unsigned skip);

// The functions of an IOMMU group that keep it from being viable (bound to
// a driver other than vfio-pci or pci-stub): "0000:00:1f.2 (ahci), ...".
std::string group_holders(const std::vector<PciFunction> &all, const std::string &group);

}  // namespace qor_vfio
