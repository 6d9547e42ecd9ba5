// SPDX-License-Identifier: GPL-2.0
/* RCU: read-side sections and grace periods. A reader's nesting is kept on
 * its own task, as Linux keeps it; the outermost lock and unlock also move
 * one count of the tasks inside a section, and a grace period ends when
 * that count has been seen at 0. That waits for later readers too, which
 * Linux need not do, but readers here are few and short (statistics walks
 * and the like). Frees after a grace period (kfree_rcu) are done by a work
 * item, since their callers may not sleep. */
#include <linux/compiler.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include <lx_kshim.h>

/* tasks inside a read-side section: the futex word grace periods wait on */
static volatile unsigned int lx_rcu_readers;
/* grace periods waiting, so that the last reader out knows to wake them */
static volatile unsigned int lx_rcu_waiters;

void __rcu_read_lock(void)
{
	if (lx_current()->ts.rcu_read_lock_nesting++ == 0)
		__atomic_add_fetch(&lx_rcu_readers, 1, __ATOMIC_SEQ_CST);
	barrier();
}

void __rcu_read_unlock(void)
{
	barrier();
	if (--lx_current()->ts.rcu_read_lock_nesting == 0 &&
	    __atomic_sub_fetch(&lx_rcu_readers, 1, __ATOMIC_SEQ_CST) == 0 &&
	    __atomic_load_n(&lx_rcu_waiters, __ATOMIC_SEQ_CST))
		lx_os_futex_wake(&lx_rcu_readers, LX_WAKE_ALL);
}

/* Every reader that was inside a section when it was called has left it.
 * Sleeps on the reader count until the last reader out wakes it. */
void synchronize_rcu(void)
{
	unsigned int n;

	__atomic_add_fetch(&lx_rcu_waiters, 1, __ATOMIC_SEQ_CST);
	while ((n = __atomic_load_n(&lx_rcu_readers, __ATOMIC_SEQ_CST)) != 0)
		lx_os_futex_wait(&lx_rcu_readers, n, -1);
	__atomic_sub_fetch(&lx_rcu_waiters, 1, __ATOMIC_SEQ_CST);
}

void synchronize_rcu_expedited(void)
{
	synchronize_rcu();
}

void synchronize_net(void)
{
	synchronize_rcu();
}

/* ---- frees after a grace period ----
 *
 * Each object's rcu_head chains it on a list (its func field holds the
 * pointer to free); the work item takes the whole list, waits one grace
 * period and frees what it took. */
static volatile unsigned int lx_rcu_free_lock;
static struct rcu_head *lx_rcu_free_list;

static void lx_rcu_free_work_fn(struct work_struct *work)
{
	struct rcu_head *h, *next;

	lx_flock(&lx_rcu_free_lock);
	h = lx_rcu_free_list;
	lx_rcu_free_list = NULL;
	lx_funlock(&lx_rcu_free_lock);
	if (!h)
		return;
	synchronize_rcu();
	for (; h; h = next) {
		next = h->next;
		kvfree((void *)h->func);
	}
}

static DECLARE_WORK(lx_rcu_free_work, lx_rcu_free_work_fn);

/* kfree_rcu(ptr, field) and kvfree_rcu(ptr): without a head the caller may
 * sleep, and waits for the grace period itself. */
void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	if (!head) {
		synchronize_rcu();
		kvfree(ptr);
		return;
	}
	head->func = (rcu_callback_t)ptr;
	lx_flock(&lx_rcu_free_lock);
	head->next = lx_rcu_free_list;
	lx_rcu_free_list = head;
	lx_funlock(&lx_rcu_free_lock);
	schedule_work(&lx_rcu_free_work);
}
