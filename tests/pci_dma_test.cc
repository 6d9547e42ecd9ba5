// SPDX-License-Identifier: GPL-2.0-only
// DMA memory: the three pools, their limits and messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "ktest.h"
#include "support/pci_case.h"
#include "support/text.h"

using testing::HasSubstr;

extern "C" {
int kt_dma_coherent(void);
int kt_dma_coherent_table_full(void);
int kt_dma_masks(void);
int kt_dma_pages(void);
int kt_dma_arena_chunks(void);
int kt_dma_fill_arena(void);
int kt_dma_page_runs(void);
int kt_dma_map_direct_and_crossing(void);
int kt_dma_bounce_slots_and_copies(void);
int kt_dma_bounce_exhaustion(void);
int kt_dma_scatter_gather(void);
int kt_dma_without_arena(void);
}

namespace {

TEST(PciDma, Coherent)
{
	std::string log = logged(kt_dma_coherent);
	EXPECT_EQ("[lx_dma] coherent alloc refused by the broker\n", log);
}

TEST(PciDma, CoherentTableFull)
{
	EXPECT_EQ("", logged(kt_dma_coherent_table_full));
}

TEST(PciDma, Masks)
{
	EXPECT_EQ("", logged(kt_dma_masks));
}

TEST(PciDma, PageAllocation)
{
	// order 7 fails without a message
	EXPECT_EQ("", logged(kt_dma_pages));
}

// In a fresh process: there every arena chunk is still unbacked, whatever
// ran before in this one.
TEST(PciDma, ArenaChunksAreBackedOnce)
{
	EXPECT_EXIT(
		{
			kt_pci_reset();
			_exit(kt_dma_arena_chunks() == 0 ? 0 : 1);
		},
		testing::ExitedWithCode(0), "");
}

TEST(PciDma, ArenaExhaustion)
{
	kt_pci_reset();
	testing::internal::CaptureStderr();
	int pages = kt_dma_fill_arena();
	std::string log = testing::internal::GetCapturedStderr();
	// the arena's last 30 chunks hold the shared ring, not pages
	EXPECT_EQ(16384 - 30 * 64, pages);
	// once for the last 64-page run, once for the last single page
	EXPECT_EQ("[lx_dma] page arena exhausted\n[lx_dma] page arena exhausted\n", log);
	// and all of it is free again
	testing::internal::CaptureStderr();
	EXPECT_EQ(16384 - 30 * 64, kt_dma_fill_arena());
	testing::internal::GetCapturedStderr();
}

TEST(PciDma, PageRunsAreAlignedDisjointAndMergeAgain)
{
	kt_pci_reset();
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_dma_page_runs());
	// only the fill at its end runs out
	EXPECT_EQ("[lx_dma] page arena exhausted\n", testing::internal::GetCapturedStderr());
}

TEST(PciDma, DirectInsideOneChunkBouncedAcross)
{
	EXPECT_EQ("", logged(kt_dma_map_direct_and_crossing));
}

TEST(PciDma, BounceSlotsAndCopiesByDirection)
{
	EXPECT_EQ("", logged(kt_dma_bounce_slots_and_copies));
}

TEST(PciDma, BouncePoolExhaustion)
{
	std::string log = logged(kt_dma_bounce_exhaustion);
	// no chunk could be added; all 4096 slots taken; no run of two slots
	EXPECT_EQ(3u, count(log, "[lx_dma] bounce pool exhausted\n")) << log;
	EXPECT_EQ(3 * strlen("[lx_dma] bounce pool exhausted\n"), log.size()) << log;
}

TEST(PciDma, ScatterGather)
{
	EXPECT_EQ("", logged(kt_dma_scatter_gather));
}

// The arena's 64 MiB reservation failing: page allocations fail instead of
// using a bad base.
TEST(PciDma, FailedArenaReservationFailsPageAllocations)
{
	EXPECT_EXIT(
		{
			long pages = 0;
			std::ifstream("/proc/self/statm") >> pages;
			rlimit lim{};
			lim.rlim_cur = lim.rlim_max = (rlim_t)pages * 4096 + (16 << 20);
			setrlimit(RLIMIT_AS, &lim);
			_exit(kt_dma_without_arena() == 0 ? 0 : 1);
		},
		testing::ExitedWithCode(0), "page arena reservation failed");
}

} // namespace

KTEST(PciDma, dma_bounce_threads)
KTEST(PciDma, dma_free_foreign_page)
KTEST(PciDma, dma_page_references)
