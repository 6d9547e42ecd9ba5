// SPDX-License-Identifier: GPL-2.0-only
// Tasks, the wake token, kthreads and schedule_timeout, checked kernel-side.
#include <string>
#include <thread>

#include "ktest.h"

KTEST(ExecSched, sched_wake_token)
KTEST(ExecSched, sched_task_of)
KTEST(ExecSched, sched_spawn_names_and_join)
KTEST(ExecSched, sched_no_lost_wake)
KTEST(ExecSched, sched_kthread_wake_and_stop)
KTEST(ExecSched, sched_kthread_edges)
KTEST(ExecSched, sched_schedule_timeout)
KTEST(ExecSched, sched_schedule_timeout_woken)

extern "C" int kt_sched_kthread_stop_without_wake(void);

TEST(ExecSched, KthreadStopWithoutWake)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_sched_kthread_stop_without_wake());
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, err.find("[lx_sched] kthread created: kt-once-7\n")) << err;
}

extern "C" int kt_sched_foreign_thread_record(void);
extern "C" unsigned long kt_sched_current_id(void);

// Each host thread that was not started as a task gets a "qor-main" record
// of its own on its first lx_current.
TEST(ExecSched, ForeignThreadsGetTheirOwnRecord)
{
	unsigned long mine = kt_sched_current_id();
	unsigned long other[2] = {};
	int bad[2] = {-1, -1};
	std::thread t0([&] { bad[0] = kt_sched_foreign_thread_record(); other[0] = kt_sched_current_id(); });
	std::thread t1([&] { bad[1] = kt_sched_foreign_thread_record(); other[1] = kt_sched_current_id(); });
	t0.join();
	t1.join();
	EXPECT_EQ(0, bad[0]);
	EXPECT_EQ(0, bad[1]);
	EXPECT_NE(0UL, other[0]);
	EXPECT_NE(other[0], other[1]);
	EXPECT_NE(mine, other[0]);
	EXPECT_NE(mine, other[1]);
	EXPECT_EQ(mine, kt_sched_current_id());
}
