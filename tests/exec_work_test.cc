// SPDX-License-Identifier: GPL-2.0-only
// Timers on the timer thread, and workqueues with their threads.
#include <unistd.h>

#include "ktest.h"

KTEST(ExecWork, work_timer_arm_fire_delete)
KTEST(ExecWork, work_timer_newest_first)
KTEST(ExecWork, work_timer_reduce)
KTEST(ExecWork, work_timer_delete_sync_from_callback)
KTEST(ExecWork, work_timer_delete_sync_waits)
KTEST(ExecWork, work_timer_shutdown)
KTEST(ExecWork, work_queue_names_and_globals)
KTEST(ExecWork, work_pending_bit)
KTEST(ExecWork, work_self_requeue)
KTEST(ExecWork, work_cancel_sync_waits_for_running)
KTEST(ExecWork, work_cancel_sync_self_requeue)
KTEST(ExecWork, work_cancel_cases)
KTEST(ExecWork, work_delayed)
KTEST(ExecWork, work_delayed_caught_in_flight)
KTEST(ExecWork, work_flush)
KTEST(ExecWork, work_destroy_drains)
KTEST(ExecWork, work_fifo_order)
KTEST(ExecWork, work_timer_thread_sleeps_to_expiry)

extern "C" int kt_work_timer_arm_fire_delete(void);

// In a fresh process the first arm starts the timer thread, which says so.
TEST(ExecWork, TimerThreadOnline)
{
	EXPECT_EXIT(_exit(kt_work_timer_arm_fire_delete()), testing::ExitedWithCode(0),
	            "\\[lx_work\\] timer thread online\n");
}
