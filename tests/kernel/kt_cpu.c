// SPDX-License-Identifier: GPL-2.0
/* The CPUs reported to the driver: the masks, the counts and the CPU
 * every thread is on, for affinities of several shapes. */
#include <linux/cpu.h>
#include <linux/cpuhotplug.h>
#include <linux/cpumask.h>
#include <linux/kernel.h>
#include <linux/smp.h>
#include "ktest.h"

/* back to what every other test expects: CPU 0 alone */
static void kt_cpu_restore(void)
{
	unsigned long one = 1;

	lx_cpu_set(&one, 1, 0);
}

KTEST_FN(cpu_report)
{
	static const struct {
		unsigned long mask[2];
		unsigned int limit;
		unsigned long want;	/* the CPUs reported */
		unsigned int nr_ids;
		unsigned int first;
	} cases[] = {
		{ { 0x1 }, 0, 0x1, 1, 0 },
		{ { 0x3 }, 0, 0x3, 2, 0 },
		{ { 0xF }, 0, 0xF, 4, 0 },
		/* a gap: the CPUs keep their numbers */
		{ { 0x2D }, 0, 0x2D, 6, 0 },
		/* without CPU 0, every thread is on the first there is */
		{ { 0x6 }, 0, 0x6, 3, 1 },
		{ { 0xF }, 2, 0x3, 2, 0 },
		{ { 0x2D }, 3, 0xD, 4, 0 },
		{ { 1UL << 63 }, 0, 1UL << 63, 64, 63 },
		/* none, or only past NR_CPUS: CPU 0 */
		{ { 0 }, 0, 0x1, 1, 0 },
		{ { 0, 0x1 }, 0, 0x1, 1, 0 },
	};
	unsigned int i, cpu;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned int n = lx_cpu_set(cases[i].mask, 2, cases[i].limit);
		unsigned int weight = hweight_long(cases[i].want);

		KT_EXPECT_EQ(n, weight);
		KT_EXPECT_EQ(num_online_cpus(), weight);
		KT_EXPECT_EQ(num_possible_cpus(), weight);
		KT_EXPECT_EQ(num_present_cpus(), weight);
		KT_EXPECT_EQ(nr_cpu_ids, cases[i].nr_ids);
		KT_EXPECT_EQ(cpumask_bits(cpu_online_mask)[0], cases[i].want);
		KT_EXPECT(cpumask_equal(cpu_possible_mask, cpu_online_mask));
		KT_EXPECT(cpumask_equal(cpu_present_mask, cpu_online_mask));
		KT_EXPECT(cpumask_equal(cpu_active_mask, cpu_online_mask));
		KT_EXPECT_EQ(smp_processor_id(), cases[i].first);
		KT_EXPECT(cpu_online(smp_processor_id()));
		n = 0;
		for_each_online_cpu(cpu)
			n++;
		KT_EXPECT_EQ(n, weight);
	}
	kt_cpu_restore();
}

/* What the process may run on, as the host says: the report follows it. */
KTEST_FN(cpu_report_follows_the_affinity)
{
	unsigned long mask[BITS_TO_LONGS(NR_CPUS)];
	int n = lx_os_cpus(mask, ARRAY_SIZE(mask));

	KT_EXPECT(n >= 1);
	lx_cpu_init(0);
	KT_EXPECT_EQ(num_online_cpus(), (unsigned int)n);
	KT_EXPECT_EQ(cpumask_bits(cpu_online_mask)[0], mask[0]);
	lx_cpu_init(1);
	KT_EXPECT_EQ(num_online_cpus(), 1U);
	KT_EXPECT_EQ(cpumask_first(cpu_online_mask), (unsigned int)__ffs(mask[0]));
	kt_cpu_restore();
}

static unsigned long kt_cpuhp_seen;

static int kt_cpuhp_up(unsigned int cpu)
{
	kt_cpuhp_seen |= BIT(cpu);
	return 0;
}

/* A hotplug state comes up on every CPU reported, gaps left out. */
KTEST_FN(cpu_hotplug_state_on_every_cpu)
{
	unsigned long mask = 0xD;
	int state;

	lx_cpu_set(&mask, 1, 0);
	kt_cpuhp_seen = 0;
	state = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "kt:online", kt_cpuhp_up, NULL);
	KT_EXPECT(state >= CPUHP_AP_ONLINE_DYN);
	KT_EXPECT_EQ(kt_cpuhp_seen, 0xDUL);
	if (state >= 0)
		cpuhp_remove_state(state);
	kt_cpu_restore();
}
