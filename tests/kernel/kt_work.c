// SPDX-License-Identifier: GPL-2.0
/* Timers on the timer thread, workqueues and their threads. */
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include "ktest.h"

#define KT_LONG (10 * HZ)	/* bound on every wait for an event */

int kt_join_within(struct lx_task *t, unsigned int ms);

/* ---- timers ---- */

struct kt_tmr {
	struct timer_list t;
	struct completion fired;
	volatile int count;
	volatile unsigned long at;	/* jiffies seen by the callback */
	volatile int order;
	volatile int del_ret;
	struct completion *gate;	/* when set, the callback waits here */
	struct completion started;
	int self_delete;
};

static int kt_tmr_seq;

static void kt_tmr_fn(struct timer_list *t)
{
	struct kt_tmr *k = from_timer(k, t, t);

	k->at = READ_ONCE(jiffies);
	k->order = ++kt_tmr_seq;
	k->count++;
	KT_EXPECT(!timer_pending(t));
	KT_EXPECT(lx_current() == lx_tmr_task);
	complete(&k->started);
	if (k->gate)
		wait_for_completion(k->gate);
	if (k->self_delete)
		k->del_ret = timer_delete_sync(t);
	complete(&k->fired);
}

static void kt_tmr_init(struct kt_tmr *k)
{
	memset(k, 0, sizeof(*k));
	timer_setup(&k->t, kt_tmr_fn, 0);
	init_completion(&k->fired);
	init_completion(&k->started);
}

KTEST_FN(work_timer_arm_fire_delete)
{
	static struct kt_tmr a;
	unsigned long exp;

	kt_tmr_init(&a);
	KT_EXPECT(!timer_pending(&a.t));
	KT_EXPECT_EQ(timer_delete(&a.t), 0);
	KT_EXPECT_EQ(mod_timer(&a.t, jiffies + 100000), 0);
	KT_EXPECT(lx_tmr_task != NULL);
	KT_EXPECT(lx_tmr_task && strcmp(lx_tmr_task->name, "qor-timer") == 0);
	KT_EXPECT(timer_pending(&a.t));
	KT_EXPECT_EQ(mod_timer(&a.t, jiffies + 100000), 1);
	KT_EXPECT_EQ(timer_delete(&a.t), 1);
	KT_EXPECT_EQ(timer_delete(&a.t), 0);
	KT_EXPECT(!timer_pending(&a.t));

	/* due now: fires on the pass the arm starts */
	KT_EXPECT_EQ(mod_timer(&a.t, jiffies), 0);
	KT_EXPECT(wait_for_completion_timeout(&a.fired, KT_LONG) > 0);
	KT_EXPECT_EQ(a.count, 1);
	KT_EXPECT(!timer_pending(&a.t));

	/* 20 jiffies ahead: never before its expiry */
	lx_jiffies_update();
	exp = jiffies + 20;
	a.t.expires = exp;
	add_timer(&a.t);
	KT_EXPECT(wait_for_completion_timeout(&a.fired, KT_LONG) > 0);
	KT_EXPECT_EQ(a.count, 2);
	KT_EXPECT((long)(a.at - exp) >= 0);
	KT_EXPECT_EQ(timer_delete_sync(&a.t), 0);
}

/* Timers due together fire newest-armed first. The timer thread is held in
 * a callback while they are armed, so they are due on the same pass. */
KTEST_FN(work_timer_newest_first)
{
	static struct kt_tmr blocker, t[3];
	struct completion gate;
	int i;

	init_completion(&gate);
	kt_tmr_init(&blocker);
	blocker.gate = &gate;
	mod_timer(&blocker.t, jiffies);
	KT_EXPECT(wait_for_completion_timeout(&blocker.started, KT_LONG) > 0);
	kt_tmr_seq = 0;
	for (i = 0; i < 3; i++) {
		kt_tmr_init(&t[i]);
		mod_timer(&t[i].t, jiffies - 5 + i);
	}
	complete(&gate);
	for (i = 0; i < 3; i++)
		KT_EXPECT(wait_for_completion_timeout(&t[i].fired, KT_LONG) > 0);
	KT_EXPECT(wait_for_completion_timeout(&blocker.fired, KT_LONG) > 0);
	KT_EXPECT_EQ(t[2].order, 1);
	KT_EXPECT_EQ(t[1].order, 2);
	KT_EXPECT_EQ(t[0].order, 3);
}

KTEST_FN(work_timer_reduce)
{
	static struct kt_tmr a;
	unsigned long base;

	kt_tmr_init(&a);
	base = jiffies;
	/* unarmed: arms it */
	KT_EXPECT_EQ(timer_reduce(&a.t, base + 100000), 0);
	KT_EXPECT(timer_pending(&a.t));
	KT_EXPECT_EQ(a.t.expires, base + 100000);
	/* later or equal: nothing changes */
	KT_EXPECT_EQ(timer_reduce(&a.t, base + 200000), 1);
	KT_EXPECT_EQ(a.t.expires, base + 100000);
	KT_EXPECT_EQ(timer_reduce(&a.t, base + 100000), 1);
	KT_EXPECT_EQ(a.t.expires, base + 100000);
	/* earlier: re-armed */
	KT_EXPECT_EQ(timer_reduce(&a.t, base + 50000), 1);
	KT_EXPECT_EQ(a.t.expires, base + 50000);
	KT_EXPECT(timer_pending(&a.t));
	KT_EXPECT_EQ(timer_delete_sync(&a.t), 1);
	KT_EXPECT_EQ(a.count, 0);
}

/* a callback deleting its own timer synchronously does not wait for itself */
KTEST_FN(work_timer_delete_sync_from_callback)
{
	static struct kt_tmr a;

	kt_tmr_init(&a);
	a.self_delete = 1;
	a.del_ret = -1;
	mod_timer(&a.t, jiffies);
	KT_EXPECT(wait_for_completion_timeout(&a.fired, KT_LONG) > 0);
	KT_EXPECT_EQ(a.del_ret, 0);
}

struct kt_deleter {
	struct kt_tmr *k;
	struct completion calling;
	volatile int fired_at_return;
	volatile int ret;
};

static int kt_deleter_fn(void *arg)
{
	struct kt_deleter *d = arg;

	complete(&d->calling);
	d->ret = timer_delete_sync(&d->k->t);
	d->fired_at_return = completion_done(&d->k->fired);
	return 0;
}

/* 1 once some thread sleeps on the futex word w (within 10 s). The probe
 * wakes it, which a waiter tolerates: every waiter re-checks. */
static int kt_waiting_on(volatile unsigned int *w)
{
	int i;

	for (i = 0; i < 10000; i++) {
		if (lx_os_futex_wake(w, 1) > 0)
			return 1;
		lx_os_futex_wait(w, READ_ONCE(*w), 1000000);
	}
	return 0;
}

/* another thread's timer_delete_sync returns only after the callback */
KTEST_FN(work_timer_delete_sync_waits)
{
	static struct kt_tmr a;
	static struct kt_deleter d;
	struct completion gate;
	struct lx_task *t;

	init_completion(&gate);
	kt_tmr_init(&a);
	a.gate = &gate;
	mod_timer(&a.t, jiffies);
	KT_EXPECT(wait_for_completion_timeout(&a.started, KT_LONG) > 0);
	d.k = &a;
	d.ret = -1;
	init_completion(&d.calling);
	t = lx_task_spawn("kt-deleter", kt_deleter_fn, &d);
	KT_EXPECT(t != NULL);
	KT_EXPECT(wait_for_completion_timeout(&d.calling, KT_LONG) > 0);
	/* give the deleter time to block; its result holds either way */
	msleep(20);
	KT_EXPECT(!t || !t->exited);
	complete(&gate);
	KT_EXPECT(t && kt_join_within(t, 10000));
	KT_EXPECT_EQ(d.ret, 0);
	KT_EXPECT_EQ(d.fired_at_return, 1);
}

/* after shutdown an arm still links the timer, but firing calls nothing */
KTEST_FN(work_timer_shutdown)
{
	static struct kt_tmr a;
	int i;

	kt_tmr_init(&a);
	mod_timer(&a.t, jiffies + 100000);
	KT_EXPECT_EQ(timer_shutdown_sync(&a.t), 1);
	KT_EXPECT(a.t.function == NULL);
	KT_EXPECT_EQ(mod_timer(&a.t, jiffies), 0);
	/* the timer thread unlinks it when it fires; no event to wait on */
	for (i = 0; i < 5000 && timer_pending(&a.t); i++)
		msleep(1);
	KT_EXPECT(!timer_pending(&a.t));
	KT_EXPECT_EQ(a.count, 0);
}

/* ---- workqueues ---- */

struct kt_item {
	struct work_struct w;
	struct delayed_work dw;
	volatile int runs;
	volatile int requeue;		/* times left to queue itself again */
	volatile int requeue_ret;
	volatile unsigned long rearm;	/* delay to re-arm itself with, once */
	volatile int cancel_self;
	volatile int cancel_ret;
	volatile int flush_self;
	volatile int flush_ret;
	struct workqueue_struct *wq;
	struct completion ran;
	struct completion started;
	struct completion *gate;
	char thread[16];
};

static void kt_item_run(struct kt_item *k, struct work_struct *w)
{
	struct lx_task *self = lx_current();

	if (self)
		memcpy(k->thread, self->name, 16);
	complete(&k->started);
	if (k->gate)
		wait_for_completion(k->gate);
	k->runs++;
	if (k->requeue > 0) {
		k->requeue--;
		k->requeue_ret = queue_work(k->wq, w);
	}
	if (k->rearm) {
		k->requeue_ret = queue_delayed_work(k->wq, to_delayed_work(w), k->rearm);
		k->rearm = 0;
	}
	if (k->cancel_self)
		k->cancel_ret = cancel_work_sync(w);
	if (k->flush_self)
		k->flush_ret = flush_work(w);
	complete(&k->ran);
}

static void kt_item_fn(struct work_struct *w)
{
	kt_item_run(container_of(w, struct kt_item, w), w);
}

static void kt_ditem_fn(struct work_struct *w)
{
	kt_item_run(container_of(to_delayed_work(w), struct kt_item, dw), w);
}

static void kt_item_init(struct kt_item *k, struct workqueue_struct *wq)
{
	memset(k, 0, sizeof(*k));
	INIT_WORK(&k->w, kt_item_fn);
	INIT_DELAYED_WORK(&k->dw, kt_ditem_fn);
	init_completion(&k->ran);
	init_completion(&k->started);
	k->wq = wq;
}

static struct workqueue_struct *kt_wq(void)
{
	static struct workqueue_struct *wq;

	if (!wq)
		wq = alloc_workqueue("kt-%s-%d", 0, 0, "queue", 1);
	return wq;
}

/* holds the queue's thread in an item until the gate opens */
static void kt_block_queue(struct workqueue_struct *wq, struct kt_item *b, struct completion *gate)
{
	init_completion(gate);
	kt_item_init(b, wq);
	b->gate = gate;
	queue_work(wq, &b->w);
	KT_EXPECT(wait_for_completion_timeout(&b->started, KT_LONG) > 0);
}

KTEST_FN(work_queue_names_and_globals)
{
	static struct kt_item k;
	struct workqueue_struct *wq;

	KT_EXPECT(system_wq == &lx_system_wq);
	KT_EXPECT(system_percpu_wq == system_wq);
	KT_EXPECT(system_highpri_wq == system_wq && system_long_wq == system_wq);
	KT_EXPECT(system_unbound_wq == system_wq && system_freezable_wq == system_wq);
	KT_EXPECT(system_power_efficient_wq == system_wq);
	KT_EXPECT(system_freezable_power_efficient_wq == system_wq && system_bh_wq == system_wq);
	KT_EXPECT(strcmp(system_wq->name, "events") == 0);

	/* schedule_work goes to the system queue and its thread "events" */
	kt_item_init(&k, NULL);
	KT_EXPECT(schedule_work(&k.w));
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	KT_EXPECT(strcmp(k.thread, "events") == 0);
	KT_EXPECT(system_wq->task && strcmp(system_wq->task->name, "events") == 0);

	/* a formatted name, cut to 23 characters; no thread until first work */
	wq = alloc_workqueue("kt-name-%s-%d", WQ_UNBOUND, 1, "abcdefghijklmnop", 42);
	KT_EXPECT(wq != NULL);
	if (!wq)
		return;
	KT_EXPECT(strcmp(wq->name, "kt-name-abcdefghijklmno") == 0);
	KT_EXPECT(wq->task == NULL);
	kt_item_init(&k, wq);
	KT_EXPECT(queue_work(wq, &k.w));
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	KT_EXPECT(strcmp(k.thread, "kt-name-abcdef") == 0 || strcmp(k.thread, "kt-name-abcdefg") == 0);
	KT_EXPECT(wq->task && strcmp(wq->task->name, "kt-name-abcdefg") == 0);
	destroy_workqueue(wq);
	/* a destroyed queue stays usable */
	kt_item_init(&k, wq);
	KT_EXPECT(queue_work(wq, &k.w));
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	__flush_workqueue(NULL);
}

static int kt_open_fn(void *arg)
{
	/* long enough for the caller to be inside its flush */
	msleep(20);
	complete(arg);
	return 0;
}

/* opens the gate from another thread a little later */
static struct lx_task *kt_open_later(struct completion *gate)
{
	return lx_task_spawn("kt-opener", kt_open_fn, gate);
}

/* queued twice before it runs: true, then false; it runs once */
KTEST_FN(work_pending_bit)
{
	static struct kt_item b, k;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;

	kt_block_queue(wq, &b, &gate);
	kt_item_init(&k, wq);
	KT_EXPECT(!work_pending(&k.w));
	KT_EXPECT_EQ(queue_work_on(0, wq, &k.w), true);
	KT_EXPECT(work_pending(&k.w));
	KT_EXPECT_EQ(queue_work_on(3, wq, &k.w), false);
	complete(&gate);
	flush_workqueue(wq);
	KT_EXPECT_EQ(k.runs, 1);
	KT_EXPECT(!work_pending(&k.w));
	KT_EXPECT_EQ(b.runs, 1);
}

/* an item queueing itself from its own function runs again afterwards */
KTEST_FN(work_self_requeue)
{
	static struct kt_item k;
	struct workqueue_struct *wq = kt_wq();

	kt_item_init(&k, wq);
	k.requeue = 2;
	KT_EXPECT(queue_work(wq, &k.w));
	flush_workqueue(wq);
	KT_EXPECT_EQ(k.runs, 3);
	KT_EXPECT_EQ(k.requeue_ret, true);
	KT_EXPECT(!work_pending(&k.w));
}

struct kt_canceller {
	struct kt_item *k;
	int delayed;
	struct completion calling;
	volatile int runs_at_return;
	volatile int ret;
};

static int kt_canceller_fn(void *arg)
{
	struct kt_canceller *c = arg;

	complete(&c->calling);
	c->ret = c->delayed ? cancel_delayed_work_sync(&c->k->dw) : cancel_work_sync(&c->k->w);
	c->runs_at_return = c->k->runs;
	return 0;
}

/* cancel_work_sync from another thread waits for the running item */
KTEST_FN(work_cancel_sync_waits_for_running)
{
	static struct kt_item k;
	static struct kt_canceller c;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;
	struct lx_task *t;

	init_completion(&gate);
	kt_item_init(&k, wq);
	k.gate = &gate;
	queue_work(wq, &k.w);
	KT_EXPECT(wait_for_completion_timeout(&k.started, KT_LONG) > 0);
	c.k = &k;
	c.ret = -1;
	init_completion(&c.calling);
	t = lx_task_spawn("kt-cancel", kt_canceller_fn, &c);
	KT_EXPECT(t != NULL);
	KT_EXPECT(wait_for_completion_timeout(&c.calling, KT_LONG) > 0);
	/* the canceller sleeps until the item has finished */
	KT_EXPECT(kt_waiting_on(&wq->done));
	KT_EXPECT(!t || !t->exited);
	complete(&gate);
	KT_EXPECT(t && kt_join_within(t, 10000));
	/* it was running, neither queued nor pending */
	KT_EXPECT_EQ(c.ret, false);
	KT_EXPECT_EQ(c.runs_at_return, 1);
}

/* An item that queues itself again (or re-arms its delay) while a
 * cancel_work_sync (or cancel_delayed_work_sync) waits for it: on return it
 * is not pending, its timer is not armed, and it does not run again. An item
 * queued behind it holds the thread, so the re-queued one stays listed. */
KTEST_FN(work_cancel_sync_self_requeue)
{
	static struct kt_item k, b;
	static struct kt_canceller c;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate, hold;
	struct work_struct *w;
	struct lx_task *t;
	int delayed;

	for (delayed = 0; delayed < 2; delayed++) {
		init_completion(&gate);
		init_completion(&hold);
		kt_item_init(&k, wq);
		k.gate = &gate;
		if (delayed) {
			w = &k.dw.work;
			k.rearm = 100000;
			KT_EXPECT(queue_delayed_work(wq, &k.dw, 0));
		} else {
			w = &k.w;
			k.requeue = 1;
			KT_EXPECT(queue_work(wq, w));
		}
		KT_EXPECT(wait_for_completion_timeout(&k.started, KT_LONG) > 0);
		kt_item_init(&b, wq);
		b.gate = &hold;
		queue_work(wq, &b.w);
		c.k = &k;
		c.delayed = delayed;
		c.ret = -1;
		init_completion(&c.calling);
		t = lx_task_spawn("kt-cancel", kt_canceller_fn, &c);
		KT_EXPECT(t != NULL);
		KT_EXPECT(wait_for_completion_timeout(&c.calling, KT_LONG) > 0);
		/* the canceller is past its first look and waits for the item */
		KT_EXPECT(kt_waiting_on(&wq->done));
		complete_all(&gate);
		KT_EXPECT(t && kt_join_within(t, 10000));
		KT_EXPECT_EQ(k.requeue_ret, true);
		KT_EXPECT_EQ(c.runs_at_return, 1);
		KT_EXPECT(!work_pending(w));
		KT_EXPECT(!timer_pending(&k.dw.timer));
		complete(&hold);
		flush_workqueue(wq);
		KT_EXPECT_EQ(b.runs, 1);
		KT_EXPECT_EQ(k.runs, 1);
		/* leaves nothing armed behind, fixed or not */
		cancel_delayed_work_sync(&k.dw);
	}
}

KTEST_FN(work_cancel_cases)
{
	static struct kt_item b, k;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;

	/* from inside the item itself: no wait on itself */
	kt_item_init(&k, wq);
	k.cancel_self = 1;
	k.cancel_ret = -1;
	queue_work(wq, &k.w);
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	KT_EXPECT_EQ(k.cancel_ret, false);

	/* queued behind a blocker: cancelled, it never runs */
	kt_block_queue(wq, &b, &gate);
	kt_item_init(&k, wq);
	queue_work(wq, &k.w);
	KT_EXPECT_EQ(cancel_work(&k.w), true);
	KT_EXPECT(!work_pending(&k.w));
	KT_EXPECT_EQ(cancel_work(&k.w), false);
	queue_work(wq, &k.w);
	KT_EXPECT_EQ(cancel_work_sync(&k.w), true);
	complete(&gate);
	flush_workqueue(wq);
	KT_EXPECT_EQ(k.runs, 0);
	KT_EXPECT_EQ(cancel_work_sync(&k.w), false);

	/* a delayed item whose timer is armed: cancelled, never runs */
	kt_item_init(&k, wq);
	KT_EXPECT(queue_delayed_work(wq, &k.dw, 100000));
	KT_EXPECT(timer_pending(&k.dw.timer));
	KT_EXPECT(k.dw.wq == wq);
	KT_EXPECT_EQ(cancel_delayed_work_sync(&k.dw), true);
	KT_EXPECT(!timer_pending(&k.dw.timer));
	KT_EXPECT(!delayed_work_pending(&k.dw));
	KT_EXPECT_EQ(cancel_delayed_work(&k.dw), false);
	KT_EXPECT(queue_delayed_work(wq, &k.dw, 100000));
	KT_EXPECT_EQ(cancel_delayed_work(&k.dw), true);
	flush_workqueue(wq);
	KT_EXPECT_EQ(k.runs, 0);
}

KTEST_FN(work_delayed)
{
	static struct kt_item k, b;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;
	struct lx_task *t;
	unsigned long t0;

	/* delay 0 queues at once; a short delay runs through the timer */
	kt_item_init(&k, wq);
	KT_EXPECT(queue_delayed_work(wq, &k.dw, 0));
	KT_EXPECT(!timer_pending(&k.dw.timer));
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	lx_jiffies_update();
	t0 = jiffies;
	KT_EXPECT(queue_delayed_work(wq, &k.dw, 5));
	KT_EXPECT(!queue_delayed_work(wq, &k.dw, 5));
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	KT_EXPECT((long)(jiffies - (t0 + 5)) >= 0);
	KT_EXPECT_EQ(k.runs, 2);

	/* flush_delayed_work queues an armed item at once and waits for it;
	 * the queue is held so that the flush finds it still pending */
	KT_EXPECT(queue_delayed_work(wq, &k.dw, 100000));
	kt_block_queue(wq, &b, &gate);
	t = kt_open_later(&gate);
	KT_EXPECT_EQ(flush_delayed_work(&k.dw), true);
	KT_EXPECT_EQ(k.runs, 3);
	KT_EXPECT(t && kt_join_within(t, 10000));
	KT_EXPECT(!timer_pending(&k.dw.timer));
	KT_EXPECT(!delayed_work_pending(&k.dw));

	/* mod_delayed_work: idle -> false and submitted; armed -> true and
	 * re-armed with the new delay */
	lx_jiffies_update();
	KT_EXPECT_EQ(mod_delayed_work(wq, &k.dw, 100000), false);
	KT_EXPECT(timer_pending(&k.dw.timer));
	KT_EXPECT((long)(k.dw.timer.expires - jiffies) > 50000);
	KT_EXPECT_EQ(mod_delayed_work(wq, &k.dw, 200000), true);
	KT_EXPECT((long)(k.dw.timer.expires - jiffies) > 150000);
	KT_EXPECT_EQ(mod_delayed_work(wq, &k.dw, 0), true);
	KT_EXPECT(!timer_pending(&k.dw.timer));
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	flush_workqueue(wq);
	KT_EXPECT_EQ(k.runs, 4);

	/* on the system queue when none is given */
	kt_item_init(&k, NULL);
	KT_EXPECT(schedule_delayed_work(&k.dw, 1));
	KT_EXPECT(k.dw.wq == system_wq);
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	KT_EXPECT(strcmp(k.thread, "events") == 0);
}

/* A delayed item whose timer has just fired, its callback still on the way
 * to queueing it, is caught by cancel_delayed_work (it never runs) and by
 * mod_delayed_work (reported pending, re-armed, not run meanwhile). The
 * callback is held at a gate that another thread opens a little later; the
 * queue is held too, so the item cannot start before the call returns. */
static struct completion kt_dfire_started, kt_dfire_gate;

static void kt_dfire_slow(struct timer_list *t)
{
	complete(&kt_dfire_started);
	wait_for_completion(&kt_dfire_gate);
	delayed_work_timer_fn(t);
}

KTEST_FN(work_delayed_caught_in_flight)
{
	static struct kt_item k, b;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;
	struct lx_task *t;
	int c;

	for (c = 0; c < 2; c++) {
		kt_block_queue(wq, &b, &gate);
		kt_item_init(&k, wq);
		k.dw.timer.function = kt_dfire_slow;
		init_completion(&kt_dfire_started);
		init_completion(&kt_dfire_gate);
		KT_EXPECT(queue_delayed_work(wq, &k.dw, 1));
		KT_EXPECT(wait_for_completion_timeout(&kt_dfire_started, KT_LONG) > 0);
		KT_EXPECT(!timer_pending(&k.dw.timer));
		t = kt_open_later(&kt_dfire_gate);
		if (c == 0) {
			KT_EXPECT_EQ(cancel_delayed_work(&k.dw), true);
		} else {
			KT_EXPECT_EQ(mod_delayed_work(wq, &k.dw, 100000), true);
			KT_EXPECT(timer_pending(&k.dw.timer));
		}
		KT_EXPECT(t && kt_join_within(t, 10000));
		/* waits out the held callback; only the re-armed timer is armed */
		KT_EXPECT_EQ(timer_delete_sync(&k.dw.timer), c);
		complete(&gate);
		flush_workqueue(wq);
		KT_EXPECT_EQ(b.runs, 1);
		KT_EXPECT_EQ(k.runs, 0);
		cancel_delayed_work_sync(&k.dw);
		KT_EXPECT(!delayed_work_pending(&k.dw));
	}
}

struct kt_flusher {
	struct kt_item *k;
	volatile int ret;
	volatile int runs_at_return;
};

static int kt_flusher_fn(void *arg)
{
	struct kt_flusher *f = arg;

	f->ret = flush_work(&f->k->w);
	f->runs_at_return = f->k->runs;
	return 0;
}

KTEST_FN(work_flush)
{
	static struct kt_item k, b;
	static struct kt_flusher f;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;
	struct lx_task *t;

	kt_item_init(&k, wq);
	KT_EXPECT_EQ(flush_work(&k.w), false);
	/* a running item: flush from another thread returns after it did */
	init_completion(&gate);
	k.gate = &gate;
	queue_work(wq, &k.w);
	KT_EXPECT(wait_for_completion_timeout(&k.started, KT_LONG) > 0);
	f.k = &k;
	f.ret = -1;
	t = lx_task_spawn("kt-flush", kt_flusher_fn, &f);
	KT_EXPECT(t != NULL);
	KT_EXPECT(kt_waiting_on(&wq->done));
	complete(&gate);
	KT_EXPECT(t && kt_join_within(t, 10000));
	KT_EXPECT_EQ(f.ret, true);
	KT_EXPECT_EQ(f.runs_at_return, 1);
	KT_EXPECT_EQ(flush_work(&k.w), false);

	/* a queued item: flush waits through pending and running */
	kt_block_queue(wq, &b, &gate);
	kt_item_init(&k, wq);
	queue_work(wq, &k.w);
	t = kt_open_later(&gate);
	KT_EXPECT_EQ(flush_work(&k.w), true);
	KT_EXPECT_EQ(k.runs, 1);
	KT_EXPECT(t && kt_join_within(t, 10000));

	/* an item flushing itself gives up after the iteration bound */
	kt_item_init(&k, wq);
	k.flush_self = 1;
	k.flush_ret = -1;
	queue_work(wq, &k.w);
	KT_EXPECT(wait_for_completion_timeout(&k.ran, KT_LONG) > 0);
	KT_EXPECT_EQ(k.flush_ret, true);
}

static void kt_slow_fn(struct work_struct *w)
{
	struct kt_item *k = container_of(w, struct kt_item, w);

	msleep(2);
	k->runs++;
}

/* destroy_workqueue returns only after every queued item ran */
KTEST_FN(work_destroy_drains)
{
	static struct kt_item items[6];
	static struct kt_item b;
	struct completion gate;
	struct workqueue_struct *wq = alloc_workqueue("kt-drain", 0, 0);
	int i;

	KT_EXPECT(wq != NULL);
	if (!wq)
		return;
	kt_block_queue(wq, &b, &gate);
	for (i = 0; i < ARRAY_SIZE(items); i++) {
		kt_item_init(&items[i], wq);
		INIT_WORK(&items[i].w, kt_slow_fn);
		queue_work(wq, &items[i].w);
	}
	complete(&gate);
	destroy_workqueue(wq);
	for (i = 0; i < ARRAY_SIZE(items); i++)
		KT_EXPECT_EQ(items[i].runs, 1);
	KT_EXPECT(list_empty(&wq->list));
	KT_EXPECT(wq->running == NULL);
}

/* items of one queue run one at a time in queueing order */
static int kt_fifo_log[16];
static int kt_fifo_n;

static void kt_fifo_fn(struct work_struct *w)
{
	struct kt_item *k = container_of(w, struct kt_item, w);

	kt_fifo_log[kt_fifo_n++] = k->requeue_ret;
}

KTEST_FN(work_fifo_order)
{
	static struct kt_item items[8], b;
	struct workqueue_struct *wq = kt_wq();
	struct completion gate;
	int i;

	kt_block_queue(wq, &b, &gate);
	kt_fifo_n = 0;
	for (i = 0; i < ARRAY_SIZE(items); i++) {
		kt_item_init(&items[i], wq);
		items[i].requeue_ret = i;
		INIT_WORK(&items[i].w, kt_fifo_fn);
		queue_work(wq, &items[i].w);
	}
	complete(&gate);
	flush_workqueue(wq);
	KT_EXPECT_EQ(kt_fifo_n, ARRAY_SIZE(items));
	for (i = 0; i < ARRAY_SIZE(items); i++)
		KT_EXPECT_EQ(kt_fifo_log[i], i);
}

/* With no timer armed the timer thread sleeps: a plain host sleep leaves
 * jiffies where it was. A timer armed 20 ms ahead wakes it at its expiry,
 * and its callback sees jiffies at or past that. */
KTEST_FN(work_timer_thread_sleeps_to_expiry)
{
	static struct kt_tmr a, b;
	unsigned long j0, due;
	u64 t0;

	/* make sure the timer thread exists, then leave nothing armed */
	kt_tmr_init(&a);
	mod_timer(&a.t, jiffies);
	KT_EXPECT(wait_for_completion_timeout(&a.fired, KT_LONG) > 0);
	lx_os_sleep_ns(5000000);
	j0 = READ_ONCE(jiffies);
	lx_os_sleep_ns(30000000);
	KT_EXPECT_EQ(READ_ONCE(jiffies), j0);

	kt_tmr_init(&b);
	lx_jiffies_update();
	due = READ_ONCE(jiffies) + 20;
	t0 = lx_uptime_ns();
	mod_timer(&b.t, due);
	KT_EXPECT(wait_for_completion_timeout(&b.fired, KT_LONG) > 0);
	KT_EXPECT(lx_uptime_ns() - t0 >= 19000000ULL);
	KT_EXPECT((long)(b.at - due) >= 0);
}
