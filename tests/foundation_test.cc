// SPDX-License-Identifier: GPL-2.0-only
// Kernel-side checks of the foundation, run through the kernel-side harness.
#include "ktest.h"

#include "lx_emul.h"

KTEST(Foundation, snprintf_from_misaligned_stack)
KTEST(Foundation, data_symbols)
KTEST(Foundation, library_tracepoint_without_probes)
KTEST(Foundation, preempt_count_is_shared)
extern "C" int kt_printk_from_misaligned_stack(void);

TEST(Foundation, PrintkFromMisalignedStack)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_printk_from_misaligned_stack());
	EXPECT_EQ("[ERR  ] misaligned printk -3\n", testing::internal::GetCapturedStderr());
}
