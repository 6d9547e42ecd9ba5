// The real e1000e driver probed against the test broker's 82574L, its BARs
// passive memory: registration, match, binding lines, then the driver's own
// probe, which must end in a logged result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_broker.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
void *lx_pci_bound_dev(void);
void kt_pci_reset(void);
}

namespace {

// Checks run in the child; each failure is printed and fails the exit code.
int child_failures;

void check(bool ok, const std::string &what, const std::string &log)
{
	if (!ok) {
		fprintf(stderr, "[test] FAILED: %s\n--- log ---\n%s\n---\n", what.c_str(), log.c_str());
		child_failures++;
	}
}

// the ops in `want` occur in `trace` in this order
bool in_order(const std::vector<tb::Call> &trace, const std::vector<long> &want)
{
	size_t i = 0;
	for (auto &c : trace)
		if (i < want.size() && c.op == want[i])
			i++;
	return i == want.size();
}

void probe_82574l()
{
	kt_pci_reset();
	tb::add_function(tb::image_82574l(LX_BDF(0, 3, 0)));
	testing::internal::CaptureStderr();
	int rc = init_module();
	// a bound driver is left as it is: the process ends after the checks
	bool bound = lx_pci_bound_dev() != nullptr;
	if (!bound)
		cleanup_module();
	std::string log = testing::internal::GetCapturedStderr();

	check(rc == 0, "init_module returned " + std::to_string(rc), log);
	const char *lines[] = {
		"[lx_pci] registered driver 'e1000e'\n[lx_pci]   id_table entries = ",
		"[lx_pci] MATCH vendor=0x00008086 device=0x000010d3 at bdf=0:3.0\n"
		"[lx_pci] config read: subsys=0x00008086:0x00000000 rev=0 pcie_cap=0x000000e0"
		" msi_cap=0x000000d0 msix_cap=0x000000a0\n"
		"[lx_pci]   BAR0 = 0xfeba0000 size 0x00020000 mem\n"
		"[lx_pci]   BAR1 = 0xfebc0000 size 0x00020000 mem\n"
		"[lx_pci]   BAR2 = 0x0000c0a0 size 0x00000020 io\n"
		"[lx_pci]   BAR3 = 0xfebe0000 size 0x00004000 mem\n"
		"[lx_pci] calling driver probe() with a REAL device 0000:00:03.0\n",
		"\n[lx_pci] probe() returned ",
		"[lx_pci] unregistered driver 'e1000e'\n",
	};
	size_t at = 0;
	for (const char *l : lines) {
		if (bound && l == lines[3])
			break;
		size_t p = log.find(l, at);
		check(p != std::string::npos, std::string("missing, in order: ") + l, log);
		if (p != std::string::npos)
			at = p;
	}
	// the main path of the broker calls up to the interrupt grant
	std::vector<long> path = {LX_BROKER_QUERY, LX_BROKER_PCI_FIND, LX_BROKER_CFG_READ};
	for (int i = 0; i < 6; i++) {
		path.push_back(LX_BROKER_BAR_READ);
		path.push_back(LX_BROKER_BAR_SIZE);
	}
	for (long op : {LX_BROKER_ENABLE, LX_BROKER_MAP_BAR, LX_BROKER_IRQ_PAGE, LX_BROKER_MSIX_ALLOC,
	                LX_BROKER_MSIX_COUNT})
		path.push_back(op);
	check(in_order(tb::calls(), path), "broker main path: " + tb::op_trace(), log);
	// BAR0, the registers, went through MAP_BAR whole
	auto maps = tb::calls_of(LX_BROKER_MAP_BAR);
	check(!maps.empty() && maps[0].a1 == 0 && maps[0].a3 == 0x20000, "MAP_BAR of BAR0", log);
	_exit(child_failures ? 1 : 0);
}

// In a fresh process: the driver's module state and the PCI records start
// as they do at container start.
TEST(PciDriver, InitModuleProbesThe82574l)
{
	EXPECT_EXIT(probe_82574l(), testing::ExitedWithCode(0), "");
}

} // namespace
