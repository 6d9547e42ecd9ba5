// Tasks, the wake token, kthreads and schedule_timeout, checked kernel-side.
#include <string>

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
