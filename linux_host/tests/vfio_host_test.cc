// SPDX-License-Identifier: GPL-2.0-only
// The broker seam without hardware: what qor-vfio answers and says when the
// function is missing, held by another driver, or not reachable through VFIO.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <lx_broker.h>

#include "cli.h"
#include "vfio_host.h"
#include "vfio_host_impl.h"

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
	void add(const std::string &name, const char *driver, const char *group, const char *device = "0x10d3")
	{
		fs::path d = root / "bus/pci/devices" / name;
		fs::create_directories(d);
		std::ofstream(d / "vendor") << "0x8086\n";
		std::ofstream(d / "device") << device << "\n";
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
	for (long v = 1; v <= LX_MAX_VECTORS; v++)
		EXPECT_EQ(call(LX_BROKER_QUERY, v), 0) << v;
	EXPECT_LT(call(LX_BROKER_QUERY, LX_MAX_VECTORS + 1), 0);
	EXPECT_LT(call(99), 0);
}

TEST(VfioHost, WithoutAnOpenedFunctionEveryDeviceOpRefuses)
{
	const long ops[] = {LX_BROKER_CFG_READ, LX_BROKER_CFG_WRITE, LX_BROKER_BAR_READ, LX_BROKER_BAR_SIZE,
			    LX_BROKER_ENABLE, LX_BROKER_DISABLE, LX_BROKER_MAP_BAR, LX_BROKER_MSI_ALLOC,
			    LX_BROKER_MSIX_ALLOC, LX_BROKER_MSIX_COUNT, LX_BROKER_MSIX_FREE, LX_BROKER_INTX_ALLOC};
	for (long op : ops)
		EXPECT_LT(call(op, 0x300, 0, 4), 0) << op;
	// a line never wired is not unmasked or freed
	for (long op : {LX_BROKER_INTX_UNMASK, LX_BROKER_INTX_FREE})
		for (long v : {-1L, 0L, 7L, 8L})
			EXPECT_LT(call(op, v), 0) << op << " " << v;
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
			   "Bind it with: qor-devbind bind 0000:00:03.0\n"},
		{nullptr, "[qor-vfio] 0000:00:03.0 (8086:10d3) is bound to no driver, not to vfio-pci; not using it. "
			  "Bind it with: qor-devbind bind 0000:00:03.0\n"},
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

// qor-vfio's own command line, as main() hands it over
void args(std::vector<const char *> a)
{
	a.insert(a.begin(), "qor-vfio");
	a.push_back(nullptr);
	ASSERT_EQ(-1, lx_host_args(static_cast<int>(a.size() - 1), const_cast<char **>(a.data())));
}

// A function that matches but cannot be opened ends the process with one
// line; each case runs in a child of its own.
TEST(VfioHostDeathTest, AFunctionThatCannotBeHadEndsTheRunWithItsReason)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Sysfs s;
	s.add("0000:00:03.0", "vfio-pci", nullptr);
	s.add("0000:00:19.0", "e1000e", "5");
	s.add("0000:00:1a.0", "vfio-pci", "6", "0x15b8");
	EXPECT_EXIT(call(LX_BROKER_PCI_FIND, 0x8086, 0x10d3, 0), testing::ExitedWithCode(1),
		    "^\\[qor-vfio\\] 0000:00:19.0 \\(8086:10d3\\) is bound to e1000e.*\n"
		    "qor-vfio: 0000:00:03.0: no IOMMU group: turn the IOMMU on \\(intel_iommu=on");
	struct Case {
		const char *device;
		long vendor, id;
		const char *said;
	} cases[] = {
		{"0000:00:19.0", 0x8086, 0x10d3,
		 "^qor-vfio: 0000:00:19.0: bound to e1000e, not to vfio-pci: bind it with qor-devbind bind 0000:00:19.0\n$"},
		{"00:04.0", 0x8086, 0x10d3, "^qor-vfio: 0000:00:04.0: no such PCI function \\(lspci -D lists them\\)\n$"},
		{"0000:00:03.0", 0x8086, 0x10d3, "^qor-vfio: 0000:00:03.0: no IOMMU group"},
	};
	for (const Case &c : cases)
		EXPECT_EXIT(
			{
				args({"--device", c.device});
				call(LX_BROKER_PCI_FIND, c.vendor, c.id, 0);
			},
			testing::ExitedWithCode(1), c.said)
			<< c.device;
	// the driver asked for other IDs only: at exit, the reason and status 1
	EXPECT_EXIT(
		{
			args({"--device", "0000:00:1a.0"});
			if (call(LX_BROKER_PCI_FIND, 0x8086, 0x10d3, 0) == -19 &&
			    call(LX_BROKER_PCI_FIND, 0x8086, 0x10d4, 0) == -19)
				exit(0);
		},
		testing::ExitedWithCode(1),
		"^qor-vfio: 0000:00:1a.0: its ID 8086:15b8 is not one the driver drives; leave out --device to take "
		"the first match\n$");
}

TEST(VfioHostDeathTest, ANamedFunctionIsTheOnlyOneHandedOut)
{
	Sysfs s;
	s.add("0000:00:03.0", "vfio-pci", nullptr);
	s.add("0000:00:1a.0", "vfio-pci", "6", "0x15b8");
	EXPECT_EXIT(
		{
			// without --device the first match would be 0000:00:03.0,
			// which has no IOMMU group and would end the run
			args({"--device", "0000:00:1a.0"});
			if (call(LX_BROKER_PCI_FIND, 0x8086, 0x10d3, 0) != -19)
				exit(3);
			fprintf(stderr, "passed over\n");
			call(LX_BROKER_PCI_FIND, 0x8086, 0x15b8, 0);
		},
		testing::ExitedWithCode(1), "^passed over\nqor-vfio: 0000:00:1a.0: /dev/vfio/vfio");
}

// The host reads and writes the whole ring area: NET_ATTACH takes it only
// inside one range of the container's DMA memory.
TEST(VfioHost, AttachRefusesARingOutsideTheContainersDmaMemory)
{
	auto *area = static_cast<unsigned char *>(aligned_alloc(LX_BROKER_PAGE, LX_NET_POSTED_BYTES));
	ASSERT_NE(area, nullptr);
	const uintptr_t va = reinterpret_cast<uintptr_t>(area);
	qor_vfio::Host &h = qor_vfio::host();
	EXPECT_EQ(call(LX_BROKER_NET_ATTACH, static_cast<long>(va), 0, 0, 0), -22);
	// granted, but a page short of the whole area
	ASSERT_TRUE(h.dma.add(va, LX_NET_POSTED_BYTES - LX_BROKER_PAGE, 0x100000));
	EXPECT_EQ(call(LX_BROKER_NET_ATTACH, static_cast<long>(va), 0, 0, 0), -22);
	EXPECT_FALSE(h.attached);
	h.dma.remove(va);
	free(area);
}

// The container attaches ring 1 and up itself: the host, which said how
// many rings it gives (--rings), refuses a ring past them. In a child,
// with a TAP of the child's own: exits 0 when ring 2 of 2 was refused.
[[noreturn]] void attach_a_ring_past_those_given()
{
	// the child's own name: other test runs may make theirs meanwhile
	const std::string tap = "qorq" + std::to_string(getpid());
	args({"--tap", tap.c_str(), "--rings", "2"});
	qor_vfio::Host &h = qor_vfio::host();
	const unsigned offer = LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_MQ;
	const uint64_t sizes[] = {LX_NET_POSTED_BYTES, LX_NET_MQ_BYTES, LX_NET_MQ_BYTES};
	uintptr_t va[3];
	for (int i = 0; i < 3; i++) {
		va[i] = reinterpret_cast<uintptr_t>(aligned_alloc(LX_BROKER_PAGE, sizes[i]));
		if (!va[i] || !h.dma.add(va[i], sizes[i], 0x100000 + i * 0x10000000ull))
			_exit(3);
	}
	if (call(LX_BROKER_NET_ATTACH, static_cast<long>(va[0]), 0x33221102, 0x5544, offer) != 0)
		_exit(4);
	auto *x = reinterpret_cast<lx_net_ring_ext *>(va[0] + LX_NET_EXT_OFFSET);
	if (!(x->features & LX_NET_F_MQ) || x->queues != 2)
		_exit(5);
	if (call(LX_BROKER_NET_ATTACH_QUEUE, 1, static_cast<long>(va[1]), offer) != 0)
		_exit(6);
	_exit(call(LX_BROKER_NET_ATTACH_QUEUE, 2, static_cast<long>(va[2]), offer) == -22 ? 0 : 7);
}

TEST(VfioHostDeathTest, AttachQueueRefusesARingPastThoseTheHostGives)
{
	if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
		GTEST_SKIP() << "needs root and /dev/net/tun for a TAP";
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(attach_a_ring_past_those_given(), testing::ExitedWithCode(0), "");
}

// The host answers what it serves: its version, and a mask bit for every
// row of its table
TEST(VfioHost, OpsAnswersTheVersionAndEveryRow)
{
	EXPECT_EQ(lx_broker_host_call(LX_BROKER_OPS, 0, 0, 0, 0), LX_BROKER_VERSION);
	for (long op = 0; op < 32 * LX_BROKER_OP_WORDS; op++) {
		long mask = lx_broker_host_call(LX_BROKER_OPS, 1 + op / 32, 0, 0, 0);
		EXPECT_EQ((mask >> (op % 32)) & 1, qor_vfio::op_name(op) != nullptr) << op;
	}
	EXPECT_EQ(lx_broker_host_call(LX_BROKER_OPS, 1 + LX_BROKER_OP_WORDS, 0, 0, 0), -22);
}

// Every broker op has its row in the dispatch table, and nothing else does.
TEST(VfioHost, EveryBrokerOpHasARow)
{
	const long ops[] = {LX_BROKER_PCI_FIND,   LX_BROKER_CFG_READ,   LX_BROKER_CFG_WRITE,  LX_BROKER_BAR_READ,
			    LX_BROKER_ENABLE,     LX_BROKER_BAR_SIZE,   LX_BROKER_DISABLE,    LX_BROKER_QUERY,
			    LX_BROKER_MAP_BAR,    LX_BROKER_DMA_ALLOC,  LX_BROKER_DMA_FREE,   LX_BROKER_IRQ_PAGE,
			    LX_BROKER_MSI_ALLOC,  LX_BROKER_MSI_FREE,   LX_BROKER_MSIX_ALLOC, LX_BROKER_MSIX_FREE,
			    LX_BROKER_MSIX_COUNT, LX_BROKER_IRQ_WAIT,   LX_BROKER_IRQ_WAKE,   LX_BROKER_NET_ATTACH,
			    LX_BROKER_NET_LINK,   LX_BROKER_NET_RX_KICK, LX_BROKER_NET_TICK, LX_BROKER_NET_TX_WAIT,
			    LX_BROKER_NET_TX_WAKE, LX_BROKER_INTX_ALLOC, LX_BROKER_INTX_UNMASK, LX_BROKER_INTX_FREE,
			    LX_BROKER_IRQ_WAIT_SET, LX_BROKER_IRQ_GROUP, LX_BROKER_OPS};
	for (long op : ops)
		EXPECT_NE(qor_vfio::op_name(op), nullptr) << op;
	EXPECT_EQ(qor_vfio::op_name(0), nullptr);
	EXPECT_EQ(qor_vfio::op_name(99), nullptr);
	EXPECT_STREQ(qor_vfio::op_name(LX_BROKER_NET_ATTACH), "NET_ATTACH");
	EXPECT_STREQ(qor_vfio::op_name(LX_BROKER_INTX_UNMASK), "INTX_UNMASK");
	EXPECT_EQ(lx_broker_host_call(99, 0, 0, 0, 0), -38);
}
