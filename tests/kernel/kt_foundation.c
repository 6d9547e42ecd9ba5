// SPDX-License-Identifier: GPL-2.0
/* The C library reached from kernel code, and the data symbols. */
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <asm/cpufeature.h>
#include <trace/events/napi.h>
#include "ktest.h"

struct fmt_call {
	char buf[64];
	int n;
};

static void call_snprintf(void *arg)
{
	struct fmt_call *c = arg;

	c->n = snprintf(c->buf, sizeof(c->buf), "%s-%05d-%lx-%-4s|", "e1000e", 42, 0xabcUL, "ab");
}

KTEST_FN(snprintf_from_misaligned_stack)
{
	struct fmt_call c = { };

	kt_call_misaligned(call_snprintf, &c);
	KT_EXPECT(strcmp(c.buf, "e1000e-00042-abc-ab  |") == 0);
	KT_EXPECT_EQ(c.n, 22);
	memset(&c, 0, sizeof(c));
	call_snprintf(&c);
	KT_EXPECT_EQ(c.n, 22);
}

static void call_printk(void *arg)
{
	printk(KERN_ERR "misaligned %s %d\n", (const char *)arg, -3);
}

KTEST_FN(printk_from_misaligned_stack)
{
	kt_call_misaligned(call_printk, "printk");
}

/* the hosted driver's record, from its descriptor */
extern struct module e1000e__this_module;

KTEST_FN(data_symbols)
{
	KT_EXPECT(current == &lx_shared_current);
	KT_EXPECT(!boot_cpu_has(X86_FEATURE_AVX));
	KT_EXPECT(!boot_cpu_has(X86_FEATURE_CLFLUSH));
	KT_EXPECT(!netdev_xmit_more());
	KT_EXPECT(cpu_online(0) && !cpu_online(1));
	KT_EXPECT_EQ(smp_processor_id(), 0);
	KT_EXPECT_EQ(jiffies >= 0xFFFB6C20UL || jiffies < 0x10000000UL, 1);
	KT_EXPECT(strcmp(THIS_MODULE->name, "qor_ktest") == 0);
	KT_EXPECT_EQ(cache_line_size(), 64);
	KT_EXPECT(strcmp(e1000e__this_module.name, "e1000e") == 0);
}

/* The preemption counter is one word for the whole process. */
static volatile unsigned int kt_preempt_seen;

static void preempt_reader(void *arg)
{
	kt_preempt_seen = preempt_count() + 1;
	lx_os_futex_wake(&kt_preempt_seen, 1);
}

KTEST_FN(preempt_count_is_shared)
{
	kt_preempt_seen = 0;
	preempt_disable_notrace();
	KT_EXPECT_EQ(lx_os_thread_create(preempt_reader, NULL), 0);
	while (!kt_preempt_seen)
		lx_os_futex_wait(&kt_preempt_seen, 0, 1000000000LL);
	preempt_enable_notrace();
	KT_EXPECT_EQ(kt_preempt_seen, 2);
}

/* The byte-queue-limit stall tracepoint is a real one without probes: its
 * site runs through the static call and returns. */
KTEST_FN(library_tracepoint_without_probes)
{
	unsigned long hist[4] = { 0 };

	KT_EXPECT(__tracepoint_dql_stall_detected.funcs == NULL);
	trace_dql_stall_detected(1, 2, 3, 4, 5, hist);
	KT_EXPECT(strcmp(__tracepoint_dql_stall_detected.name, "dql_stall_detected") == 0);
}

/* the snprintf and timer_delete kernel code calls: the kernel side's */
void *kt_kernel_snprintf(void);
void *kt_kernel_snprintf(void)
{
	return (void *)snprintf;
}

void *kt_kernel_timer_delete(void);
void *kt_kernel_timer_delete(void)
{
	return (void *)timer_delete;
}
