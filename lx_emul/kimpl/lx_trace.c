// SPDX-License-Identifier: GPL-2.0
/* The tracepoints of the Linux library code linked beside a driver, which
 * Linux defines in its network core. Nothing registers a probe, so their
 * static-call trampolines reach an iterator that finds none and returns;
 * the header code only reads their keys and probe lists. */
#include <linux/tracepoint.h>
#include <trace/events/napi.h>

/* the byte-queue-limit stall report (lib/dynamic_queue_limits.c) */
DEFINE_TRACE(dql_stall_detected,
	     TP_PROTO(unsigned short thrs, unsigned int len, unsigned long last_reap,
		      unsigned long hist_head, unsigned long now, unsigned long *hist),
	     TP_ARGS(thrs, len, last_reap, hist_head, now, hist));
