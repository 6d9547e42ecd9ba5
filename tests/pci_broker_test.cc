// SPDX-License-Identifier: GPL-2.0-only
// The broker seam: the test broker serves every call when linked; the
// plain container, without one, finds no broker and exits cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/run.h"
#include "support/test_broker.h"

using testing::HasSubstr;

namespace {

TEST(Broker, PlainQorFindsNoBrokerAndExits0)
{
	RunResult r = run_program(QOR_BIN);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(0, r.status) << r.err;
	// The text ends before the number of entries, which depends on the driver's own table.
	EXPECT_THAT(r.err, HasSubstr("[lx_pci] registered driver 'e1000e'\n"
	                             "[lx_pci]   id_table entries = "));
	// Finding no broker is not an error of init_module: it returns 0, and the container then
	// cleans up because nothing is bound. The three lines must be adjacent.
	EXPECT_THAT(r.err, HasSubstr("\n[lx_pci] kernel broker not reachable - no devices bound\n"
	                             "[qor] init_module returned 0\n"
	                             "[qor] no device bound; calling cleanup_module()\n"));
	EXPECT_THAT(r.err, HasSubstr("[lx_pci] unregistered driver 'e1000e'\n"));
	EXPECT_THAT(r.err, testing::EndsWith("[qor] container done\n"));
}

TEST(Broker, LinkedHostServesEveryCall)
{
	// This also empties the record of calls, so the trace compared below holds this test's calls
	// alone.
	tb::reset();
	tb::add_function(tb::image_82574l(LX_BDF(0, 3, 0)));
	EXPECT_EQ(1, lx_broker_available());
	EXPECT_EQ(LX_BDF(0, 3, 0), lx_broker_pci_find(0x8086, 0x10d3, 0));
	// The last argument selects among several matches, counted from 0. With one function added,
	// index 1 finds nothing and gives -19 (-ENODEV).
	EXPECT_EQ(-19, lx_broker_pci_find(0x8086, 0x10d3, 1));
	// The vendor id is the low half of the first dword and the device id the high half: 0x10d3 <<
	// 16 | 0x8086.
	EXPECT_EQ(0x10d38086, lx_broker_cfg_read(LX_BDF(0, 3, 0), 0, 4));
	// The arguments after the address are offset, width and value; the read that follows must see
	// the byte just written.
	EXPECT_EQ(0, lx_broker_cfg_write(LX_BDF(0, 3, 0), 0x3c, 1, 0x22));
	EXPECT_EQ(0x22, lx_broker_cfg_read(LX_BDF(0, 3, 0), 0x3c, 1));
	EXPECT_EQ(0xfeba0000, lx_broker_bar(LX_BDF(0, 3, 0), 0));
	EXPECT_EQ(0x20, lx_broker_bar_size(LX_BDF(0, 3, 0), 2));
	EXPECT_EQ(0, lx_broker_enable(LX_BDF(0, 3, 0)));
	EXPECT_EQ(0, lx_broker_disable(LX_BDF(0, 3, 0)));
	// An op the broker does not know returns -38 (-ENOSYS), yet it is recorded: the trace below
	// ends in 99.
	EXPECT_EQ(-38, lx_broker_call(99, 0, 0, 0, 0));
	EXPECT_EQ("16 1 1 2 3 2 4 6 5 7 99", tb::op_trace());

	// refusals: counted, for any op, with the chosen value
	tb::refuse(LX_BROKER_QUERY, 2, -5);
	// The refusal covers two calls. The first reaches lx_broker_available(), which turns -5 into
	// 0; the second returns the raw -5; the third is served again.
	EXPECT_EQ(0, lx_broker_available());
	EXPECT_EQ(-5, lx_broker_call(LX_BROKER_QUERY, 0, 0, 0, 0));
	EXPECT_EQ(1, lx_broker_available());

	// network ops reach a registered handler, which survives reset()
	tb::set_op_handler(LX_BROKER_NET_LINK, [](long a0, long, long, long) { return a0 + 100; });
	tb::reset();
	EXPECT_EQ(101, lx_broker_call(LX_BROKER_NET_LINK, 1, 0, 0, 0));
	// reset() emptied the call list but kept the handler, so the one call since then is the only
	// entry, with the handler's result 1 + 100.
	ASSERT_EQ(1u, tb::calls().size());
	EXPECT_EQ(101, tb::calls()[0].result);
	// Since reset() leaves handlers in place, this one has to be removed by name, or later tests
	// would still reach it.
	tb::clear_op_handler(LX_BROKER_NET_LINK);
	EXPECT_EQ(-38, lx_broker_call(LX_BROKER_NET_LINK, 1, 0, 0, 0));
	tb::reset();
}

TEST(Broker, DmaAllocGivesContiguousAddressesWithinTheBits)
{
	tb::reset();
	static char page[3 * 4096] __attribute__((aligned(4096)));
	long bus = lx_broker_call(LX_BROKER_DMA_ALLOC, (long)page, 3, 32, 0);
	ASSERT_GT(bus, 0);
	// The end of the run counts, not just its start: all 12288 bytes must lie below 4 GiB.
	EXPECT_LT((unsigned long)bus + 3 * 4096, 1UL << 32);
	// Byte 5000 lies in the second page, at offset 904, so this holds only if the pages are
	// contiguous on the bus.
	EXPECT_EQ((uint64_t)bus + 5000, tb::dma_bus_of(page + 5000));
	EXPECT_EQ(page + 5000, tb::dma_va_of(bus + 5000));
	// This is the first byte past the three pages; 0 means no mapping.
	EXPECT_EQ(0u, tb::dma_bus_of(page + 3 * 4096));
	EXPECT_EQ(0, lx_broker_call(LX_BROKER_DMA_FREE, (long)page, 0, 0, 0));
	EXPECT_EQ(0u, tb::dma_bus_of(page));
	long bus64 = lx_broker_call(LX_BROKER_DMA_ALLOC, (long)page, 1, 64, 0);
	// With 64 bits the address lies at or above 4 GiB, so cutting it to 32 bits would change it.
	EXPECT_GE((unsigned long)bus64, 1UL << 32);
	lx_broker_call(LX_BROKER_DMA_FREE, (long)page, 0, 0, 0);
	// A start that is not page-aligned is refused with a negative result.
	EXPECT_LT(lx_broker_call(LX_BROKER_DMA_ALLOC, (long)page + 1, 1, 32, 0), 0);
	tb::reset();
}

// the embedded image is the dump the end-to-end tests use
TEST(Broker, Image82574lMatchesTheFixtureDump)
{
	std::ifstream in(std::string(QOR_FIXTURES) + "/82574l-config-space.txt");
	ASSERT_TRUE(in.good());
	tb::Function f = tb::image_82574l();
	std::string line;
	int rows = 0;
	while (std::getline(in, line)) {
		// Blank lines and # comments are no rows and must not count towards the 16.
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream ls(line);
		std::string off;
		ls >> off;
		// Each row starts with its offset in hex, followed by 16 bytes in hex; row 0x10 fills
		// cfg[16] to cfg[31].
		unsigned base = std::stoul(off, nullptr, 16);
		for (unsigned i = 0; i < 16; i++) {
			std::string b;
			ls >> b;
			EXPECT_EQ(std::stoul(b, nullptr, 16), f.cfg[base + i]) << "offset " << base + i;
		}
		rows++;
	}
	// 16 rows of 16 bytes are the 256 bytes of conventional configuration space. The count also
	// fails a file with no rows, where the loop would have compared nothing.
	EXPECT_EQ(16, rows);
	// A configuration dump holds the BARs' addresses but not their sizes, so these are checked
	// against fixed numbers.
	EXPECT_EQ(0x20000u, f.bar_size[0]);
	EXPECT_EQ(0x20000u, f.bar_size[1]);
	EXPECT_EQ(0x20u, f.bar_size[2]);
	EXPECT_EQ(0x4000u, f.bar_size[3]);
}

} // namespace
