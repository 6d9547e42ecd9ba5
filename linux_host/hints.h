/* SPDX-License-Identifier: GPL-2.0-only */
// What qor-vfio says when it cannot have the device, the TAP or the memory:
// one line naming the function, the problem and what to do about it.
#pragma once

#include <string>

namespace qor_vfio {

enum class Trouble {
	no_such_function,  // --device names nothing sysfs lists
	not_a_match,       // --device names a function the driver does not drive
	bound_elsewhere,   // a matching function held by another driver, or none
	no_iommu_group,
	vfio_open,         // /dev/vfio/vfio
	no_type1v2,
	group_open,        // /dev/vfio/N
	group_not_viable,
	group_setup,       // joining the group to the container, its IOMMU
	device_open,       // the device fd
	dma_pin,           // VFIO_IOMMU_MAP_DMA
	tun_open,          // /dev/net/tun
	tap_open,          // TUNSETIFF
};

struct Facts {
	int err = 0;          // errno of the failed call, when there was one
	std::string driver;   // bound_elsewhere: its driver, "" for none
	std::string group;    // the IOMMU group number
	std::string holders;  // group_not_viable: "0000:00:1f.2 (ahci), ..."
	std::string ids;      // not_a_match: "8086:15b8"
	std::string tap;
	unsigned long long memlock_cur = 0;  // dma_pin: RLIMIT_MEMLOCK's soft limit
	bool memlock_unlimited = false;
};

// The text after "qor-vfio: BDF: ", without a newline.
std::string trouble_text(const std::string &bdf, Trouble t, const Facts &f);

// The whole line: "qor-vfio: " BDF ": " text "\n" (the binary's name first).
std::string trouble_line(const std::string &bdf, Trouble t, const Facts &f);

// Writes the line once (a second trouble in another thread stays silent)
// and ends the process with status 1.
[[noreturn]] void give_up(const std::string &bdf, Trouble t, const Facts &f);

// The line once per process, for troubles the container itself ends on.
void say_once(const std::string &bdf, Trouble t, const Facts &f);

// What the container may pin through the IOMMU at most, in bytes.
unsigned long long pinned_max_bytes();

}  // namespace qor_vfio
