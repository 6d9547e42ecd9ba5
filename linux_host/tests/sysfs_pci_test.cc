// SPDX-License-Identifier: GPL-2.0-only
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sysfs_pci.h"

#include <lx_broker.h>

namespace fs = std::filesystem;
using qor_vfio::match_pci;
using qor_vfio::PciFunction;
using qor_vfio::scan_pci;

namespace {

// A sysfs tree as Linux lays it out: bus/pci/devices/<name> with vendor and
// device files and driver / iommu_group links.
struct FakeSysfs {
	fs::path root;
	FakeSysfs()
	{
		// mkdtemp replaces the X characters in place, so the template has to be a writable array
		// and not a string literal. Each instance gets a directory of its own, which the
		// destructor removes with everything in it.
		char tmpl[] = "/tmp/qor-sysfs.XXXXXX";
		root = mkdtemp(tmpl);
		fs::create_directories(root / "bus/pci/devices");
	}
	~FakeSysfs() { fs::remove_all(root); }
	// A null argument leaves that file or link out. The links dangle, since no drivers or
	// iommu_groups directory is created here: a scan can only take the name from the last
	// component of the link's text.
	void add(const std::string &name, const char *vendor, const char *device, const char *driver,
		 const char *group)
	{
		fs::path d = root / "bus/pci/devices" / name;
		fs::create_directories(d);
		if (vendor)
			std::ofstream(d / "vendor") << vendor << "\n";
		if (device)
			std::ofstream(d / "device") << device << "\n";
		if (driver)
			fs::create_directory_symlink(fs::path("../../../../bus/pci/drivers") / driver, d / "driver");
		if (group)
			fs::create_directory_symlink(fs::path("../../../../kernel/iommu_groups") / group, d / "iommu_group");
	}
};

// Nine entries, of which a scan must keep six. The function without a vendor file, the one whose
// device file is no number and the entry whose name is no PCI address have to drop out without
// spoiling the rest.
void populate(FakeSysfs &s)
{
	s.add("0000:00:03.0", "0x8086", "0x10d3", "vfio-pci", "3");
	s.add("0000:00:19.0", "0x8086", "0x10d3", "e1000e", "5");
	s.add("0000:00:1a.0", "0x8086", "0x10d3", nullptr, "6");
	s.add("0000:02:00.1", "0x8086", "0x10d3", "vfio-pci", "7");
	s.add("0001:00:02.0", "0x8086", "0x10d3", "vfio-pci", "9");  // another domain
	s.add("0000:00:04.0", "0x1af4", "0x1000", "virtio-pci", "4");
	s.add("0000:00:05.0", nullptr, "0x10d3", nullptr, nullptr);    // unreadable
	s.add("0000:00:06.0", "0x8086", "bogus", nullptr, nullptr);
	s.add("not-a-function", "0x8086", "0x10d3", "vfio-pci", "1");
}

std::vector<std::string> names(const std::vector<const PciFunction *> &v)
{
	std::vector<std::string> out;
	for (auto *f : v)
		out.push_back(f->name);
	return out;
}

}  // namespace

TEST(VfioSysfs, ScanReadsIdsDriverAndGroupInAddressOrder)
{
	FakeSysfs s;
	populate(s);
	auto all = scan_pci(s.root.string());
	std::vector<std::string> got;
	for (auto &f : all)
		got.push_back(f.name);
	EXPECT_EQ(got, (std::vector<std::string>{"0000:00:03.0", "0000:00:04.0", "0000:00:19.0",
						  "0000:00:1a.0", "0000:02:00.1", "0001:00:02.0"}));
	// Index 4 is 0000:02:00.1, picked because its bus and function are both nonzero, so fields
	// that got swapped would show.
	const PciFunction &f = all[4];
	EXPECT_EQ(f.domain, 0u);
	EXPECT_EQ(f.bus, 2u);
	EXPECT_EQ(f.dev, 0u);
	EXPECT_EQ(f.fn, 1u);
	EXPECT_EQ(f.vendor, 0x8086u);
	EXPECT_EQ(f.device, 0x10d3u);
	EXPECT_EQ(f.driver, "vfio-pci");
	EXPECT_EQ(f.group, "7");
	// The bus sits from bit 16, the device from bit 8 and the function in the low bits: 02:00.1
	// gives 0x020001 and 00:03.0 gives 0x000300.
	EXPECT_EQ(f.bdf(), 0x020001u);
	EXPECT_EQ(all[0].bdf(), 0x000300u);
	EXPECT_EQ(all[3].driver, "");
	EXPECT_TRUE(scan_pci((s.root / "nowhere").string()).empty());
}

TEST(VfioSysfs, MatchTakesTheSkipthVfioBoundFunctionOfDomainZero)
{
	FakeSysfs s;
	populate(s);
	auto all = scan_pci(s.root.string());
	struct Case {
		unsigned vendor, device, skip;
		const char *chosen;
		std::vector<std::string> unbound;
	};
	const std::vector<std::string> held = {"0000:00:19.0", "0000:00:1a.0"};
	// The skip counts vfio-pci functions only: skip 1 passes 00:03.0 and lands on 02:00.1,
	// stepping over 00:19.0 and 00:1a.0. Skip 2 finds nothing, because 0001:00:02.0 lies in domain
	// 1. The unbound list does not depend on the skip.
	const Case cases[] = {
		{0x8086, 0x10d3, 0, "0000:00:03.0", held},
		{0x8086, 0x10d3, 1, "0000:02:00.1", held},
		{0x8086, 0x10d3, 2, nullptr, held},
		{0x8086, 0x10d4, 0, nullptr, {}},
		{0x1af4, 0x1000, 0, nullptr, {"0000:00:04.0"}},
		// the wildcard, for id-table entries with PCI_ANY_ID
		{LX_PCI_ANY, 0x1000, 0, nullptr, {"0000:00:04.0"}},
		{0x8086, LX_PCI_ANY, 1, "0000:02:00.1", held},
	};
	for (const Case &c : cases) {
		auto m = match_pci(all, c.vendor, c.device, c.skip);
		if (c.chosen) {
			ASSERT_NE(m.chosen, nullptr);
			EXPECT_EQ(m.chosen->name, c.chosen);
		} else {
			// The streamed message is evaluated only when the check fails, and chosen is then not
			// null.
			EXPECT_EQ(m.chosen, nullptr) << m.chosen->name;
		}
		EXPECT_EQ(names(m.unbound), c.unbound);
	}
}

TEST(VfioSysfs, GroupHoldersAreTheFunctionsBoundElsewhere)
{
	FakeSysfs s;
	s.add("0000:00:1f.0", "0x8086", "0x2918", "lpc_ich", "8");
	s.add("0000:00:1f.2", "0x8086", "0x2922", "ahci", "8");
	s.add("0000:00:1f.3", "0x8086", "0x2930", "vfio-pci", "8");
	s.add("0000:00:1f.4", "0x8086", "0x2931", "pci-stub", "8");
	s.add("0000:00:1f.5", "0x8086", "0x2932", nullptr, "8");
	s.add("0000:00:03.0", "0x8086", "0x10d3", "e1000e", "3");
	auto all = scan_pci(s.root.string());
	// Functions on vfio-pci or pci-stub, or without a driver, are not holders, so three of the
	// five in group 8 stay out of the text.
	EXPECT_EQ(qor_vfio::group_holders(all, "8"), "0000:00:1f.0 (lpc_ich), 0000:00:1f.2 (ahci)");
	EXPECT_EQ(qor_vfio::group_holders(all, "3"), "0000:00:03.0 (e1000e)");
	EXPECT_EQ(qor_vfio::group_holders(all, "9"), "");
}
