// SPDX-License-Identifier: GPL-2.0-only
// The plain container takes no command line: whatever it is given, it runs
// as it does without one (only qor-vfio links a parser).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

TEST(PlainQor, IgnoresItsArguments)
{
	const RunResult bare = run_program(QOR_BIN);
	ASSERT_FALSE(bare.timed_out);
	const std::vector<std::vector<std::string>> argvs = {
		{"--help"}, {"--version"}, {"--bogus", "extra"}, {"--device", "0000:00:03.0"}};
	for (const auto &args : argvs) {
		RunResult r = run_program(QOR_BIN, args);
		EXPECT_FALSE(r.timed_out) << args[0];
		EXPECT_EQ(bare.status, r.status) << args[0];
		EXPECT_EQ(bare.err, r.err) << args[0];
	}
}
