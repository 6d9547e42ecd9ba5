/* SPDX-License-Identifier: GPL-2.0-only */
// Runs a kernel-side PCI case from a reset container with stderr captured.
#pragma once
#include <gtest/gtest.h>

#include <string>

extern "C" void kt_pci_reset(void);

// Expects no failed expectation and returns the log the case wrote.
inline std::string logged(int (*fn)(void))
{
	kt_pci_reset();
	testing::internal::CaptureStderr();
	int failures = fn();
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(0, failures) << log;
	return log;
}
