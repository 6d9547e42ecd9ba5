// SPDX-License-Identifier: GPL-2.0
/* The tracepoints of the Linux library code linked beside a driver, which
 * Linux defines in its network core. Nothing registers a probe, so their
 * static-call trampolines reach an iterator that finds none and returns;
 * the header code only reads their keys and probe lists. */
#include <linux/tracepoint.h>
#include <asm/msr.h>
#include <asm/msr-trace.h>
#include <trace/events/napi.h>
#include <trace/events/xdp.h>

/* the byte-queue-limit stall report (lib/dynamic_queue_limits.c) */
DEFINE_TRACE(dql_stall_detected,
	     TP_PROTO(unsigned short thrs, unsigned int len, unsigned long last_reap,
		      unsigned long hist_head, unsigned long now, unsigned long *hist),
	     TP_ARGS(thrs, len, last_reap, hist_head, now, hist));

/* an XDP program's failed verdict (net/core/filter.c, reached only with a
 * program attached) */
DEFINE_TRACE(xdp_exception,
	     TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, u32 act),
	     TP_ARGS(dev, xdp, act));

/* the performance-counter read of <asm/msr.h> */
DEFINE_TRACE(rdpmc,
	     TP_PROTO(unsigned int msr, u64 val, int failed),
	     TP_ARGS(msr, val, failed));

void do_trace_rdpmc(unsigned int counter, u64 val, int failed)
{
	trace_rdpmc(counter, val, failed);
}
