// The broker seam without hardware: what qor-vfio answers and says when the
// function is missing, held by another driver, or not reachable through VFIO.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <lx_broker.h>

#include "vfio_host.h"

namespace fs = std::filesystem;

namespace {

struct Sysfs {
	fs::path root;
	Sysfs()
	{
		char tmpl[] = "/tmp/qor-sysfs.XXXXXX";
		root = mkdtemp(tmpl);
		setenv("QOR_SYSFS", root.c_str(), 1);
	}
	~Sysfs()
	{
		unsetenv("QOR_SYSFS");
		fs::remove_all(root);
	}
	void add(const std::string &name, const char *driver, const char *group)
	{
		fs::path d = root / "bus/pci/devices" / name;
		fs::create_directories(d);
		std::ofstream(d / "vendor") << "0x8086\n";
		std::ofstream(d / "device") << "0x10d3\n";
		if (driver)
			fs::create_directory_symlink(fs::path("../../../../bus/pci/drivers") / driver, d / "driver");
		if (group)
			fs::create_directory_symlink(fs::path("../../../../kernel/iommu_groups") / group, d / "iommu_group");
	}
};

long call(long op, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0)
{
	return lx_broker_host_call(op, a0, a1, a2, a3);
}

}  // namespace

TEST(VfioHost, AnswersQueryAndRefusesUnknownOps)
{
	EXPECT_EQ(call(LX_BROKER_QUERY, 0), 0);
	for (long v = 1; v <= 8; v++)
		EXPECT_EQ(call(LX_BROKER_QUERY, v), 0) << v;
	EXPECT_LT(call(LX_BROKER_QUERY, 9), 0);
	EXPECT_LT(call(99), 0);
}

TEST(VfioHost, WithoutAnOpenedFunctionEveryDeviceOpRefuses)
{
	const long ops[] = {LX_BROKER_CFG_READ, LX_BROKER_CFG_WRITE, LX_BROKER_BAR_READ, LX_BROKER_BAR_SIZE,
			    LX_BROKER_ENABLE, LX_BROKER_DISABLE, LX_BROKER_MAP_BAR, LX_BROKER_MSI_ALLOC,
			    LX_BROKER_MSIX_ALLOC, LX_BROKER_MSIX_COUNT, LX_BROKER_MSIX_FREE};
	for (long op : ops)
		EXPECT_LT(call(op, 0x300, 0, 4), 0) << op;
	EXPECT_LT(call(LX_BROKER_DMA_ALLOC, 0x10000, 1, 32), 0);
	EXPECT_LT(call(LX_BROKER_DMA_FREE, 0x10000), 0);
	EXPECT_LT(call(LX_BROKER_NET_LINK, 1), 0);
	EXPECT_LT(call(LX_BROKER_NET_RX_KICK), 0);
	EXPECT_LT(call(LX_BROKER_NET_TICK), 0);
}

TEST(VfioHost, FindNamesTheFunctionThatIsNotBoundToVfioPciAndRefuses)
{
	struct Case {
		const char *driver;
		const char *said;
	};
	const Case cases[] = {
		{"e1000e", "[qor-vfio] 0000:00:03.0 (8086:10d3) is bound to e1000e, not to vfio-pci; not using it. "
			   "Bind it with: testvm/vfio-bind.sh 0000:00:03.0\n"},
		{nullptr, "[qor-vfio] 0000:00:03.0 (8086:10d3) is bound to no driver, not to vfio-pci; not using it. "
			  "Bind it with: testvm/vfio-bind.sh 0000:00:03.0\n"},
	};
	for (const Case &c : cases) {
		Sysfs s;
		s.add("0000:00:03.0", c.driver, "3");
		testing::internal::CaptureStderr();
		long r = call(LX_BROKER_PCI_FIND, 0x8086, 0x10d3, 0);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_LT(r, 0);
		EXPECT_EQ(err, c.said);
	}
}

TEST(VfioHost, FindWithoutAMatchIsSilent)
{
	Sysfs s;
	s.add("0000:00:03.0", "vfio-pci", "3");
	testing::internal::CaptureStderr();
	EXPECT_LT(call(LX_BROKER_PCI_FIND, 0x8086, 0x10d4, 0), 0);
	EXPECT_LT(call(LX_BROKER_PCI_FIND, 0x8086, 0x10d3, 1), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VfioHost, FindOfAVfioFunctionWithoutIommuGroupSaysWhy)
{
	Sysfs s;
	s.add("0000:00:03.0", "vfio-pci", nullptr);
	testing::internal::CaptureStderr();
	EXPECT_LT(call(LX_BROKER_PCI_FIND, 0x8086, 0x10d3, 0), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "[qor-vfio] 0000:00:03.0 has no IOMMU group (is the IOMMU on? intel_iommu=on)\n");
	// nothing was opened
	EXPECT_LT(call(LX_BROKER_CFG_READ, 0x300, 0, 4), 0);
}
