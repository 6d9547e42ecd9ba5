// SPDX-License-Identifier: GPL-2.0-only
// The watchdog's question to the kernel side, whether a thread of the data
// path is stuck, and the statistics snapshot.
#include <gtest/gtest.h>

#include "support/test_net_host.h"

extern "C" {
int kt_service_stuck_xmit(void);
int kt_service_stuck_irq(void);
int kt_service_snapshot(void);
}

namespace {

TEST(ServiceDeathTest, AStuckThreadIsSeenAtTheSecondLook)
{
	TNH_CHILD(kt_service_stuck_xmit);
	TNH_CHILD(kt_service_stuck_irq);
}

TEST(ServiceDeathTest, TheSnapshotHasTheDriversStatisticsTakenUnderRtnl)
{
	TNH_CHILD(kt_service_snapshot);
}

}  // namespace
