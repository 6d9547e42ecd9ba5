// SPDX-License-Identifier: GPL-2.0
/* A cancel racing a queueing of the same item from another thread: the
 * item must end up either queued once (pending, linked) or cancelled
 * (neither), never linked without its pending bit, from where a later
 * queueing would link it a second time. */
#include <linux/workqueue.h>

#include "ktest.h"

static volatile unsigned int kt_wr_gate;	/* futex word: the blocker may end */
static volatile unsigned int kt_wr_round;	/* the round the canceller is to run */
static volatile unsigned int kt_wr_done;	/* the last round it finished */
static struct work_struct kt_wr_item, kt_wr_block;

static void kt_wr_block_fn(struct work_struct *w)
{
	while (!READ_ONCE(kt_wr_gate))
		lx_os_futex_wait(&kt_wr_gate, 0, -1);
}

static void kt_wr_item_fn(struct work_struct *w)
{
}

#define KT_WR_ROUNDS 20000
#define KT_WR_SKEW 64

/* a waiter that is behind yields now and then, so that on a busy machine
 * the thread it waits for gets to run */
static void kt_wr_spin_until(volatile unsigned int *w, unsigned int v)
{
	unsigned int n = 0;

	while (__atomic_load_n(w, __ATOMIC_ACQUIRE) != v)
		if (++n % 256)
			cpu_relax();
		else
			lx_os_yield();
}

/* Cancels once per round, started by the round counter and delayed by a
 * round-dependent number of pauses, so that the rounds sweep the cancel
 * across the queueing. Both threads spin: the window is nanoseconds. */
static int kt_wr_canceller(void *arg)
{
	unsigned int r;

	for (r = 1; r <= KT_WR_ROUNDS; r++) {
		unsigned int i;

		kt_wr_spin_until(&kt_wr_round, r);
		for (i = 0; i < r % KT_WR_SKEW; i++)
			cpu_relax();
		cancel_work_sync(&kt_wr_item);
		__atomic_store_n(&kt_wr_done, r, __ATOMIC_RELEASE);
	}
	return 0;
}

KTEST_FN(work_cancel_racing_queue_leaves_one_state)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_race", 0, 1);
	unsigned int r, bad = 0;
	struct lx_task *t;

	KT_EXPECT(wq != NULL);
	if (!wq)
		return;
	INIT_WORK(&kt_wr_item, kt_wr_item_fn);
	INIT_WORK(&kt_wr_block, kt_wr_block_fn);
	/* the queue's thread stays in the blocker: queued items stay linked */
	queue_work(wq, &kt_wr_block);
	t = lx_task_spawn("kt-wr-cancel", kt_wr_canceller, NULL);
	KT_EXPECT(t != NULL);
	if (!t)
		return;

	for (r = 1; r <= KT_WR_ROUNDS; r++) {
		bool pending, linked;

		__atomic_store_n(&kt_wr_round, r, __ATOMIC_RELEASE);
		queue_work(wq, &kt_wr_item);
		kt_wr_spin_until(&kt_wr_done, r);
		pending = test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&kt_wr_item));
		linked = !list_empty(&kt_wr_item.entry);
		if (pending != linked)
			bad++;
		/* back to idle for the next round */
		cancel_work_sync(&kt_wr_item);
	}
	lx_task_join(t);
	if (bad) {
		lx_log("[kt_work_race] rounds that left the item linked without its pending bit: ");
		lx_log_u(bad);
		lx_log("\n");
	}
	KT_EXPECT_EQ(bad, 0);

	WRITE_ONCE(kt_wr_gate, 1);
	lx_os_futex_wake(&kt_wr_gate, 1);
	flush_workqueue(wq);
}
