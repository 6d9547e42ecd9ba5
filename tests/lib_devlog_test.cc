// SPDX-License-Identifier: GPL-2.0-only
// The exact bytes of device and net-device log lines.
#include "ktest.h"

#include <string>

// Captures stderr around one kernel-side call and compares the whole text, so prefixes, line order
// and newlines must all match.
extern "C" void kt_devlog_lines(void);

TEST(LibDevlog, LineBytes)
{
	testing::internal::CaptureStderr();
	kt_devlog_lines();
	const std::string got = testing::internal::GetCapturedStderr();
	// An octal escape takes at most three digits, so \0013 is byte 1 followed by the character 3.
	EXPECT_EQ("[ERR  ] 0000:00:19.0: link up at 1000 Mbps\n"
		  "[WARN ] 0000:00:19.0: 50%\n"
		  "[INFO ] 0000:00:19.0: mac 0x1234\n"
		  "[NOTE ] 0000:00:19.0: abc q\n"
		  "[INFO ] no device\n"
		  "[ERR  ] kobject name is not used\n"
		  "[INFO ] 0000:00:19.0: \0013raw\n"
		  "[INFO ] eth%d: before register\n"
		  "[ERR  ] eth0: ptp_clock_register failed\n"
		  "[WARN ] : empty -1\n"
		  "[INFO ] no netdev\n",
		  got);
}

KTEST(LibDevlog, dev_driver_string)
