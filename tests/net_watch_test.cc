// SPDX-License-Identifier: GPL-2.0-only
// The netdev watchdog; each case in a child, as attachment lasts.
#include <gtest/gtest.h>

#include "support/test_net_host.h"

extern "C" {
int kt_netwatch_stopped_queue_times_out_once_per_period(void);
int kt_netwatch_running_queue_or_plain_driver_never_times_out(void);
}

TEST(NetWatchDeathTest, StoppedQueueTimesOutOncePerPeriod)
{
	TNH_CHILD(kt_netwatch_stopped_queue_times_out_once_per_period, [](const std::string &err) {
		// The match stops after "timed out ", so whatever the line says next is not compared.
		return err.find("[lx_net] eth0: NETDEV WATCHDOG: transmit queue 0 timed out ") != std::string::npos;
	});
}

TEST(NetWatchDeathTest, RunningQueueOrPlainDriverNeverTimesOut)
{
	// The shorter text is searched for here, so a watchdog line for any device or queue fails the
	// case, not only one for eth0's queue 0.
	TNH_CHILD(kt_netwatch_running_queue_or_plain_driver_never_times_out,
	          [](const std::string &err) { return err.find("NETDEV WATCHDOG") == std::string::npos; });
}
