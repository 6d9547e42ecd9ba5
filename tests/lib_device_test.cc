// SPDX-License-Identifier: GPL-2.0-only
// Devices and kobjects, semaphores across threads, and the formatters.
#include "ktest.h"

#include <cstdarg>
#include <cstring>
#include <string>

extern "C" {
int kt_device_life_cycle(void);
int kt_device_add_names(void);
int kt_device_refcount_misuse(void);
int kt_device_release_order(void);
int scnprintf(char *buf, size_t size, const char *fmt, ...);
char *kvasprintf(unsigned int gfp, const char *fmt, va_list ap);
void kfree(const void *p);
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
KTEST(LibDevice, device_set_name_without_format)

static char *aprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *s = kvasprintf(0, fmt, ap);
	va_end(ap);
	return s;
}

// A format the C library refuses (a wide character the C locale cannot
// encode) is nothing written, not a length, and no half-made string.
TEST(LibDevice, FormatterRefusalIsNoOutput)
{
	static const wchar_t wide[] = {0x100, 0};
	char buf[8];
	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(0, scnprintf(buf, sizeof(buf), "ab%lsc", wide));
	EXPECT_STREQ("", buf);
	EXPECT_EQ(nullptr, aprintf("ab%lsc", wide));
	char *ok = aprintf("ab%sc", "-");
	ASSERT_NE(nullptr, ok);
	EXPECT_STREQ("ab-c", ok);
	kfree(ok);
}
