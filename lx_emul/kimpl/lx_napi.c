// SPDX-License-Identifier: GPL-2.0
/* NAPI: polls run on the interrupt thread whose handler scheduled them, or
 * on the "qor-napi" thread for schedules from anywhere else; the receive
 * entry points hand frames to the host ring. */
#include <linux/bitops.h>
#include <linux/list.h>
#include <linux/netdevice.h>
#include <linux/sched.h>
#include <linux/skbuff.h>

#include "lx_net.h"

/* ---- NAPI ---- */

static LIST_HEAD(lx_napi_list);
static volatile unsigned int lx_napi_lock;
static volatile unsigned int lx_napi_kick;
/* +1, waking all, when a NAPI that is being disabled stops being scheduled */
static volatile unsigned int lx_napi_idle;
struct lx_task *lx_napi_task;

static int lx_napi_thread(void *arg);

void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi,
			   int (*poll)(struct napi_struct *, int), int weight)
{
	set_bit(NAPI_STATE_LISTED, &napi->state);
	INIT_LIST_HEAD(&napi->poll_list);
	INIT_LIST_HEAD(&napi->rx_list);
	napi->skb = NULL;
	napi->timer.function = NULL;
	napi->gro_bitmask = 0;
	napi->poll = poll;
	napi->weight = weight;
	napi->dev = dev;
	napi->list_owner = -1;
	set_bit(NAPI_STATE_SCHED, &napi->state);
	set_bit(NAPI_STATE_NPSVC, &napi->state);
	list_add(&napi->dev_list, &dev->napi_list);

	if (!lx_napi_task)
		lx_napi_task = lx_task_spawn("qor-napi", lx_napi_thread, NULL);
}

/* The driver disabled it first, so no poll of it is scheduled or running;
 * netif_napi_del() then waits for a grace period. */
void __netif_napi_del(struct napi_struct *napi)
{
	if (!test_and_clear_bit(NAPI_STATE_LISTED, &napi->state))
		return;
	list_del_rcu(&napi->dev_list);
	napi->gro_bitmask = 0;
}

/* A disabler waits: the change of state it waits for is news to it. The
 * change is an atomic operation on the state that sees the DISABLE bit
 * set before it when it happened after the disabler looked. */
static void lx_napi_idle_news(unsigned long old_state)
{
	if (old_state & NAPIF_STATE_DISABLE)
		lx_counter_wake(&lx_napi_idle, LX_WAKE_ALL);
}

void napi_enable(struct napi_struct *n)
{
	unsigned long val = READ_ONCE(n->state);

	while (!try_cmpxchg(&n->state, &val, val & ~(NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)))
		;
	lx_napi_idle_news(val);
}

/* Linux sleeps 20 to 200 us at a time until the scheduled poll completed;
 * here the disabler sleeps until napi_complete_done or napi_enable says
 * so (lx_napi_idle). */
void napi_disable(struct napi_struct *n)
{
	unsigned long val, new;

	set_bit(NAPI_STATE_DISABLE, &n->state);
	for (;;) {
		unsigned int k = __atomic_load_n(&lx_napi_idle, __ATOMIC_SEQ_CST);

		val = READ_ONCE(n->state);
		if (val & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)) {
			/* a scheduled poll still has to run and complete */
			lx_os_futex_wait(&lx_napi_idle, k, -1);
			continue;
		}
		new = (val | NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC) &
		      ~(NAPIF_STATE_PREFER_BUSY_POLL | NAPIF_STATE_THREADED);
		if (try_cmpxchg(&n->state, &val, new))
			break;
	}
	clear_bit(NAPI_STATE_DISABLE, &n->state);
}

bool napi_schedule_prep(struct napi_struct *n)
{
	unsigned long val = READ_ONCE(n->state), new;

	do {
		if (val & NAPIF_STATE_DISABLE)
			return false;
		new = val | NAPIF_STATE_SCHED;
		if (val & NAPIF_STATE_SCHED)
			new |= NAPIF_STATE_MISSED;
	} while (!try_cmpxchg(&n->state, &val, new));
	return !(val & NAPIF_STATE_SCHED);
}

/* An interrupt thread polls what its own handler schedules, right after
 * the handler: the frames it announced are taken without waking another
 * thread. Schedules from anywhere else go to the NAPI thread. */
#define LX_NAPI_HERE_MAX 4
static __thread struct napi_struct *lx_napi_here[LX_NAPI_HERE_MAX];
static __thread int lx_napi_here_n, lx_napi_here_on;

/**
 * lx_napi_poll_here_begin() - the calling thread polls what it schedules
 *
 * Called once by an interrupt thread before its first handler runs. From
 * then on a __napi_schedule() on this thread queues the instance for the
 * thread's own lx_napi_poll_here() instead of the NAPI thread (up to
 * LX_NAPI_HERE_MAX at a time; more go to the NAPI thread).
 */
void lx_napi_poll_here_begin(void)
{
	lx_napi_here_on = 1;
}

void __napi_schedule(struct napi_struct *n)
{
	if (lx_napi_here_on && lx_napi_here_n < LX_NAPI_HERE_MAX) {
		lx_napi_here[lx_napi_here_n++] = n;
		return;
	}
	lx_flock(&lx_napi_lock);
	if (list_empty(&n->poll_list))
		list_add_tail(&n->poll_list, &lx_napi_list);
	lx_funlock(&lx_napi_lock);
	lx_counter_wake(&lx_napi_kick, 1);
}

void __napi_schedule_irqoff(struct napi_struct *n)
{
	__napi_schedule(n);
}

bool napi_complete_done(struct napi_struct *n, int work_done)
{
	unsigned long val, new;

	if (READ_ONCE(n->state) & (NAPIF_STATE_NPSVC | NAPIF_STATE_IN_BUSY_POLL))
		return false;

	lx_flock(&lx_napi_lock);
	if (!list_empty(&n->poll_list))
		list_del_init(&n->poll_list);
	lx_funlock(&lx_napi_lock);
	WRITE_ONCE(n->list_owner, -1);

	val = READ_ONCE(n->state);
	do {
		new = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED |
			      NAPIF_STATE_SCHED_THREADED | NAPIF_STATE_PREFER_BUSY_POLL);
		if (val & NAPIF_STATE_MISSED)
			new |= NAPIF_STATE_SCHED;
	} while (!try_cmpxchg(&n->state, &val, new));
	lx_napi_idle_news(val);

	if (val & NAPIF_STATE_MISSED) {
		__napi_schedule(n);
		return false;
	}
	return true;
}

/* The end of a poll, outside any driver lock: the host hears of the RX
 * frames, and the TX frames it answers with (the ACKs of what it was just
 * handed) are sent right here, with no hand-over to the transmit thread. */
static bool lx_napi_polled(void)
{
	if (!lx_rx_flush())
		return false;
	lx_xmit_here();
	return true;
}

/**
 * lx_napi_poll_here() - run the polls this thread's handlers scheduled
 *
 * The interrupt thread, after a round of handlers, with no lock held.
 * Polls until the driver completes, as the NAPI thread would; a poll that
 * keeps using its whole budget goes to the NAPI thread after a few rounds,
 * so this thread gets back to its interrupts. Then the host hears of the
 * received frames and the TX frames it answers with are sent here; what
 * that transmit schedules is polled here too.
 */
void lx_napi_poll_here(void)
{
	int rounds = 0;

again:
	while (lx_napi_here_n) {
		struct napi_struct *n = lx_napi_here[0];
		int work, i;

		for (i = 1; i < lx_napi_here_n; i++)
			lx_napi_here[i - 1] = lx_napi_here[i];
		lx_napi_here_n--;

		lx_jiffies_refresh();
		work = n->poll(n, n->weight);
		if (work >= n->weight && test_bit(NAPI_STATE_SCHED, &n->state)) {
			if (++rounds < 4 && lx_napi_here_n < LX_NAPI_HERE_MAX) {
				lx_napi_here[lx_napi_here_n++] = n;
			} else {
				lx_napi_here_on = 0;
				__napi_schedule(n);
				lx_napi_here_on = 1;
			}
		}
	}
	if (lx_napi_polled() && lx_napi_here_n)
		goto again;
}

/* Runs every scheduled poll, first in first out. The kick counter is read
 * before the list is looked at, so a schedule that lands in between makes
 * the futex wait return at once. */
static int lx_napi_thread(void *arg)
{
	lx_task_batch();
	for (;;) {
		unsigned int k = __atomic_load_n(&lx_napi_kick, __ATOMIC_ACQUIRE);
		struct napi_struct *n;
		int work;

		lx_flock(&lx_napi_lock);
		if (list_empty(&lx_napi_list)) {
			lx_funlock(&lx_napi_lock);
			lx_napi_polled();
			lx_os_futex_wait(&lx_napi_kick, k, -1);
			continue;
		}
		n = list_first_entry(&lx_napi_list, struct napi_struct, poll_list);
		list_del_init(&n->poll_list);
		lx_funlock(&lx_napi_lock);

		lx_jiffies_refresh();
		work = n->poll(n, n->weight);

		/* budget used up without completing: again, after the others */
		if (work >= n->weight && test_bit(NAPI_STATE_SCHED, &n->state)) {
			lx_flock(&lx_napi_lock);
			if (list_empty(&n->poll_list))
				list_add_tail(&n->poll_list, &lx_napi_list);
			lx_funlock(&lx_napi_lock);
		}
		lx_napi_polled();
	}
	return 0;
}

/* ---- receive entry points: no protocols; TCP segments of one poll are
 * merged for a ring that carries super-frames ---- */


gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	return lx_rx_gro(skb) ? GRO_MERGED_FREE : GRO_NORMAL;
}

int netif_receive_skb(struct sk_buff *skb)
{
	lx_rx_deliver(skb);
	return NET_RX_SUCCESS;
}

int netif_rx(struct sk_buff *skb)
{
	lx_rx_deliver(skb);
	/* any context, even a driver's transmit: the transmit thread sends */
	if (lx_rx_flush())
		lx_xmit_wake();
	return NET_RX_SUCCESS;
}
