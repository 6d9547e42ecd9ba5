// Devices and kobjects, semaphores across threads, and the formatters.
#include "ktest.h"

#include <string>

extern "C" {
int kt_device_life_cycle(void);
int kt_device_add_names(void);
int kt_device_refcount_misuse(void);
int kt_device_release_order(void);
}

TEST(LibDevice, LifeCycle)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_device_life_cycle());
	EXPECT_EQ("[lx_device] device_add kt-init\n", testing::internal::GetCapturedStderr());
}

TEST(LibDevice, AddLogsPreferredName)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_device_add_names());
	EXPECT_EQ("[lx_device] device_add ?\n"
		  "[lx_device] device_add named\n"
		  "[lx_device] device_add abc\n",
		  testing::internal::GetCapturedStderr());
}

// Three misuses, three lines; the one real drop to zero logs nothing.
TEST(LibDevice, RefcountMisuseReportedOnce)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_device_refcount_misuse());
	const std::string line = "[lx_emul] refcount saturated - a real refcount bug in the shim\n";
	EXPECT_EQ(line + line + line, testing::internal::GetCapturedStderr());
}

// A device without any release function goes silently.
TEST(LibDevice, ReleaseOrder)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_device_release_order());
	EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

KTEST(LibDevice, semaphore_trylock)
KTEST(LibDevice, semaphore_up_then_down)
KTEST(LibDevice, semaphore_down_sleeps_until_up)
KTEST(LibDevice, semaphore_threads_contend)
KTEST(LibDevice, scnprintf_truncation)
KTEST(LibDevice, kvasprintf_exact_length)
