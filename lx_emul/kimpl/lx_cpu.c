// SPDX-License-Identifier: GPL-2.0
/* The one CPU as the CPU-hotplug and topology calls see it: it is online
 * from the start and never goes away, so a hotplug state's online
 * callbacks run at most once, for CPU 0, and its teardowns never. */
#include <linux/bitmap.h>
#include <linux/cpu.h>
#include <linux/cpuhotplug.h>
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/topology.h>

#include <lx_kshim.h>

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
	/* a single-instance state comes up on the CPU there is */
	if (invoke && startup && !multi_instance) {
		int rc = startup(0);

		if (rc)
			return rc;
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
	return invoke && startup ? startup(0, node) : 0;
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
