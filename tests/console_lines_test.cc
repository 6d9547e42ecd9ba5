// SPDX-License-Identifier: GPL-2.0-only
// Whole console lines: each thread's pieces reach fd 2 as complete lines,
// however many threads write at once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lx_emul.h"
#include "support/text.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr int kThreads = 8, kLines = 400;

// One line in many pieces, through every writer.
void write_line(int t, int i)
{
	lx_log("[t");
	lx_log_u(static_cast<unsigned long>(t));
	lx_log("] line ");
	lx_log_u(static_cast<unsigned long>(i));
	lx_log(" at ");
	lx_log_hex(static_cast<unsigned long>(i));
	lx_printk("\0016 %s %d %x", "printk", -t, 0xabcU);
	lx_log_line(" end");
}

std::string expected_line(int t, int i)
{
	char hex[11];
	snprintf(hex, sizeof hex, "0x%08x", i);
	std::ostringstream o;
	o << "[t" << t << "] line " << i << " at " << hex << "[INFO ]  printk " << -t << " abc end";
	return o.str();
}

TEST(ConsoleLines, RacingWritersNeverBreakALine)
{
	CaptureStderr();
	std::vector<std::thread> ts;
	for (int t = 0; t < kThreads; t++)
		ts.emplace_back([t] {
			for (int i = 0; i < kLines; i++)
				write_line(t, i);
		});
	for (auto &th : ts)
		th.join();
	const std::string out = GetCapturedStderr();

	// every line is whole, and each thread's lines come in order
	int next[kThreads] = {};
	int broken = 0;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		int t = -1;
		if (sscanf(line.c_str(), "[t%d]", &t) != 1 || t < 0 || t >= kThreads ||
		    line != expected_line(t, next[t])) {
			broken++;
			continue;
		}
		next[t]++;
	}
	EXPECT_EQ(0, broken);
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(kLines, next[t]) << "thread " << t;
}

TEST(ConsoleLines, PartialLinesAndLongLinesAreNotLost)
{
	// a line longer than any buffer arrives whole in content
	const std::string big(5000, 'x');
	CaptureStderr();
	lx_log("[qor] ");
	lx_log(big.c_str());
	lx_log_line("|");
	EXPECT_EQ("[qor] " + big + "|\n", GetCapturedStderr());

	// a partial line waits for its newline, or for an explicit flush
	CaptureStderr();
	lx_log("open");
	lx_log_flush();
	EXPECT_EQ("open", GetCapturedStderr());

	// a thread that ends leaves nothing behind
	CaptureStderr();
	std::thread([] { lx_log("tail of a thread"); }).join();
	EXPECT_EQ("tail of a thread", GetCapturedStderr());
}

TEST(ConsoleLinesDeathTest, PartialLinesAreWrittenAtTheTrapAndAtExit)
{
	EXPECT_EXIT(
		{
			lx_log("[qor] half a line");
			lx_unimpl("some_symbol");
		},
		testing::ExitedWithCode(42), "^\\[qor\\] half a line\n\\[lx_emul\\] LX_UNIMPL: some_symbol\n");
	// another thread's partial line, at the trap and at a normal exit
	auto other_thread_pending = [] {
		static volatile unsigned int said;
		std::thread([] {
			lx_log("[qor] pending in another thread");
			said = 1;
			lx_os_futex_wake(&said, 1);
			for (;;)
				lx_os_idle_ms(1000);
		}).detach();
		while (!said)
			lx_os_futex_wait(&said, 0, -1);
	};
	EXPECT_EXIT(
		{
			other_thread_pending();
			lx_unimpl("x");
		},
		testing::ExitedWithCode(42), "pending in another thread");
	EXPECT_EXIT(
		{
			other_thread_pending();
			exit(0);
		},
		testing::ExitedWithCode(0), "^\\[qor\\] pending in another thread$");
}

} // namespace
