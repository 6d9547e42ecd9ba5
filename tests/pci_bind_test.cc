// SPDX-License-Identifier: GPL-2.0-only
// Driver registration, matching and binding, with their log lines.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "support/test_broker.h"
#include "support/pci_case.h"
#include "ktest.h"

using testing::HasSubstr;

extern "C" {
int kt_pci_register_limits(void);
int kt_pci_register_names(void);
int kt_pci_register_without_broker(void);
int kt_pci_match_table(void);
int kt_pci_bind_82574l(void);
int kt_pci_probe_results(void);
int kt_pci_driver_without_probe(void);
int kt_pci_bar_decoding(void);
int kt_pci_save_restore(void);
int kt_pci_device_calls(void);
int kt_pci_bind_and_keep(void);
int kt_pci_second_driver_while_bound(void);
int kt_pci_bind_with_failed_reads(void);
}

namespace {

TEST(PciBind, RegistrationLimits)
{
	std::string log = logged(kt_pci_register_limits);
	// The joined literals are one string, so the lines must follow each other directly: a driver
	// with an empty id_table still registers, reports 0 entries and matches nothing, and d1 comes
	// straight after it.
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver 'd0'\n"
	                           "[lx_pci]   id_table entries = 0\n"
	                           "[lx_pci] no matching device present on this machine\n"
	                           "[lx_pci] registered driver 'd1'\n"));
	// d0 to d7 make eight drivers, and d7 is the last one to get a line; a ninth, d8, must leave
	// no trace in the log.
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver 'd7'\n"));
	// refusals log nothing
	EXPECT_THAT(log, testing::Not(HasSubstr("'d8'")));
	EXPECT_THAT(log, HasSubstr("[lx_pci] unregistered driver 'd2'\n"));
}

TEST(PciBind, RegistrationNames)
{
	std::string log = logged(kt_pci_register_names);
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver 'named'\n"));
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver 'mod'\n"));
	// A '?' stands in the place of the name, and the unregister line has to print the same.
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver '?'\n"));
	EXPECT_THAT(log, HasSubstr("[lx_pci] unregistered driver '?'\n"));
}

TEST(PciBind, BrokerNotReachable)
{
	std::string log = logged(kt_pci_register_without_broker);
	// The log is compared exactly up to its first unregister line. Without such a line find()
	// gives npos and substr() keeps the whole log, so the comparison still holds.
	EXPECT_EQ("[lx_pci] registered driver 'kt-e1000e'\n"
	          "[lx_pci]   id_table entries = 3\n"
	          "[lx_pci] kernel broker not reachable - no devices bound\n",
	          log.substr(0, log.find("[lx_pci] unregistered")));
}

TEST(PciBind, IdTablesMatchAsLinuxDoes)
{
	std::string log = logged(kt_pci_match_table);
	EXPECT_THAT(log, HasSubstr("[lx_pci] MATCH vendor=0x000015ad device=0x000007b0 at bdf=0:4.0\n"));
}

TEST(PciBind, Binds82574lAtBus1Device3)
{
	std::string log = logged(kt_pci_bind_82574l);
	// The whole log is compared, so an extra line fails the case too. BARs 4 and 5 get no line,
	// and remove() has to run before the driver is reported as unregistered.
	EXPECT_EQ("[lx_pci] registered driver 'kt-e1000e'\n"
	          "[lx_pci]   id_table entries = 3\n"
	          "[lx_pci] MATCH vendor=0x00008086 device=0x000010d3 at bdf=1:3.0\n"
	          "[lx_pci] config read: subsys=0x00008086:0x00000000 rev=0 pcie_cap=0x000000e0"
	          " msi_cap=0x000000d0 msix_cap=0x000000a0\n"
	          "[lx_pci]   BAR0 = 0xfeba0000 size 0x00020000 mem\n"
	          "[lx_pci]   BAR1 = 0xfebc0000 size 0x00020000 mem\n"
	          "[lx_pci]   BAR2 = 0x0000c0a0 size 0x00000020 io\n"
	          "[lx_pci]   BAR3 = 0xfebe0000 size 0x00004000 mem\n"
	          "[lx_pci] calling driver probe() with a REAL device 0000:01:03.0\n"
	          "[lx_pci] probe() returned 0\n"
	          "[lx_pci] calling driver remove()\n"
	          "[lx_pci] unregistered driver 'kt-e1000e'\n",
	          log);
}

TEST(PciBind, MainPathOrderUpToProbe)
{
	// The reset comes first so that the trace read below starts with this case's own calls. The
	// captured log is dropped, since only the broker ops matter here.
	kt_pci_reset();
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_pci_bind_and_keep());
	testing::internal::GetCapturedStderr();
	// QUERY(0), PCI_FIND twice, configuration reads, then BAR_READ and
	// BAR_SIZE for BARs 0-5; nothing else before probe
	std::string trace = tb::op_trace();
	// Ops are written as decimal numbers in call order: 16 is QUERY, 1 PCI_FIND, 2 CFG_READ, 4
	// BAR_READ and 6 BAR_SIZE. With the five reads added the expected start is "16 1 1 2 2 2 2 2".
	std::string want = "16 1 1";
	for (int i = 0; i < 5; i++)
		want += " 2";  // 0x2C, 0x2E, 0x08 dword to match, then 0x08 byte, 0x0E
	// Only the first want.size() characters are compared, so more configuration reads may follow
	// before the BARs.
	ASSERT_EQ(want, trace.substr(0, want.size()));
	std::string bars = "4 6 4 6 4 6 4 6 4 6 4 6";
	// The six pairs must be adjacent: each BAR's size is asked for right after its address, with
	// no other op in between.
	EXPECT_NE(std::string::npos, trace.find(bars)) << trace;
	// This is a check on characters, not on op numbers: an op with a 7, 8 or 9 in it fails, such
	// as 7, the broker's disable.
	EXPECT_EQ(std::string::npos, trace.find_first_not_of("0123456 ", 0)) << trace;
	auto reads = tb::calls_of(LX_BROKER_CFG_READ);
	// The loop below indexes reads[0] to reads[4], so a shorter list has to end the test here.
	ASSERT_GE(reads.size(), 5u);
	// Each pair is an offset (a1) and a width in bytes (a2). 0x2C and 0x2E are the subsystem
	// vendor and device, 0x0E the header type. 0x08 is read twice: the dword carries the class
	// code in its upper 24 bits, the byte is the revision alone.
	long offs[5][2] = {{0x2C, 2}, {0x2E, 2}, {0x08, 4}, {0x08, 1}, {0x0E, 1}};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(offs[i][0], reads[i].a1) << i;
		EXPECT_EQ(offs[i][1], reads[i].a2) << i;
	}
	// The device was left bound, so it is reset here before another case runs.
	kt_pci_reset();
}

TEST(PciBind, ProbeResults)
{
	std::string log = logged(kt_pci_probe_results);
	// A positive result is logged as it is, like 0 or the negative -19 (-ENODEV) below; neither 1
	// nor -19 may be followed by a call of remove().
	EXPECT_THAT(log, HasSubstr("[lx_pci] calling driver probe() with a REAL device 0000:00:03.0\n"
	                           "[lx_pci] probe() returned 1\n"));
	EXPECT_THAT(log, HasSubstr("[lx_pci] probe() returned -19\n"));
	EXPECT_THAT(log, testing::Not(HasSubstr("remove()")));
}

TEST(PciBind, DriverWithoutProbe)
{
	std::string log = logged(kt_pci_driver_without_probe);
	// The leading " mem" is the end of a BAR line, which pins the message to right after the BAR
	// listing.
	EXPECT_THAT(log, HasSubstr(" mem\n[lx_pci] driver has no probe()\n"));
	EXPECT_THAT(log, testing::Not(HasSubstr("calling driver probe()")));
}

TEST(PciBind, BarDecoding)
{
	std::string log = logged(kt_pci_bar_decoding);
	// 0x1fe000000 does not fit in 32 bits, so this memory BAR also takes up the next register for
	// its upper half. That is why the line after BAR0 is BAR2, with none for BAR1.
	EXPECT_THAT(log, HasSubstr("[lx_pci]   BAR0 = 0x00000001fe000000 size 0x00100000 mem\n"
	                           "[lx_pci]   BAR2 = 0xfd000000 size 0x00001000 mem\n"));
	EXPECT_THAT(log, HasSubstr("[lx_pci]   BAR5 = 0xfc000000 size 0x00002000 mem\n"));
	// An I/O BAR has only two flag bits, so bits 2 and 3 belong to the address. Masked like a
	// memory BAR, with the low four bits cleared, 0xe00c would come out as 0xe000.
	EXPECT_THAT(log, HasSubstr("[lx_pci]   BAR1 = 0x0000e00c size 0x00000010 io\n"));
}

TEST(PciBind, SaveAndRestoreState)
{
	logged(kt_pci_save_restore);
}

TEST(PciBind, SecondDriverWhileBound)
{
	std::string log = logged(kt_pci_second_driver_while_bound);
	// The second driver registers without being matched, and its unregistering must not touch the
	// bound device: remove() is called only afterwards, when the first driver goes.
	EXPECT_THAT(log, HasSubstr("[lx_pci] registered driver 'kt-second'\n"
	                           "[lx_pci]   id_table entries = 3\n"
	                           "[lx_pci] the emulated function is already bound - no matching for this driver\n"
	                           "[lx_pci] unregistered driver 'kt-second'\n"
	                           "[lx_pci] calling driver remove()\n"
	                           "[lx_pci] unregistered driver 'kt-e1000e'\n"));
	// A driver may be bound and have no remove(): its unregister line then follows the probe
	// result directly, with no "calling driver remove()" between them.
	EXPECT_THAT(log, HasSubstr("[lx_pci] probe() returned 0\n"
	                           "[lx_pci] unregistered driver 'kt-noremove'\n"));
}

TEST(PciBind, FailedReadsWhileBinding)
{
	std::string log = logged(kt_pci_bind_with_failed_reads);
	// A failed read shows as all ones cut to the field's width, 0xffff for 16 bits and 255 for 8.
	// The capability offsets are 0 instead, which means not found, so that no all-ones value is
	// used as an offset.
	EXPECT_THAT(log, HasSubstr("[lx_pci] config read: subsys=0x0000ffff:0x0000ffff rev=255 pcie_cap=0x00000000"
	                           " msi_cap=0x00000000 msix_cap=0x00000000\n"));
}

TEST(PciBind, DeviceLevelCalls)
{
	std::string log = logged(kt_pci_device_calls);
	EXPECT_EQ("", log);
}

} // namespace

KTEST(PciBind, pci_mwi)
