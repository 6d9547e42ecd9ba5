// Address-space reservations refused by the host.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

extern "C" {
int kt_pci_reserve_setup(void);
void kt_pci_reserve_attempt(void);
int kt_pci_reserve_check(void);
}

namespace {

void attempt_without_address_space()
{
	if (kt_pci_reserve_setup())
		_exit(2);
	long pages = 0;
	std::ifstream("/proc/self/statm") >> pages;
	rlimit lim{}, old{};
	getrlimit(RLIMIT_AS, &old);
	lim = old;
	// nothing more can be mapped
	lim.rlim_cur = (rlim_t)pages * 4096;
	setrlimit(RLIMIT_AS, &lim);
	kt_pci_reserve_attempt();
	setrlimit(RLIMIT_AS, &old);
	_exit(kt_pci_reserve_check() == 0 ? 0 : 1);
}

// In a child: the limit applies to the whole process. The bounce pool then
// has no chunk and cannot add one; nothing else is reported.
TEST(PciReserve, FailedReservationsAskNothingOfTheBroker)
{
	EXPECT_EXIT(attempt_without_address_space(), testing::ExitedWithCode(0),
	            "probe\\(\\) returned 0\n\\[lx_dma\\] bounce pool exhausted\n\\[lx_irq\\] MSI enabled");
}

} // namespace
