// SPDX-License-Identifier: GPL-2.0-only
// Address-space reservations refused by the host.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "support/sanitize.h"

extern "C" {
int kt_pci_reserve_setup(void);
void kt_pci_reserve_attempt(void);
int kt_pci_reserve_check(void);
void kt_pci_reserve_attempt_thread(void);
int kt_pci_reserve_check_thread(void);
}

namespace {

void attempt_without_address_space()
{
	if (kt_pci_reserve_setup())
		_exit(2);
	rlimit old{};
	getrlimit(RLIMIT_AS, &old);
	// nothing more can be mapped while fn runs
	auto without_room = [&](void (*fn)(void)) {
		long pages = 0;
		std::ifstream("/proc/self/statm") >> pages;
		rlimit lim = old;
		lim.rlim_cur = (rlim_t)pages * 4096;
		setrlimit(RLIMIT_AS, &lim);
		fn();
		setrlimit(RLIMIT_AS, &old);
	};
	without_room(kt_pci_reserve_attempt);
	if (kt_pci_reserve_check())
		_exit(1);
	without_room(kt_pci_reserve_attempt_thread);
	_exit(kt_pci_reserve_check_thread() == 0 ? 0 : 1);
}

// In a child: the limit applies to the whole process. The bounce pool then
// has no chunk and cannot add one; nothing else is reported. An interrupt
// thread's stack cannot be mapped either.
TEST(PciReserve, FailedReservationsAskNothingOfTheBroker)
{
	QOR_SKIP_UNDER_ASAN();
	EXPECT_EXIT(attempt_without_address_space(), testing::ExitedWithCode(0),
	            "probe\\(\\) returned 0\n\\[lx_dma\\] bounce pool exhausted\n\\[lx_irq\\] MSI enabled");
}

} // namespace
