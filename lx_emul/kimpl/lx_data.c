// SPDX-License-Identifier: GPL-2.0
/* Kernel data symbols the driver and the header code compiled into it refer
 * to: the CPUs (CPU 0 until lx_cpu.c reports those the process may use),
 * no processor features, process addresses as kernel virtual
 * addresses, no module parameters, tracing off. */
#include <linux/build_bug.h>
#include <linux/bpf.h>
#include <linux/cpumask.h>
#include <linux/filter.h>
#include <net/flow_dissector.h>
#include <linux/jiffies.h>
#include <linux/jump_label.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/suspend.h>
#include <linux/topology.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <generated/utsrelease.h>

#include <lx_kshim.h>

/* Every later piece shares these layouts with the driver's inline code. */
static_assert(sizeof(struct sk_buff) == 232, "struct sk_buff layout moved");
static_assert(sizeof(struct skb_shared_info) == 320, "struct skb_shared_info layout moved");
static_assert(sizeof(struct net_device) == 2432, "struct net_device layout moved");
static_assert(sizeof(struct netdev_queue) == 320, "struct netdev_queue layout moved");
static_assert(sizeof(struct page) == 64, "struct page layout moved");

/* Linux starts here too: five minutes before the 32-bit wrap. */
unsigned long volatile jiffies = 0xFFFB6C20UL;

/* The banner names the headers the kernel side was compiled against (the
 * driver's descriptor names the driver). */
const char lx_kernel_release[] = UTS_RELEASE;

unsigned long phys_base;
unsigned long page_offset_base;
unsigned long vmemmap_base;

struct cpumask __cpu_online_mask = { .bits = { 1UL } };
struct cpumask __cpu_possible_mask = { .bits = { 1UL } };
struct cpumask __cpu_present_mask = { .bits = { 1UL } };
struct cpumask __cpu_active_mask = { .bits = { 1UL } };
struct cpumask __cpu_enabled_mask = { .bits = { 1UL } };
unsigned int nr_cpu_ids = 1;
atomic_t __num_online_cpus = ATOMIC_INIT(1);

struct cpuinfo_x86 boot_cpu_data = {
	.x86_cache_alignment = 64,
	.x86_clflush_size = 64,
};

/* Per-CPU variables are plain globals: the process runs with GS base 0, so
 * %gs-relative accesses of header code land on these very addresses. A
 * thread with a view of its own (lx_percpu.cc) has a GS base that lands
 * on a second mapping of the same pages, but for softnet_data's.
 * this_cpu_off is shared and stays 0, so this_cpu_ptr() is a variable's
 * one address on every thread (softnet_data's is never taken: the
 * percpu_views_reach_every_access test). */
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, this_cpu_off);

struct task_struct lx_shared_current;

DEFINE_PER_CPU_ALIGNED(struct pcpu_hot, pcpu_hot) = {
	.current_task = &lx_shared_current,
	.preempt_count = 0,
	.cpu_number = 0,
};
/* The kernel's linker script provides this const view of pcpu_hot. */
asm(".globl const_pcpu_hot\n.set const_pcpu_hot, pcpu_hot");

/* softnet_data alone on the per-CPU page a thread may have a copy of
 * (lx_percpu.ld, lx_percpu.cc): its xmit_more is each transmit thread's
 * own, as it is each CPU's in Linux, while every other per-CPU variable
 * stays one for all. The header declares it in the shared section, so the
 * page is defined here and the name set on it. */
char lx_percpu_own_page[PAGE_SIZE] __aligned(PAGE_SIZE) __section(".data..percpu..lx_own");
static_assert(sizeof(struct softnet_data) <= sizeof(lx_percpu_own_page), "softnet_data outgrew its page");
asm(".globl softnet_data\n.set softnet_data, lx_percpu_own_page");

/* One memory node: allocations on "the device's node" are plain ones. */
DEFINE_PER_CPU(int, numa_node) = 0;

/* The container serves from its start on; it never powers the machine off. */
enum system_states system_state = SYSTEM_RUNNING;

struct static_key_false hugetlb_optimize_vmemmap_key;
/* the keys of XDP program runs: bonding's redirect, run-time statistics */
DEFINE_STATIC_KEY_FALSE(bpf_master_redirect_enabled_key);
DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

unsigned int pm_suspend_global_flags;

kmem_buckets kmalloc_caches[NR_KMALLOC_TYPES];

/* the dissector the virtio header checks name; nothing initialises it,
 * since nothing dissects (__skb_flow_dissect traps) */
struct flow_dissector flow_keys_basic_dissector;

const struct kernel_param_ops param_ops_int;
const struct kernel_param_ops param_ops_uint;
const struct kernel_param_ops param_array_ops;
const struct kernel_param_ops param_ops_bool;

MODULE_LICENSE("GPL");
