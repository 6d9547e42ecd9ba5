// SPDX-License-Identifier: GPL-2.0-only
#include "hints.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <lx_emul.h>

#include "cli.h"

namespace qor_vfio {

namespace {

// Set by the first trouble reported and never cleared.
std::atomic<bool> g_said{false};

// Rounds up, so a single byte over a full MiB counts as one more and the figure is never too low.
std::string mib(unsigned long long bytes)
{
	return std::to_string((bytes + (1ull << 20) - 1) >> 20) + " MiB";
}

// 0 means no errno was recorded; strerror would call that a success.
std::string errno_text(int e)
{
	return e ? std::string(strerror(e)) : std::string("failed");
}

}  // namespace

unsigned long long pinned_max_bytes()
{
	return QOR_PINNED_MAX_BYTES;
}

// Each case reads just the fields of Facts that belong to it, so the caller has to fill those in.
// err picks the advice where one errno has a known remedy; other values end in the plain errno
// text.
std::string trouble_text(const std::string &bdf, Trouble t, const Facts &f)
{
	const std::string bind = "qor-devbind bind " + bdf;
	switch (t) {
	case Trouble::no_such_function:
		return "no such PCI function (lspci -D lists them)";
	case Trouble::not_a_match:
		return "its ID " + f.ids + " is not one the driver drives; leave out --device to take the first match";
	case Trouble::bound_elsewhere:
		return (f.driver.empty() ? std::string("bound to no driver") : "bound to " + f.driver) +
		       ", not to vfio-pci: bind it with " + bind;
	case Trouble::no_iommu_group:
		return "no IOMMU group: turn the IOMMU on (intel_iommu=on or amd_iommu=on on the kernel command line)";
	case Trouble::vfio_open:
		if (f.err == ENOENT || f.err == ENODEV)
			return "/dev/vfio/vfio is missing: load VFIO (modprobe vfio-pci)";
		if (f.err == EACCES || f.err == EPERM)
			return "/dev/vfio/vfio: permission denied: run as a user that may open it";
		return "/dev/vfio/vfio: " + errno_text(f.err);
	case Trouble::no_type1v2:
		return "VFIO offers no type1v2 IOMMU (modprobe vfio_iommu_type1)";
	case Trouble::group_open: {
		const std::string node = "/dev/vfio/" + f.group;
		if (f.err == EACCES || f.err == EPERM)
			return node + ": permission denied: run as its owner (ls -l " + node +
			       ") or give the user access with a udev rule (SUBSYSTEM==\"vfio\", OWNER=\"user\")";
		if (f.err == EBUSY)
			return "IOMMU group " + f.group + " is held by another process (fuser -v " + node + ")";
		if (f.err == ENOENT)
			return node + " is missing: the function is not bound to vfio-pci (" + bind + ")";
		return node + ": " + errno_text(f.err);
	}
	case Trouble::group_not_viable:
		// Names the functions that stand in the way when the caller has found them, else the
		// command that lists the group.
		return "IOMMU group " + f.group + " is not viable: bind every function of group " + f.group +
		       " to vfio-pci (" + (f.holders.empty() ? "ls /sys/kernel/iommu_groups/" + f.group + "/devices"
							    : "held: " + f.holders) +
		       ")";
	case Trouble::group_setup:
		if (f.err == EBUSY)
			return "IOMMU group " + f.group + " is held by another process (fuser -v /dev/vfio/" + f.group + ")";
		return "IOMMU group " + f.group + " cannot join a VFIO container: " + errno_text(f.err);
	case Trouble::device_open:
		if (f.err == EBUSY)
			return "the device is held by another process (fuser -v /dev/vfio/" + f.group + ")";
		return "the VFIO device cannot be opened: " + errno_text(f.err);
	case Trouble::dma_pin:
		// Blames the memory lock limit only when there is one; with an unlimited RLIMIT_MEMLOCK
		// the same errno gets the general text below. ulimit -l counts in KiB, so the bytes are
		// rounded up: 1025 bytes become 2, since 1 would be too small.
		if ((f.err == ENOMEM || f.err == EPERM) && !f.memlock_unlimited)
			return "cannot pin DMA memory: RLIMIT_MEMLOCK is " + std::to_string(f.memlock_cur >> 10) +
			       " KiB, the container pins up to " + mib(pinned_max_bytes()) + ": raise it (ulimit -l " +
			       std::to_string((pinned_max_bytes() + 1023) >> 10) + ", or LimitMEMLOCK= in the unit)";
		return "cannot map DMA memory through the IOMMU: " + errno_text(f.err);
	case Trouble::tun_open:
		if (f.err == ENOENT || f.err == ENODEV)
			return "/dev/net/tun is missing: load the TUN driver (modprobe tun)";
		return "/dev/net/tun: " + errno_text(f.err);
	case Trouble::tap_open:
		if (f.err == EPERM || f.err == EACCES)
			return "TAP " + f.tap + ": operation not permitted: needs CAP_NET_ADMIN, or a persistent TAP owned "
			       "by this user (ip tuntap add dev " + f.tap + " mode tap user USER)";
		if (f.err == EBUSY)
			return "TAP " + f.tap + " is in use by another process";
		if (f.err == EINVAL)
			return f.tap + " exists and is not a TAP device without packet information (ip -d link show " +
			       f.tap + ")";
		return "TAP " + f.tap + ": " + errno_text(f.err);
	}
	// Reached only by a value outside the enumerators, as every case above returns.
	return "failed";
}

// The name comes from the parsed options, so it is the default "qor-vfio" until lx_host_args has
// stored them.
std::string trouble_line(const std::string &bdf, Trouble t, const Facts &f)
{
	return options().program + ": " + bdf + ": " + trouble_text(bdf, t, f) + "\n";
}

void say_once(const std::string &bdf, Trouble t, const Facts &f)
{
	// exchange reads and sets in one step, so of several threads arriving together exactly one
	// sees false and writes. A separate load and store could let two through.
	if (g_said.exchange(true))
		return;
	// The line is built whole and logged with one call, which leaves no gap of ours for another
	// thread's output.
	const std::string line = trouble_line(bdf, t, f);
	lx_log(line.c_str());
}

void give_up(const std::string &bdf, Trouble t, const Facts &f)
{
	// The line comes first because the next call ends the process. A thread whose trouble is kept
	// silent still goes on to exit with status 1.
	say_once(bdf, t, f);
	lx_os_exit(1);
}

}  // namespace qor_vfio
