// SPDX-License-Identifier: GPL-2.0
/* The CPUs as the masks, the CPU-hotplug and the topology calls report
 * them: those the process may run on, online from the start and never
 * going away, so a hotplug state's online callbacks run once for each of
 * them, and its teardowns never. Nothing is pinned: the CPUs size the
 * driver's queues, as they would on a machine with that many. */
#include <linux/bitmap.h>
#include <linux/cpu.h>
#include <linux/cpuhotplug.h>
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/percpu.h>
#include <linux/topology.h>
#include <asm/current.h>

#include <lx_kshim.h>

/**
 * lx_cpu_set() - the CPUs reported from now on
 * @mask: bit c for CPU c
 * @words: the longs of @mask
 * @limit: the lowest this many of them; 0 for all
 *
 * The main thread, before the driver loads. CPUs past NR_CPUS are left
 * out; with none left, CPU 0 alone is reported. Every mask (possible,
 * present, online, active, enabled) is the same set, possibly with gaps;
 * nr_cpu_ids is one past its last CPU. smp_processor_id(), which every
 * thread shares, answers its first.
 *
 * Return: the number of CPUs reported
 */
unsigned int lx_cpu_set(const unsigned long *mask, unsigned int words, unsigned int limit)
{
	DECLARE_BITMAP(m, NR_CPUS);
	unsigned int c, n = 0;

	bitmap_zero(m, NR_CPUS);
	for (c = 0; c < NR_CPUS && c / BITS_PER_LONG < words; c++) {
		if (!(mask[c / BITS_PER_LONG] & BIT(c % BITS_PER_LONG)))
			continue;
		if (limit && n == limit)
			break;
		__set_bit(c, m);
		n++;
	}
	if (!n) {
		__set_bit(0, m);
		n = 1;
	}
	nr_cpu_ids = find_last_bit(m, NR_CPUS) + 1;
	bitmap_copy(cpumask_bits(&__cpu_possible_mask), m, NR_CPUS);
	bitmap_copy(cpumask_bits(&__cpu_present_mask), m, NR_CPUS);
	bitmap_copy(cpumask_bits(&__cpu_online_mask), m, NR_CPUS);
	bitmap_copy(cpumask_bits(&__cpu_active_mask), m, NR_CPUS);
	bitmap_copy(cpumask_bits(&__cpu_enabled_mask), m, NR_CPUS);
	atomic_set(&__num_online_cpus, n);
	this_cpu_write(pcpu_hot.cpu_number, find_first_bit(m, NR_CPUS));
	return n;
}

void lx_cpu_init(unsigned int limit)
{
	unsigned long mask[BITS_TO_LONGS(NR_CPUS)];

	lx_os_cpus(mask, ARRAY_SIZE(mask));
	lx_cpu_set(mask, ARRAY_SIZE(mask), limit);
}

/* the multi-instance states, whose instances added later get the startup */
#define LX_MAX_CPUHP 8
struct lx_cpuhp {
	enum cpuhp_state state;
	int (*startup_multi)(unsigned int cpu, struct hlist_node *node);
};
static struct lx_cpuhp lx_cpuhp[LX_MAX_CPUHP];
static int lx_cpuhp_n;
/* the dynamic states taken (CPUHP_AP_ONLINE_DYN + bit), handed out lowest
 * first and taken back on removal, as Linux numbers them */
#define LX_CPUHP_DYN_N (CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN)
static DECLARE_BITMAP(lx_cpuhp_dyn, LX_CPUHP_DYN_N);
/* guards the table and the dynamic states; callbacks run outside it */
static volatile unsigned int lx_cpuhp_lock;

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	int ret = 0;

	lx_flock(&lx_cpuhp_lock);
	if (state == CPUHP_AP_ONLINE_DYN) {
		unsigned long bit = find_first_zero_bit(lx_cpuhp_dyn, LX_CPUHP_DYN_N);

		if (bit >= LX_CPUHP_DYN_N) {
			lx_funlock(&lx_cpuhp_lock);
			return -ENOSPC;
		}
		__set_bit(bit, lx_cpuhp_dyn);
		state = CPUHP_AP_ONLINE_DYN + bit;
		ret = state;
	}
	if (multi_instance) {
		if (lx_cpuhp_n >= LX_MAX_CPUHP) {
			lx_funlock(&lx_cpuhp_lock);
			lx_log("[lx_emul] too many CPU hotplug states - raise LX_MAX_CPUHP\n");
			return -ENOSPC;
		}
		lx_cpuhp[lx_cpuhp_n].state = state;
		lx_cpuhp[lx_cpuhp_n].startup_multi = (void *)startup;
		lx_cpuhp_n++;
	}
	lx_funlock(&lx_cpuhp_lock);
	/* a single-instance state comes up on every CPU there is */
	if (invoke && startup && !multi_instance) {
		unsigned int cpu;

		for_each_online_cpu(cpu) {
			int rc = startup(cpu);

			if (rc)
				return rc;
		}
	}
	return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	int (*startup)(unsigned int cpu, struct hlist_node *node) = NULL;
	bool found = false;
	int i;

	lx_flock(&lx_cpuhp_lock);
	for (i = 0; i < lx_cpuhp_n; i++) {
		if (lx_cpuhp[i].state == state) {
			startup = lx_cpuhp[i].startup_multi;
			found = true;
		}
	}
	lx_funlock(&lx_cpuhp_lock);
	if (!found)
		return -EINVAL;
	if (invoke && startup) {
		unsigned int cpu;

		for_each_online_cpu(cpu) {
			int rc = startup(cpu, node);

			if (rc)
				return rc;
		}
	}
	return 0;
}

/* teardowns are for a CPU going down, which never happens */
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	return 0;
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	int i;

	lx_flock(&lx_cpuhp_lock);
	for (i = 0; i < lx_cpuhp_n; i++) {
		if (lx_cpuhp[i].state == state) {
			lx_cpuhp[i] = lx_cpuhp[--lx_cpuhp_n];
			break;
		}
	}
	if (state >= CPUHP_AP_ONLINE_DYN && state < CPUHP_AP_ONLINE_DYN_END)
		__clear_bit(state - CPUHP_AP_ONLINE_DYN, lx_cpuhp_dyn);
	lx_funlock(&lx_cpuhp_lock);
}

/* nothing hot-plugs a CPU: the read side excludes no one */
void cpus_read_lock(void)
{
}

void cpus_read_unlock(void)
{
}

/* one node: the nth CPU of the mask that is online */
int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node)
{
	return cpumask_nth_and(cpu, cpus, cpu_online_mask);
}
