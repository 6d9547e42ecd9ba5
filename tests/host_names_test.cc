// SPDX-License-Identifier: GPL-2.0-only
// In the one static image the kernel side's snprintf (built without SSE,
// so a double argument is lost) and timer_delete (of a struct timer_list)
// must not be what host code calls: host code gets the C library's, kernel
// code the kernel side's.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>

extern "C" {
void *kt_kernel_snprintf(void);
void *kt_kernel_timer_delete(void);
int lx_kernel_snprintf(char *buf, size_t size, const char *fmt, ...);
int lx_kernel_timer_delete(void *timer);
}

TEST(HostNames, HostCodeCallsTheCLibrarysSnprintf)
{
	char buf[32];
	std::snprintf(buf, sizeof buf, "%.2f|%s|%05d", 1.5, "ab", 42);
	EXPECT_STREQ(buf, "1.50|ab|00042");
	EXPECT_NE(reinterpret_cast<void *>(&::snprintf), reinterpret_cast<void *>(&lx_kernel_snprintf));
	EXPECT_EQ(kt_kernel_snprintf(), reinterpret_cast<void *>(&lx_kernel_snprintf));
}

TEST(HostNames, HostCodeCallsTheCLibrarysTimerDelete)
{
	timer_t t;
	sigevent ev = {};
	ev.sigev_notify = SIGEV_NONE;
	ASSERT_EQ(0, timer_create(CLOCK_MONOTONIC, &ev, &t));
	itimerspec its = {};
	its.it_value.tv_sec = 100;
	ASSERT_EQ(0, timer_settime(t, 0, &its, nullptr));
	EXPECT_EQ(0, timer_delete(t));
	EXPECT_NE(reinterpret_cast<void *>(&::timer_delete), reinterpret_cast<void *>(&lx_kernel_timer_delete));
	EXPECT_EQ(kt_kernel_timer_delete(), reinterpret_cast<void *>(&lx_kernel_timer_delete));
}
