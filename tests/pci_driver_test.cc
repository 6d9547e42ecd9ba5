// SPDX-License-Identifier: GPL-2.0-only
// The real e1000e driver probed against the test broker's 82574L, its BARs
// passive memory: registration, match, binding lines, then the driver's own
// probe, which must end in a logged result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "support/run.h"
#include "support/test_broker.h"

using testing::HasSubstr;

#include "lx_driver.h"

extern "C" {
void *lx_pci_bound_dev(void);
void kt_pci_reset(void);
}

namespace {

// Run only as a child of the test below: a fresh process, where the
// driver's module state and the PCI records start as at container start.
TEST(PciDriver, DISABLED_ProbeChild)
{
	kt_pci_reset();
	tb::add_function(tb::image_82574l(LX_BDF(0, 3, 0)));
	// QOR_PROBE_REFUSE: ops the broker refuses, comma-separated
	if (const char *p = getenv("QOR_PROBE_REFUSE"))
		for (char *end; *p; p = *end == ',' ? end + 1 : end)
			tb::refuse(strtol(p, &end, 10), -1, -5);
	int rc = lx_driver_init();
	bool bound = lx_pci_bound_dev() != nullptr;
	fprintf(stderr, "[test] init_module %d bound %d\n", rc, bound);
	if (!bound)
		lx_driver_exit();
	// the ops in order, then MAP_BAR's index and length
	std::string trace = "[test] ops";
	for (auto &c : tb::calls())
		trace += " " + std::to_string(c.op);
	for (auto &c : tb::calls_of(LX_BROKER_MAP_BAR))
		trace += "\n[test] map_bar " + std::to_string(c.a1) + " " + std::to_string(c.a3);
	fprintf(stderr, "%s\n", trace.c_str());
}

// the ops of `want` occur in the op list in this order
bool in_order(const std::string &ops, const std::vector<long> &want)
{
	std::istringstream in(ops);
	size_t i = 0;
	long op;
	while (i < want.size() && in >> op)
		if (op == want[i])
			i++;
	return i == want.size();
}

TEST(PciDriver, InitModuleProbesThe82574l)
{
	RunResult r = run_program("/proc/self/exe", {"--gtest_also_run_disabled_tests",
	                                             "--gtest_filter=PciDriver.DISABLED_ProbeChild"});
	ASSERT_FALSE(r.timed_out) << r.err;
	ASSERT_EQ(0, r.status) << r.err;
	const std::string &log = r.err;
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver 'e1000e'\n[lx_pci]   id_table entries = "));
	EXPECT_THAT(log, HasSubstr("[lx_pci] MATCH vendor=0x00008086 device=0x000010d3 at bdf=0:3.0\n"
	                           "[lx_pci] config read: subsys=0x00008086:0x00000000 rev=0 pcie_cap=0x000000e0"
	                           " msi_cap=0x000000d0 msix_cap=0x000000a0\n"
	                           "[lx_pci]   BAR0 = 0xfeba0000 size 0x00020000 mem\n"
	                           "[lx_pci]   BAR1 = 0xfebc0000 size 0x00020000 mem\n"
	                           "[lx_pci]   BAR2 = 0x0000c0a0 size 0x00000020 io\n"
	                           "[lx_pci]   BAR3 = 0xfebe0000 size 0x00004000 mem\n"
	                           "[lx_pci] calling driver probe() with a REAL device 0000:00:03.0\n"));
	EXPECT_THAT(log, HasSubstr("\n[lx_pci] probe() returned "));
	EXPECT_THAT(log, HasSubstr("[test] init_module 0 bound "));
	if (log.find("bound 0") != std::string::npos) {
		EXPECT_THAT(log, HasSubstr("[lx_pci] unregistered driver 'e1000e'\n"));
	}

	// the main path of the broker calls up to the interrupt grant
	size_t p = log.find("[test] ops");
	ASSERT_NE(std::string::npos, p) << log;
	std::string ops = log.substr(p + 10, log.find('\n', p) - p - 10);
	std::vector<long> path = {LX_BROKER_QUERY, LX_BROKER_PCI_FIND, LX_BROKER_CFG_READ};
	for (int i = 0; i < 6; i++) {
		path.push_back(LX_BROKER_BAR_READ);
		path.push_back(LX_BROKER_BAR_SIZE);
	}
	for (long op : {LX_BROKER_ENABLE, LX_BROKER_MAP_BAR, LX_BROKER_IRQ_PAGE, LX_BROKER_MSIX_ALLOC,
	                LX_BROKER_MSIX_COUNT})
		path.push_back(op);
	EXPECT_TRUE(in_order(ops, path)) << ops;
	// BAR0, the registers, went through MAP_BAR whole
	EXPECT_THAT(log, HasSubstr("[test] map_bar 0 131072\n"));
}

// e1000e's own fall-back when the broker refuses MSI-X, then MSI too: it
// settles on the INTx line (which its open then requests).
TEST(PciDriver, E1000eFallsBackToMsiThenToItsIntxLine)
{
	struct Row {
		std::string refused;
		std::vector<std::string> lines;  // in this order
		std::vector<long> ops;           // in this order, after MAP_BAR
	};
	const std::string msix = std::to_string(LX_BROKER_MSIX_ALLOC), msi = std::to_string(LX_BROKER_MSI_ALLOC);
	const Row rows[] = {
		{"", {"[lx_irq] MSI-X enabled by the broker: 3 vectors, linux irqs from 1000\n"},
		 {LX_BROKER_IRQ_PAGE, LX_BROKER_MSIX_ALLOC, LX_BROKER_MSIX_COUNT}},
		{msix,
		 {"[lx_irq] broker MSIX_ALLOC refused\n", "Failed to initialize MSI-X interrupts.  Falling back to MSI interrupts.\n",
		  "[lx_irq] MSI enabled by the broker, linux irq 1000\n"},
		 {LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_ALLOC}},
		{msix + "," + msi,
		 {"[lx_irq] broker MSIX_ALLOC refused\n", "Falling back to MSI interrupts.\n",
		  "[lx_irq] broker MSI_ALLOC refused\n",
		  "Failed to initialize MSI interrupts.  Falling back to legacy interrupts.\n"},
		 {LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_ALLOC}},
	};
	for (const Row &row : rows) {
		RunOptions opt;
		opt.env = {"QOR_PROBE_REFUSE=" + row.refused};
		RunResult r = run_program("/proc/self/exe", {"--gtest_also_run_disabled_tests",
		                                             "--gtest_filter=PciDriver.DISABLED_ProbeChild"}, opt);
		const std::string what = "refused " + row.refused + "\n" + r.err;
		ASSERT_FALSE(r.timed_out) << what;
		ASSERT_EQ(0, r.status) << what;
		size_t at = 0;
		for (const std::string &l : row.lines) {
			size_t p = r.err.find(l, at);
			EXPECT_NE(std::string::npos, p) << l << "\n" << what;
			at = p == std::string::npos ? at : p;
		}
		size_t p = r.err.find("[test] ops");
		ASSERT_NE(std::string::npos, p) << what;
		std::string ops = r.err.substr(p + 10, r.err.find('\n', p) - p - 10);
		EXPECT_TRUE(in_order(ops, row.ops)) << ops;
		// no vector was allocated that the refusals did not allow
		if (!row.refused.empty()) {
			EXPECT_EQ(std::string::npos, r.err.find("MSI-X enabled")) << what;
		}
	}
}

} // namespace
