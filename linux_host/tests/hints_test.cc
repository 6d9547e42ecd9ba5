// SPDX-License-Identifier: GPL-2.0-only
// What each failure says: situation and errno -> the one line.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hints.h"
#include "vfio_host_impl.h"

using qor_vfio::Facts;
using qor_vfio::Trouble;

namespace {

// Checks the wording of the failure hints: trouble_line turns an address, a Trouble and a Facts
// into one line, and the tables pair each situation with its exact text. This helper fills in the
// errno and the IOMMU group, 7 unless told otherwise, and leaves the other facts at their
// defaults. The remaining tests check the lower bound of pinned_max_bytes, which also appears in
// the memory-limit hint, and that say_once and give_up together print a single line before the
// process exits with status 1.
Facts with(int err, std::string group = "7")
{
	Facts f;
	f.err = err;
	f.group = std::move(group);
	return f;
}

// The limit the hint names and the unit sets covers what the container
// pins at most: the page arena (64 MiB) and the bounce pool (8 MiB), and
// the area of each ring after the first that the host gives.
TEST(Hints, ThePinnedMaximumHoldsARingPerQueuePair)
{
	const unsigned long long pools = 72ull << 20;
	EXPECT_GE(qor_vfio::pinned_max_bytes(), pools + (qor_vfio::kMaxNetQueues - 1ull) * LX_NET_MQ_BYTES);
}

TEST(Hints, EachTroubleSaysWhatToDo)
{
	// With driver set the hint names it; the row that passes empty facts for the same trouble says
	// no driver instead.
	Facts elsewhere;
	elsewhere.driver = "e1000e";
	// A filled holders list takes the place of the ls command that the hint otherwise suggests for
	// finding the group's members.
	Facts holders = with(0);
	holders.holders = "0000:00:1f.2 (ahci), 0000:00:1f.3 (i801_smbus)";
	Facts ids;
	ids.ids = "8086:15b8";
	Facts memlock = with(ENOMEM);
	// In bytes, while the hint prints KiB: 8 << 20 is 8388608, shown as 8192 KiB.
	memlock.memlock_cur = 8ull << 20;
	Facts unlimited = with(ENOMEM);
	// The same ENOMEM, but with no limit in force raising it would not help, so the hint gives the
	// system's error text instead.
	unlimited.memlock_unlimited = true;
	Facts tap = with(EPERM);
	tap.tap = "qor0";
	Facts tap_busy = with(EBUSY);
	tap_busy.tap = "qor0";
	Facts tap_other = with(EINVAL);
	tap_other.tap = "eth0";

	// Both figures round up, so the limit the hint names is not below what gets pinned: 72 MiB
	// plus one page would read 73 MiB. The second is in KiB, the unit ulimit -l takes.
	const std::string max_mib = std::to_string((qor_vfio::pinned_max_bytes() + (1 << 20) - 1) >> 20);
	const std::string max_kib = std::to_string((qor_vfio::pinned_max_bytes() + 1023) >> 10);
	// The same errno can need different advice: EBUSY on the group, the device and the TAP each
	// has its own text. An errno without a hint of its own, such as EIO on opening VFIO, falls
	// back to the system's message.
	struct Case {
		Trouble t;
		Facts f;
		std::string text;
	} cases[] = {
		{Trouble::no_such_function, {}, "no such PCI function (lspci -D lists them)"},
		{Trouble::not_a_match, ids,
		 "its ID 8086:15b8 is not one the driver drives; leave out --device to take the first match"},
		{Trouble::bound_elsewhere, elsewhere,
		 "bound to e1000e, not to vfio-pci: bind it with qor-devbind bind 0000:00:03.0"},
		{Trouble::bound_elsewhere, {},
		 "bound to no driver, not to vfio-pci: bind it with qor-devbind bind 0000:00:03.0"},
		{Trouble::no_iommu_group, {},
		 "no IOMMU group: turn the IOMMU on (intel_iommu=on or amd_iommu=on on the kernel command line)"},
		{Trouble::vfio_open, with(ENOENT), "/dev/vfio/vfio is missing: load VFIO (modprobe vfio-pci)"},
		{Trouble::vfio_open, with(EACCES), "/dev/vfio/vfio: permission denied: run as a user that may open it"},
		{Trouble::vfio_open, with(EIO), "/dev/vfio/vfio: Input/output error"},
		{Trouble::no_type1v2, {}, "VFIO offers no type1v2 IOMMU (modprobe vfio_iommu_type1)"},
		{Trouble::group_open, with(EACCES),
		 "/dev/vfio/7: permission denied: run as its owner (ls -l /dev/vfio/7) or give the user access with a "
		 "udev rule (SUBSYSTEM==\"vfio\", OWNER=\"user\")"},
		{Trouble::group_open, with(EBUSY), "IOMMU group 7 is held by another process (fuser -v /dev/vfio/7)"},
		{Trouble::group_open, with(ENOENT),
		 "/dev/vfio/7 is missing: the function is not bound to vfio-pci (qor-devbind bind 0000:00:03.0)"},
		{Trouble::group_not_viable, with(0),
		 "IOMMU group 7 is not viable: bind every function of group 7 to vfio-pci (ls "
		 "/sys/kernel/iommu_groups/7/devices)"},
		{Trouble::group_not_viable, holders,
		 "IOMMU group 7 is not viable: bind every function of group 7 to vfio-pci (held: 0000:00:1f.2 (ahci), "
		 "0000:00:1f.3 (i801_smbus))"},
		{Trouble::group_setup, with(EBUSY), "IOMMU group 7 is held by another process (fuser -v /dev/vfio/7)"},
		{Trouble::group_setup, with(EINVAL), "IOMMU group 7 cannot join a VFIO container: Invalid argument"},
		{Trouble::device_open, with(EBUSY), "the device is held by another process (fuser -v /dev/vfio/7)"},
		{Trouble::dma_pin, memlock,
		 "cannot pin DMA memory: RLIMIT_MEMLOCK is 8192 KiB, the container pins up to " + max_mib +
			 " MiB: raise it (ulimit -l " + max_kib + ", or LimitMEMLOCK= in the unit)"},
		{Trouble::dma_pin, unlimited, "cannot map DMA memory through the IOMMU: Cannot allocate memory"},
		{Trouble::dma_pin, with(EFAULT), "cannot map DMA memory through the IOMMU: Bad address"},
		{Trouble::tun_open, with(ENOENT), "/dev/net/tun is missing: load the TUN driver (modprobe tun)"},
		{Trouble::tap_open, tap,
		 "TAP qor0: operation not permitted: needs CAP_NET_ADMIN, or a persistent TAP owned by this user (ip "
		 "tuntap add dev qor0 mode tap user USER)"},
		{Trouble::tap_open, tap_busy, "TAP qor0 is in use by another process"},
		{Trouble::tap_open, tap_other,
		 "eth0 exists and is not a TAP device without packet information (ip -d link show eth0)"},
	};
	// The address passed here also turns up inside the rows that suggest a qor-devbind command, so
	// changing it means changing those as well.
	for (const Case &c : cases)
		EXPECT_EQ("qor-vfio: 0000:00:03.0: " + c.text + "\n", qor_vfio::trouble_line("0000:00:03.0", c.t, c.f));
}

TEST(Hints, PinnedMemoryCoversTheArenaAndTheBouncePool)
{
	EXPECT_GE(qor_vfio::pinned_max_bytes(), 72ull << 20);
	// The bound is a whole number of 4 KiB pages, so its value in KiB is exact.
	EXPECT_EQ(0u, qor_vfio::pinned_max_bytes() % 4096);
}

TEST(HintsDeathTest, OneLineOnceThenStatus1)
{
	// This style runs the test afresh in a new process instead of going on in a forked copy, which
	// matters if other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The pattern is anchored at both ends, so it allows only the line from say_once: give_up has
	// to stay silent about its own trouble once a line was printed, yet still end the process with
	// 1. Both calls run in the child, so what they remember does not reach the other tests.
	EXPECT_EXIT(
		{
			qor_vfio::say_once("0000:00:03.0", Trouble::no_such_function, {});
			qor_vfio::give_up("0000:00:03.0", Trouble::no_iommu_group, {});
		},
		testing::ExitedWithCode(1),
		"^qor-vfio: 0000:00:03.0: no such PCI function \\(lspci -D lists them\\)\n$");
}

}  // namespace
