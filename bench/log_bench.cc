// SPDX-License-Identifier: GPL-2.0-only
// Cost of one console line written in pieces, as the container's own lines
// and the driver's printk are: fd 2 goes to /dev/null for the run, so the
// figure is the formatting and the write system calls alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
void lx_log(const char *s);
void lx_log_u(unsigned long v);
void lx_log_hex(unsigned long v);
void lx_log_line(const char *s);
int lx_printk(const char *fmt, ...);
}

namespace {

// stderr to /dev/null while the benchmark runs
struct QuietStderr {
	int saved = dup(2);
	QuietStderr()
	{
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		close(null);
	}
	~QuietStderr()
	{
		dup2(saved, 2);
		close(saved);
	}
};

// a traffic-line-like line: tag, numbers, a hex word, a printk, newline
void BM_LogLineInPieces(benchmark::State &state)
{
	QuietStderr quiet;
	unsigned long i = 0;
	for (auto _ : state) {
		lx_log("[lx_net] rx frames ");
		lx_log_u(i);
		lx_log(" state ");
		lx_log_hex(i);
		lx_printk("\0016 tx %lu busy %d", i, 0);
		lx_log_line("");
		i++;
	}
}
BENCHMARK(BM_LogLineInPieces);

}  // namespace
