/* SPDX-License-Identifier: GPL-2.0-only */
/* The kernel side's view of the host-side runtime: log, trap, host services,
 * tasks and locks. Included by lx_emul/kimpl/ sources after the Linux headers;
 * it needs nothing but <linux/types.h>, <linux/stdarg.h> and the broker's
 * constants. */
#ifndef LX_KSHIM_H
#define LX_KSHIM_H

#include <linux/types.h>
#include <linux/stdarg.h>

#include <lx_broker.h>
#include <lx_host.h>

/* Counter-and-futex waiting: a waiter reads the counter, checks its
 * condition and futex-waits for the value it read; the other side moves
 * the counter on and wakes up to `waiters` of them. */
#define LX_WAKE_ALL 0x7FFFFFFF
static inline void lx_counter_wake(volatile unsigned int *counter, int waiters)
{
	__atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(counter, waiters);
}

/* The C library's allocator, used directly by kernel-side code. memcpy,
 * memset, strlen and vsnprintf come declared by the Linux headers with the
 * same signatures. */
void *malloc(size_t n);
void *realloc(void *p, size_t n);
void free(void *p);
size_t malloc_usable_size(void *p);

/* the shared task_struct that header code reads as `current` */

struct task_struct;
extern struct task_struct lx_shared_current;

/* ---- tasks (lx_sched) ---- */

/* Every thread the driver can run on carries one of these. The Linux
 * task_struct comes first, so a record's address is the task_struct * that
 * Linux interfaces pass around. The full layout is visible to sources that
 * include <linux/sched.h>; the others only pass pointers. */
#define LX_TASK_MAGIC 0x4C585441u

struct lx_task;
#ifdef _LINUX_SCHED_H
struct lx_task {
	struct task_struct ts;
	u32 magic;
	volatile u32 woken;		/* one-bit wake token, the park futex word */
	int (*fn)(void *);
	void *arg;
	volatile u32 started;		/* 0 created stopped, 1 released */
	volatile s32 should_stop;
	volatile u32 exited;		/* 1 once fn has returned */
	s32 exit_code;
	char name[16];
};
#endif

/* the calling thread's record; a thread not started here gets "qor-main" */
struct lx_task *lx_current(void);
/* record plus a host thread running fn(arg) at once; NULL on failure */
struct lx_task *lx_task_spawn(const char *name, int (*fn)(void *), void *arg);
/* the calling thread polls NICs: its wake-ups preempt no one (lx_sched.c) */
void lx_task_batch(void);
/* 0 woken, 1 timed out; negative timeout: no limit */
int lx_task_park(long long timeout_ns);
/* 1 when this call set the token, 0 when already pending or t is NULL */
int lx_task_wake(struct lx_task *t);
void lx_task_join(struct lx_task *t);
struct lx_task *lx_task_of(struct task_struct *ts);
struct task_struct *lx_task_ts(struct lx_task *t);
/* releases a task created stopped; no effect on anything else */
void lx_sched_wake_start(struct task_struct *p);

/* ---- locks, wait queues, completions (lx_sync) ---- */

/* Futex lock word: 0 unlocked, 1 locked, 2 locked with possible sleepers. */
void lx_flock(volatile unsigned int *w);
void lx_funlock(volatile unsigned int *w);
/* 1 when the word went from 0 to 1, else 0; never waits */
int lx_ftrylock(volatile unsigned int *w);

/* ---- time (lx_time) ---- */

/* host monotonic ns since the boot instant, latched on the first read */
u64 lx_uptime_ns(void);
/* jiffies = uptime in ms + the Linux start offset, moved only forward, by
 * these two: update reads the precise clock (where time itself matters: the
 * end of a sleep, a timer); refresh the clock of the host's last tick, up
 * to one host tick behind, for the per-poll and per-batch freshness of the
 * hot paths */
void lx_jiffies_update(void);
void lx_jiffies_refresh(void);

/* ---- workqueues and timers (lx_work) ---- */

/* The type Linux leaves opaque: one thread per queue runs its items in
 * order. Queues are never freed. */
#ifdef _LINUX_WORKQUEUE_H
struct workqueue_struct {
	volatile u32 lock;		/* guards list and running */
	volatile u32 kick;		/* +1 per queueing: the thread's futex word */
	volatile u32 done;		/* +1 per item run: cancel and flush wait here */
	struct list_head list;		/* queued items, oldest first */
	struct work_struct *volatile running;
	struct lx_task *task;		/* NULL until work is first queued */
	char name[24];
	struct workqueue_struct *next_wq;
};
extern struct workqueue_struct lx_system_wq;
#endif

/* ---- socket buffers (lx_skb); net devices and the host ring are in
 * kimpl/lx_net.h ---- */

/* the shared info behind every data block, rounded to 64 bytes */
#define LX_SKB_SHINFO_BYTES 320
struct sk_buff;
struct net_device;
/* frees at once: one page reference per fragment, then both blocks */
void lx_skb_free(struct sk_buff *skb);

/* ---- CPUs (lx_cpu) ---- */

/* the CPUs reported from now on: those of mask (bit c for CPU c, words
 * longs), the lowest limit of them when limit is not 0; the count */
unsigned int lx_cpu_set(const unsigned long *mask, unsigned int words, unsigned int limit);

/* ---- PCI device access (lx_broker, lx_pci, lx_irq, lx_dma) ---- */

struct pci_dev;

/* Configuration access to the one emulated function; PCIBIOS codes. */
int lx_cfg_read(struct pci_dev *dev, int where, int width, u32 *val);
int lx_cfg_write(struct pci_dev *dev, int where, int width, u32 val);
/* the function's bdf when dev is the emulated one, else 0xFFFFFFFF */
unsigned int lx_pci_bdf_of(struct pci_dev *dev);

#define LX_MAX_DRIVERS 8
/* broker vector v is Linux irq LX_IRQ_BASE + v */
#define LX_IRQ_BASE 1000
/* Linux irq number of the function's INTx line, which request_irq wires
 * to a broker vector (those are 1000 + v), the one past the vectors';
 * pdev->irq is this for a function with an interrupt pin while neither MSI
 * nor MSI-X is on. */
#define LX_IRQ_INTX (LX_IRQ_BASE + LX_MAX_VECTORS)
/* what binding stores in pdev->irq: LX_IRQ_INTX with a pin, else 0 */
unsigned int lx_irq_legacy(struct pci_dev *dev);
/* the driver core of buses other than PCI (lx_bus) */
#define LX_MAX_BUSES 4
#define LX_MAX_BUS_DRIVERS 8
#define LX_MAX_BUS_DEVICES 8
/* devices added to a bus of the driver core and not yet deleted */
int lx_bus_device_count(void);
/* 1 while the calling thread runs an interrupt handler */
int lx_in_irq(void);
/* an interrupt thread in its handler since the last call (lx_irq) */
bool lx_irq_stuck(void);

#endif
