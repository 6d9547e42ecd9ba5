/* SPDX-License-Identifier: GPL-2.0-only */
// Host-side glue for kernel-side tests: each kt_NAME() in tests/kernel/
// returns its number of failed expectations (each one logged on stderr).
#pragma once
#include <gtest/gtest.h>

#define KTEST(suite, name)                         \
	extern "C" int kt_##name(void);            \
	TEST(suite, name) { EXPECT_EQ(0, kt_##name()); }
