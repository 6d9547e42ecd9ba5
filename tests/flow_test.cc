// SPDX-License-Identifier: GPL-2.0-only
// The transmit queue a frame goes to, through the kernel-side harness.
#include <gtest/gtest.h>

#include "ktest.h"

KTEST(Flow, flow_queue_by_hash)
KTEST(Flow, flow_hash_keys)

extern "C" int kt_flow_driver_selects(void);

TEST(Flow, DriverSelects)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_flow_driver_selects());
	testing::internal::GetCapturedStderr();
}
