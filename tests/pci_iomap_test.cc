// SPDX-License-Identifier: GPL-2.0-only
// Register windows mapped through MAP_BAR.
#include <gtest/gtest.h>
#include "support/text.h"

extern "C" {
int kt_pci_ioremap_windows(void);
int kt_pci_ioremap_window_length(void);
void kt_pci_reset(void);
}

namespace {

const char kOutside[] = "[lx_pci] ioremap of a physical address outside every granted BAR: refused\n";

TEST(PciIomap, WindowsAreSharedAndRefusalsLogged)
{
	kt_pci_reset();
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_pci_ioremap_windows());
	std::string log = testing::internal::GetCapturedStderr();
	// before the match, past the end, the I/O BAR, outside all, BAR at 0 twice
	EXPECT_EQ(6u, count(log, kOutside)) << log;
	EXPECT_EQ(1u, count(log, "[lx_pci] broker refused MAP_BAR\n")) << log;
}

TEST(PciIomap, WindowLengthRoundsToPages)
{
	kt_pci_reset();
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_pci_ioremap_window_length());
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(1u, count(log, kOutside)) << log;
}

} // namespace
