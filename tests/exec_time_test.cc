// SPDX-License-Identifier: GPL-2.0-only
// Time base, jiffies, conversions, delays and the time counter.
#include <unistd.h>

#include "ktest.h"

KTEST(ExecTime, time_conversions)
KTEST(ExecTime, time_jiffies_follow_uptime)
KTEST(ExecTime, time_sleeps_and_delays)
KTEST(ExecTime, time_stamps_share_uptime)
KTEST(ExecTime, time_timecounter)
KTEST(ExecTime, time_no_crosststamp)

extern "C" int kt_time_boot_latch_race(void);
extern "C" int kt_time_jiffies_stand_still(void);

// A fresh process (the death-test child re-executes the binary), so the
// threads make the very first uptime read of the process together.
TEST(ExecTime, BootLatchIsOneInstant)
{
	EXPECT_EXIT(_exit(kt_time_boot_latch_race()), testing::ExitedWithCode(0), "");
}

// Also a fresh process: no timer thread exists yet to move jiffies.
TEST(ExecTime, JiffiesMoveOnlyWhenUpdated)
{
	EXPECT_EXIT(_exit(kt_time_jiffies_stand_still()), testing::ExitedWithCode(0), "");
}
