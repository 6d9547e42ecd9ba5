// SPDX-License-Identifier: GPL-2.0
/* Lock words, spin locks, mutexes, RTNL, completions and wait queues. */
#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/minmax.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include "ktest.h"

int kt_join_within(struct lx_task *t, unsigned int ms);

/* waits up to ms for *w to leave the value v; looks again every
 * millisecond, since a lock word going 1 -> 2 wakes nobody */
static int kt_word_leaves(volatile unsigned int *w, unsigned int v, unsigned int ms)
{
	unsigned long long deadline = lx_os_now_ns() + ms * 1000000ULL, now;

	while (READ_ONCE(*w) == v) {
		now = lx_os_now_ns();
		if (now >= deadline)
			return 0;
		lx_os_futex_wait(w, v, min(deadline - now, 1000000ULL));
	}
	return 1;
}

/* ---- the lock word ---- */

struct kt_handoff {
	volatile unsigned int word;
	volatile unsigned int seen_while_held;
	volatile unsigned int acquired;
};

static int kt_handoff_contender(void *arg)
{
	struct kt_handoff *h = arg;

	lx_flock(&h->word);
	h->seen_while_held = READ_ONCE(h->word);
	smp_store_mb(h->acquired, 1);
	lx_os_futex_wake(&h->acquired, 1);
	lx_funlock(&h->word);
	return 0;
}

/* The contender spins, then sleeps with the word at 2; the holder's unlock
 * stores 0 and wakes it; it holds the lock in state 2 and its own unlock
 * takes the waking path, leaving 0. */
KTEST_FN(sync_flock_handoff)
{
	struct kt_handoff h = { 0 };
	struct lx_task *t;

	lx_flock(&h.word);
	KT_EXPECT_EQ(h.word, 1);
	KT_EXPECT_EQ(lx_ftrylock(&h.word), 0);
	KT_EXPECT_EQ(h.word, 1);
	t = lx_task_spawn("kt-contend", kt_handoff_contender, &h);
	KT_EXPECT(t != NULL);
	if (!t) {
		lx_funlock(&h.word);
		return;
	}
	/* the contender marks the word 2 once it gives up spinning */
	KT_EXPECT(kt_word_leaves(&h.word, 1, 10000));
	KT_EXPECT_EQ(h.word, 2);
	KT_EXPECT_EQ(h.acquired, 0);
	lx_funlock(&h.word);
	KT_EXPECT(kt_word_leaves(&h.acquired, 0, 10000));
	KT_EXPECT(kt_join_within(t, 10000));
	KT_EXPECT_EQ(h.seen_while_held, 2);
	KT_EXPECT_EQ(h.word, 0);
	/* uncontended: 0 -> 1 -> 0 */
	KT_EXPECT_EQ(lx_ftrylock(&h.word), 1);
	KT_EXPECT_EQ(h.word, 1);
	lx_funlock(&h.word);
	KT_EXPECT_EQ(h.word, 0);
	/* unlocking a free word leaves it free */
	lx_funlock(&h.word);
	KT_EXPECT_EQ(h.word, 0);
}

/* Several threads increment a plain counter under each kind of lock. */
#define KT_EXCL_THREADS 4
#define KT_EXCL_ROUNDS 50000

struct kt_excl {
	int kind;
	spinlock_t spin;
	struct mutex mtx;
	volatile unsigned int word;
	unsigned long counter;
};

static int kt_excl_worker(void *arg)
{
	struct kt_excl *e = arg;
	unsigned long flags;
	int i;

	for (i = 0; i < KT_EXCL_ROUNDS; i++) {
		switch (e->kind) {
		case 0:
			spin_lock(&e->spin);
			e->counter++;
			spin_unlock(&e->spin);
			break;
		case 1:
			spin_lock_irqsave(&e->spin, flags);
			e->counter++;
			spin_unlock_irqrestore(&e->spin, flags);
			break;
		case 2:
			mutex_lock(&e->mtx);
			e->counter++;
			mutex_unlock(&e->mtx);
			break;
		case 3:
			lx_flock(&e->word);
			e->counter++;
			lx_funlock(&e->word);
			break;
		case 4:
			spin_lock_bh(&e->spin);
			e->counter++;
			spin_unlock_bh(&e->spin);
			break;
		}
	}
	return 0;
}

KTEST_FN(sync_mutual_exclusion)
{
	int kind, i;

	for (kind = 0; kind < 5; kind++) {
		static struct kt_excl e;
		struct lx_task *t[KT_EXCL_THREADS];

		memset(&e, 0, sizeof(e));
		e.kind = kind;
		spin_lock_init(&e.spin);
		mutex_init(&e.mtx);
		for (i = 0; i < KT_EXCL_THREADS; i++)
			t[i] = lx_task_spawn("kt-excl", kt_excl_worker, &e);
		for (i = 0; i < KT_EXCL_THREADS; i++)
			KT_EXPECT(t[i] && kt_join_within(t[i], 60000));
		KT_EXPECT_EQ(e.counter, KT_EXCL_THREADS * KT_EXCL_ROUNDS);
		KT_EXPECT_EQ(e.spin.rlock.raw_lock.val.counter, 0);
		KT_EXPECT_EQ(atomic_long_read(&e.mtx.owner), 0);
		KT_EXPECT_EQ(e.word, 0);
	}
}

KTEST_FN(sync_spin_and_mutex_words)
{
	static DEFINE_SPINLOCK(s);
	static DEFINE_MUTEX(m);
	struct mutex dyn;
	unsigned long flags;

	flags = _raw_spin_lock_irqsave(&s.rlock);
	KT_EXPECT_EQ(flags, 0x200);
	KT_EXPECT_EQ(s.rlock.raw_lock.val.counter, 1);
	KT_EXPECT_EQ(spin_trylock(&s), 0);
	KT_EXPECT_EQ(s.rlock.raw_lock.val.counter, 1);
	spin_unlock_irqrestore(&s, flags);
	KT_EXPECT_EQ(s.rlock.raw_lock.val.counter, 0);
	KT_EXPECT_EQ(spin_trylock(&s), 1);
	spin_unlock(&s);
	spin_lock_irq(&s);
	spin_unlock_irq(&s);
	KT_EXPECT_EQ(s.rlock.raw_lock.val.counter, 0);

	memset(&dyn, 0x5a, sizeof(dyn));
	mutex_init(&dyn);
	KT_EXPECT_EQ(atomic_long_read(&dyn.owner), 0);
	KT_EXPECT(list_empty(&dyn.wait_list));
	KT_EXPECT_EQ(mutex_trylock(&dyn), 1);
	KT_EXPECT_EQ(atomic_long_read(&dyn.owner), 1);
	KT_EXPECT_EQ(mutex_trylock(&dyn), 0);
	KT_EXPECT_EQ(atomic_long_read(&dyn.owner), 1);
	mutex_unlock(&dyn);
	KT_EXPECT_EQ(mutex_lock_interruptible(&m), 0);
	KT_EXPECT_EQ(atomic_long_read(&m.owner), 1);
	mutex_unlock(&m);
	KT_EXPECT_EQ(mutex_lock_killable(&m), 0);
	mutex_unlock(&m);
	KT_EXPECT_EQ(atomic_long_read(&m.owner), 0);
}

static int kt_rtnl_probe(void *arg)
{
	return rtnl_is_locked() * 10 + rtnl_trylock();
}

KTEST_FN(sync_rtnl)
{
	struct lx_task *t;

	KT_EXPECT_EQ(rtnl_is_locked(), 0);
	rtnl_lock();
	KT_EXPECT_EQ(rtnl_is_locked(), 1);
	/* another thread sees it held and cannot take it */
	t = lx_task_spawn("kt-rtnl", kt_rtnl_probe, NULL);
	KT_EXPECT(t && kt_join_within(t, 10000));
	KT_EXPECT(t && t->exit_code == 10);
	rtnl_unlock();
	KT_EXPECT_EQ(rtnl_is_locked(), 0);
	KT_EXPECT_EQ(rtnl_trylock(), 1);
	KT_EXPECT_EQ(rtnl_trylock(), 0);
	rtnl_unlock();
	KT_EXPECT_EQ(rtnl_is_locked(), 0);
}

/* ---- completions ---- */

KTEST_FN(sync_completion_counting)
{
	struct completion c;

	init_completion(&c);
	KT_EXPECT(!completion_done(&c));
	KT_EXPECT(!try_wait_for_completion(&c));
	complete(&c);
	complete(&c);
	KT_EXPECT(completion_done(&c));
	KT_EXPECT(try_wait_for_completion(&c));
	KT_EXPECT(try_wait_for_completion(&c));
	KT_EXPECT(!try_wait_for_completion(&c));
	KT_EXPECT_EQ(c.done, 0);

	/* timeouts: 0 never blocks; a done completion gives at least 1 */
	KT_EXPECT_EQ(wait_for_completion_timeout(&c, 0), 0);
	complete(&c);
	KT_EXPECT_EQ(wait_for_completion_timeout(&c, 0), 1);
	complete(&c);
	KT_EXPECT(wait_for_completion_timeout(&c, 10000) > 0);
	KT_EXPECT_EQ(wait_for_completion_timeout(&c, 3), 0);
	KT_EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 2), 0);

	complete_all(&c);
	KT_EXPECT_EQ(c.done, 0xFFFFFFFFu);
	wait_for_completion(&c);
	KT_EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
	KT_EXPECT(try_wait_for_completion(&c));
	KT_EXPECT(wait_for_completion_timeout(&c, 100) > 0);
	complete(&c);
	KT_EXPECT_EQ(c.done, 0xFFFFFFFFu);
	reinit_completion(&c);
	KT_EXPECT(!completion_done(&c));
}

#define KT_COMP_ROUNDS 20000

struct kt_comp {
	struct completion req, ack;
	volatile unsigned long got;
};

static int kt_comp_consumer(void *arg)
{
	struct kt_comp *k = arg;
	int i;

	for (i = 0; i < KT_COMP_ROUNDS; i++) {
		if (!wait_for_completion_timeout(&k->req, 10000))
			return -1;
		k->got++;
		complete(&k->ack);
	}
	return 0;
}

/* every complete is matched by exactly one wait across threads, and a
 * waiter blocked before the complete is woken */
KTEST_FN(sync_completion_across_threads)
{
	static struct kt_comp k;
	struct lx_task *t;
	int i, burst;

	init_completion(&k.req);
	init_completion(&k.ack);
	k.got = 0;
	t = lx_task_spawn("kt-consume", kt_comp_consumer, &k);
	KT_EXPECT(t != NULL);
	if (!t)
		return;
	for (i = 0; i < KT_COMP_ROUNDS; i += burst) {
		int j;

		/* bursts of up to three completes before the acks */
		burst = 1 + i % 3;
		if (i + burst > KT_COMP_ROUNDS)
			burst = KT_COMP_ROUNDS - i;
		for (j = 0; j < burst; j++)
			complete(&k.req);
		for (j = 0; j < burst; j++)
			KT_EXPECT(wait_for_completion_timeout(&k.ack, 10000) > 0);
	}
	KT_EXPECT(kt_join_within(t, 20000));
	KT_EXPECT_EQ(t->exit_code, 0);
	KT_EXPECT_EQ(k.got, KT_COMP_ROUNDS);
	KT_EXPECT_EQ(k.req.done, 0);
	KT_EXPECT_EQ(k.ack.done, 0);
}

struct kt_all {
	struct completion gate, arrived;
};

static int kt_all_waiter(void *arg)
{
	struct kt_all *a = arg;

	complete(&a->arrived);
	wait_for_completion(&a->gate);
	return 1;
}

KTEST_FN(sync_complete_all_releases_everyone)
{
	static struct kt_all a;
	struct lx_task *t[3];
	int i;

	init_completion(&a.gate);
	init_completion(&a.arrived);
	for (i = 0; i < 3; i++)
		t[i] = lx_task_spawn("kt-all", kt_all_waiter, &a);
	for (i = 0; i < 3; i++)
		KT_EXPECT(wait_for_completion_timeout(&a.arrived, 10000) > 0);
	complete_all(&a.gate);
	for (i = 0; i < 3; i++)
		KT_EXPECT(t[i] && kt_join_within(t[i], 10000));
	KT_EXPECT_EQ(a.gate.done, 0xFFFFFFFFu);
}

/* ---- wait queues ---- */

struct kt_rec_entry {
	struct wait_queue_entry wq;
	int ret;
	int calls;
	int order;
};

static int kt_rec_order;

static int kt_rec_wake(struct wait_queue_entry *e, unsigned int mode, int flags, void *key)
{
	struct kt_rec_entry *r = container_of(e, struct kt_rec_entry, wq);

	r->calls++;
	r->order = ++kt_rec_order;
	return r->ret;
}

static void kt_rec_init(struct kt_rec_entry *r, int exclusive, int ret)
{
	memset(r, 0, sizeof(*r));
	r->wq.flags = exclusive ? WQ_FLAG_EXCLUSIVE : 0;
	r->wq.func = kt_rec_wake;
	r->ret = ret;
	INIT_LIST_HEAD(&r->wq.entry);
}

/* entries: non-exclusive, non-exclusive, exclusive, exclusive */
KTEST_FN(sync_wake_up_exclusive_rule)
{
	static const struct {
		int nr;
		int rets[4];
		int woken;
		int calls[4];
	} cases[] = {
		{ 1, { 1, 1, 1, 1 }, 3, { 1, 1, 1, 0 } },
		{ 2, { 1, 1, 1, 1 }, 4, { 1, 1, 1, 1 } },
		{ 0, { 1, 1, 1, 1 }, 4, { 1, 1, 1, 1 } },
		/* an exclusive entry that wakes nobody does not count */
		{ 1, { 1, 1, 0, 1 }, 3, { 1, 1, 1, 1 } },
		/* a negative result ends the walk */
		{ 1, { 1, -1, 1, 1 }, 1, { 1, 1, 0, 0 } },
	};
	struct wait_queue_head head;
	struct kt_rec_entry e[4];
	int c, i;

	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		init_waitqueue_head(&head);
		for (i = 0; i < 4; i++) {
			kt_rec_init(&e[i], i >= 2, cases[c].rets[i]);
			/* the exclusive ones go to the tail, the others to the
			 * front: add non-exclusive in reverse to keep 0,1,2,3 */
		}
		prepare_to_wait_exclusive(&head, &e[2].wq, TASK_UNINTERRUPTIBLE);
		prepare_to_wait_exclusive(&head, &e[3].wq, TASK_UNINTERRUPTIBLE);
		prepare_to_wait(&head, &e[1].wq, TASK_UNINTERRUPTIBLE);
		prepare_to_wait(&head, &e[0].wq, TASK_UNINTERRUPTIBLE);
		/* prepare_to_wait overwrote private; restore our wake function */
		kt_rec_order = 0;
		KT_EXPECT_EQ(__wake_up(&head, TASK_NORMAL, cases[c].nr, NULL), cases[c].woken);
		for (i = 0; i < 4; i++) {
			KT_EXPECT_EQ(e[i].calls, cases[c].calls[i]);
			if (e[i].calls)
				KT_EXPECT_EQ(e[i].order, i + 1);
			finish_wait(&head, &e[i].wq);
		}
		KT_EXPECT(list_empty(&head.head));
	}

	/* __wake_up_locked: negative results count as wakes; nr 0 is all */
	init_waitqueue_head(&head);
	kt_rec_init(&e[0], 0, -1);
	kt_rec_init(&e[1], 1, -1);
	kt_rec_init(&e[2], 1, 1);
	add_wait_queue(&head, &e[0].wq);
	e[1].wq.flags = WQ_FLAG_EXCLUSIVE;
	list_add_tail(&e[1].wq.entry, &head.head);
	list_add_tail(&e[2].wq.entry, &head.head);
	spin_lock(&head.lock);
	__wake_up_locked(&head, TASK_NORMAL, 1);
	spin_unlock(&head.lock);
	KT_EXPECT_EQ(e[0].calls, 1);
	KT_EXPECT_EQ(e[1].calls, 1);
	KT_EXPECT_EQ(e[2].calls, 0);
	spin_lock(&head.lock);
	__wake_up_locked(&head, TASK_NORMAL, 0);
	spin_unlock(&head.lock);
	KT_EXPECT_EQ(e[2].calls, 1);
	remove_wait_queue(&head, &e[0].wq);
	remove_wait_queue(&head, &e[1].wq);
	remove_wait_queue(&head, &e[2].wq);
	KT_EXPECT(list_empty(&head.head));
}

KTEST_FN(sync_wait_entry_linking)
{
	struct wait_queue_head head;
	struct wait_queue_entry w, x;
	struct lx_task *self = lx_current();

	init_waitqueue_head(&head);
	init_wait_entry(&w, 0);
	KT_EXPECT(w.private == lx_task_ts(self));
	KT_EXPECT(w.func == autoremove_wake_function);
	KT_EXPECT(list_empty(&w.entry));
	/* a header-built entry holds the shared current: overwritten */
	w.private = current;
	prepare_to_wait_event(&head, &w, TASK_UNINTERRUPTIBLE);
	prepare_to_wait_event(&head, &w, TASK_UNINTERRUPTIBLE);
	KT_EXPECT(w.private == lx_task_ts(self));
	KT_EXPECT(head.head.next == &w.entry && head.head.prev == &w.entry);
	/* an exclusive entry goes behind it */
	init_wait_entry(&x, WQ_FLAG_EXCLUSIVE);
	prepare_to_wait_event(&head, &x, TASK_UNINTERRUPTIBLE);
	KT_EXPECT(head.head.prev == &x.entry);
	/* autoremove unlinks the entry whose task it newly woke, and leaves
	 * one whose token was already pending */
	lx_task_park(0);
	KT_EXPECT_EQ(__wake_up(&head, TASK_NORMAL, 1, NULL), 1);
	KT_EXPECT(list_empty(&w.entry));
	KT_EXPECT(!list_empty(&x.entry));
	KT_EXPECT_EQ(self->woken, 1);
	KT_EXPECT_EQ(__wake_up(&head, TASK_NORMAL, 1, NULL), 0);
	KT_EXPECT(!list_empty(&x.entry));
	finish_wait(&head, &x);
	finish_wait(&head, &w);
	KT_EXPECT(list_empty(&head.head));
	KT_EXPECT_EQ(lx_task_park(0), 0);
	/* default_wake_function on a non-task */
	x.private = current;
	KT_EXPECT_EQ(default_wake_function(&x, TASK_NORMAL, 0, NULL), 0);
	x.private = NULL;
	KT_EXPECT_EQ(default_wake_function(&x, TASK_NORMAL, 0, NULL), 0);
}

/* wait_event/wake_up ping-pong between two threads: the header macros'
 * check-then-sleep must never miss a wake */
#define KT_WQ_ROUNDS 20000

struct kt_wq_pp {
	struct wait_queue_head wq;
	volatile int turn;
	volatile int timeouts;
};

static int kt_wq_side(struct kt_wq_pp *p, int me)
{
	int i;

	for (i = 0; i < KT_WQ_ROUNDS; i++) {
		if (!wait_event_timeout(p->wq, READ_ONCE(p->turn) == me || p->timeouts, 10 * HZ)) {
			p->timeouts++;
			wake_up_all(&p->wq);
			return -1;
		}
		if (p->timeouts)
			return -1;
		smp_store_mb(p->turn, !me);
		wake_up(&p->wq);
	}
	return 0;
}

static int kt_wq_b(void *arg)
{
	return kt_wq_side(arg, 1);
}

KTEST_FN(sync_wait_event_no_lost_wake)
{
	static struct kt_wq_pp p;
	struct lx_task *t;

	init_waitqueue_head(&p.wq);
	p.turn = 0;
	p.timeouts = 0;
	t = lx_task_spawn("kt-wq-pong", kt_wq_b, &p);
	KT_EXPECT(t != NULL);
	if (!t)
		return;
	KT_EXPECT_EQ(kt_wq_side(&p, 0), 0);
	KT_EXPECT(kt_join_within(t, 20000));
	KT_EXPECT_EQ(t->exit_code, 0);
	KT_EXPECT_EQ(p.timeouts, 0);
	KT_EXPECT(list_empty(&p.wq.head));
}

/* ---- RCU grace periods ---- */

struct kt_rcu {
	struct completion inside, leave, synced;
};

static int kt_rcu_reader(void *arg)
{
	struct kt_rcu *r = arg;

	rcu_read_lock();
	rcu_read_lock();
	complete(&r->inside);
	wait_for_completion(&r->leave);
	rcu_read_unlock();
	/* still inside the outer section */
	wait_for_completion(&r->leave);
	rcu_read_unlock();
	return 0;
}

static int kt_rcu_syncer(void *arg)
{
	struct kt_rcu *r = arg;

	synchronize_net();
	complete(&r->synced);
	return 0;
}

/* A grace period waits for the reader that was inside when it began, to
 * the end of its outermost section; without readers it ends at once. */
KTEST_FN(sync_rcu_grace_period)
{
	static struct kt_rcu r;
	struct lx_task *reader, *syncer;

	synchronize_rcu();
	init_completion(&r.inside);
	init_completion(&r.leave);
	init_completion(&r.synced);
	reader = lx_task_spawn("kt-rcu-reader", kt_rcu_reader, &r);
	KT_EXPECT(reader != NULL);
	if (!reader)
		return;
	wait_for_completion(&r.inside);
	syncer = lx_task_spawn("kt-rcu-sync", kt_rcu_syncer, &r);
	KT_EXPECT(syncer != NULL);
	if (!syncer)
		return;
	KT_EXPECT_EQ(wait_for_completion_timeout(&r.synced, msecs_to_jiffies(50)), 0);
	complete(&r.leave);
	KT_EXPECT_EQ(wait_for_completion_timeout(&r.synced, msecs_to_jiffies(50)), 0);
	complete(&r.leave);
	KT_EXPECT(wait_for_completion_timeout(&r.synced, 10000) > 0);
	KT_EXPECT(kt_join_within(reader, 10000) && kt_join_within(syncer, 10000));
	/* this thread's own sections do not count once left */
	rcu_read_lock();
	rcu_read_unlock();
	synchronize_rcu();
}
