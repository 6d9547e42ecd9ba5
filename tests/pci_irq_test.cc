// SPDX-License-Identifier: GPL-2.0-only
// Interrupt delivery with the log lines it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ktest.h"
#include "support/pci_case.h"

using testing::HasSubstr;

extern "C" {
int kt_irq_msi_grants(void);
int kt_irq_msix_grants(void);
int kt_irq_vector_limit(void);
int kt_irq_request_refusals(void);
int kt_irq_burst_coalescing(void);
int kt_irq_threaded_handler(void);
int kt_irq_thread_starts_ordinary_threads(void);
int kt_irq_wait_where_served(void);
int kt_irq_wait_one_vector(void);
int kt_irq_disable_enable_replay(void);
int kt_irq_intx_refusals(void);
}

namespace {

TEST(PciIrq, MsiGrantsAndRefusals)
{
	std::string log = logged(kt_irq_msi_grants);
	EXPECT_THAT(log, HasSubstr("[lx_irq] broker IRQ_PAGE failed\n"));
	// Two refusals in a row, each with its own line: a refused grant is reported every time,
	// unlike a refused INTX_UNMASK, which is said once.
	EXPECT_THAT(log, HasSubstr("[lx_irq] broker MSI_ALLOC refused\n[lx_irq] broker MSI_ALLOC refused\n"));
	EXPECT_THAT(log, HasSubstr("[lx_irq] MSI enabled by the broker, linux irq 1002\n"));
}

TEST(PciIrq, MsixGrantsUpToTheVectorLimit)
{
	// The log is not compared here; the limit is checked inside the case itself.
	logged(kt_irq_vector_limit);
}

TEST(PciIrq, MsixGrantsAndRefusals)
{
	std::string log = logged(kt_irq_msix_grants);
	EXPECT_THAT(log, HasSubstr("[lx_irq] broker MSIX_ALLOC refused\n"));
	// Three vectors from 1002 are the irqs 1002, 1003 and 1004, one number per vector.
	EXPECT_THAT(log, HasSubstr("[lx_irq] MSI-X enabled by the broker: 3 vectors, linux irqs from 1002\n"));
	EXPECT_THAT(log, HasSubstr("[lx_irq] broker MSI-X grant out of range: refused\n"));
	// the short grant is handed back silently: one line per refusal above
	size_t n = 0;
	// Each line of this log starts with the tag, so counting the tag counts the lines; searching
	// on from p + 1 keeps find() from returning the same one again.
	for (size_t p = log.find("[lx_irq] "); p != std::string::npos; p = log.find("[lx_irq] ", p + 1))
		n++;
	EXPECT_EQ(4u, n) << log;  // ALLOC refused, out of range, MSI-X enabled, MSI enabled
}

TEST(PciIrq, RequestRefusalsAndFree)
{
	std::string log = logged(kt_irq_request_refusals);
	// Irq 0 and irq 999 were not granted by the broker, so both requests are refused, with the
	// number in the message.
	EXPECT_THAT(log, HasSubstr("[lx_irq] request_irq for an irq the broker never allocated: 0\n"));
	EXPECT_THAT(log, HasSubstr("never allocated: 999\n"));
	// with MSI on, the INTx line is not there
	EXPECT_THAT(log, HasSubstr("never allocated: 1032 (the INTx line: no pin, or MSI or MSI-X is on)\n"));
	EXPECT_THAT(log, HasSubstr("[lx_irq] request_irq 1001 'kt-irq-first' -> irq thread started\n"));
	// The second request must not get as far as starting a thread, so its name may not show up at
	// all.
	EXPECT_THAT(log, testing::Not(HasSubstr("kt-irq-second")));
	// One interrupt gives 1 in all three counters. They differ once interrupts are coalesced or
	// replayed, as in the cases below.
	EXPECT_THAT(log, HasSubstr("[lx_irq] free_irq 1001: doorbell delta 1 handler runs 1 isr hits 1\n"));
	// Irq 1001 can be requested again after it was freed; here '?' is printed in place of a name.
	EXPECT_THAT(log, HasSubstr("[lx_irq] request_irq 1001 '?' -> irq thread started\n"));
}

TEST(PciIrq, BurstCoalescing)
{
	// The doorbell delta counts from the request on, 11 - 4 = 7, while the isr hits include the
	// four that came before it. Fewer runs than doorbells is right: one handler run may serve
	// several.
	std::string log = logged(kt_irq_burst_coalescing);
	// eleven doorbells, four before the request: seven counted, three runs
	EXPECT_THAT(log, HasSubstr("[lx_irq] free_irq 1003: doorbell delta 7 handler runs 3 isr hits 11\n"));
}

TEST(PciIrq, ThreadedHandler)
{
	logged(kt_irq_threaded_handler);
}

TEST(PciIrq, AThreadAnInterruptThreadStartsIsOrdinary) { logged(kt_irq_thread_starts_ordinary_threads); }

TEST(PciIrq, WaitsInTheHostOnlyWhereItServesIrqWait) { logged(kt_irq_wait_where_served); }

TEST(PciIrq, WaitsPerVectorWhereOnlyIrqWaitIsServed)
{
	std::string log = logged(kt_irq_wait_one_vector);
	// four interrupts, one replay kick; three runs, in each case
	size_t n = 0;
	// A replay kick moves the doorbell without being an interrupt, so the delta is 4 + 1 = 5 while
	// the isr hits stay at 4.
	const std::string line = "[lx_irq] free_irq 1003: doorbell delta 5 handler runs 3 isr hits 4\n";
	for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
		n++;
	// Each part of the case frees the irq once and must end with the very same counters, so the
	// full line is expected three times.
	EXPECT_EQ(3u, n) << log;
}

TEST(PciIrq, DisableEnableReplay)
{
	// The delta is 3 + 1 + 1 = 5, and the isr hits are 4 because the kick is not an interrupt. Two
	// runs are enough for all of them, since doorbells that are pending together share one.
	std::string log = logged(kt_irq_disable_enable_replay);
	// three doorbells, one replay kick, one more doorbell
	EXPECT_THAT(log, HasSubstr("[lx_irq] free_irq 1004: doorbell delta 5 handler runs 2 isr hits 4\n"));
}

TEST(PciIrq, IntxRefusals)
{
	std::string log = logged(kt_irq_intx_refusals);
	// The same request is refused twice for different reasons. The first comes before MSI is
	// enabled, the second after it, when the INTx line is no longer available. The message names
	// all the reasons together, so the order of the lines is what tells the two apart.
	EXPECT_THAT(log, HasSubstr("never allocated: 1032 (the INTx line: no pin, or MSI or MSI-X is on)\n"
	                           "[lx_irq] MSI enabled by the broker, linux irq 1002\n"
	                           "[lx_irq] request_irq for an irq the broker never allocated: 1032 (the INTx"));
	// A refused unmask does not fail the request: the irq thread is still started, and the warning
	// comes before its line. The two INTX_ALLOC refusals come first, then the grant that wires the
	// line to vector 1.
	EXPECT_THAT(log, HasSubstr("[lx_irq] broker INTX_ALLOC refused\n[lx_irq] broker INTX_ALLOC refused\n"
	                           "[lx_irq] INTx line wired by the broker to vector 1\n"
	                           "[lx_irq] broker INTX_UNMASK refused: the INTx line stays masked\n"
	                           "[lx_irq] request_irq 1032 'kt-unmask' -> irq thread started\n"));
	// the unmask at the request and after each of two runs refused: said once
	size_t n = 0;
	// The search is for the middle of the message, so it finds a repeat wherever it stands in the
	// log.
	for (size_t p = log.find("INTX_UNMASK refused"); p != std::string::npos; p = log.find("INTX_UNMASK refused", p + 1))
		n++;
	EXPECT_EQ(1u, n) << log;
}

} // namespace

// These cases are not in the extern "C" block above, and this file compares no log lines for them.
KTEST(PciIrq, irq_intx_pin)
KTEST(PciIrq, irq_intx_line)
KTEST(PciIrq, irq_synchronize_waits_for_handler)
KTEST(PciIrq, irq_enable_races_masked_doorbell)
KTEST(PciIrq, irq_depth_enable_against_disable)
KTEST(PciIrq, irq_queue_burst_one_wake)
KTEST(PciIrq, irq_queue_of_names)
KTEST(PciIrq, irq_queue_disable_one)
KTEST(PciIrq, irq_queue_synchronize_per_vector)
KTEST(PciIrq, irq_queue_free_and_request_orders)
