// SPDX-License-Identifier: GPL-2.0-only
// DMA memory nobody holds is poisoned for AddressSanitizer, so that the
// sanitizer build's tests and fuzzers see a use after free there.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/pci_case.h"

extern "C" {
int kt_dma_poison_supported(void);
int kt_dma_poison_released(void);
}

namespace {

TEST(PciDma, ReleasedMemoryIsPoisoned)
{
	if (!kt_dma_poison_supported())
		GTEST_SKIP() << "only the sanitizer build poisons";
	// in a child: the half page it takes stays on the free list for good,
	// which would move where the other cases' pages come from
	EXPECT_EXIT(_exit(logged(kt_dma_poison_released).empty() ? 0 : 1), testing::ExitedWithCode(0), "");
}

} // namespace
