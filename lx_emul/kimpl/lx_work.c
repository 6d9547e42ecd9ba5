// SPDX-License-Identifier: GPL-2.0
/* Timers and workqueues. All timers sit on one list served by the
 * "qor-timer" thread, which runs due callbacks one at a time. Each workqueue
 * has one thread, started with its first item, that runs the items in order.
 * Delayed work is a timer whose callback queues the item. Cancel and flush
 * wait on counters the two kinds of thread bump after every callback. */
#include <linux/atomic.h>
#include <linux/bitops.h>
#include <linux/compiler.h>
#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/minmax.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include <lx_kshim.h>

#define LX_NS_PER_MS 1000000LL

/* ---- timers ---- */

static volatile unsigned int lx_tmr_lock;	/* list, expiries, thread start */
static HLIST_HEAD(lx_tmr_list);			/* newest armed first */
static struct timer_list *volatile lx_tmr_running;
static volatile unsigned int lx_tmr_kick;	/* +1 per arm */
static volatile unsigned int lx_tmr_done;	/* +1 per callback */
struct lx_task *lx_tmr_task;

/* with lx_tmr_lock held; 1 when the timer was armed */
static int lx_timer_detach(struct timer_list *timer)
{
	if (!timer->entry.pprev)
		return 0;
	__hlist_del(&timer->entry);
	timer->entry.next = NULL;
	timer->entry.pprev = NULL;
	return 1;
}

static int lx_timer_thread(void *arg)
{
	lx_log("[lx_work] timer thread online\n");
	for (;;) {
		unsigned int k = READ_ONCE(lx_tmr_kick);
		struct timer_list *t, *due = NULL;
		void (*fn)(struct timer_list *);
		unsigned long now;
		long next = LONG_MAX;

		lx_jiffies_update();
		now = READ_ONCE(jiffies);
		lx_flock(&lx_tmr_lock);
		hlist_for_each_entry(t, &lx_tmr_list, entry) {
			if ((long)(now - t->expires) >= 0) {
				due = t;
				break;
			}
			next = min(next, (long)(t->expires - now));
		}
		if (!due) {
			lx_funlock(&lx_tmr_lock);
			/* Sleeps to the next expiry, or until a timer is armed (an
			 * arm since k was read returns at once). Every entry into
			 * driver code brings jiffies up to date itself, so no pass
			 * is needed in between. */
			lx_os_futex_wait(&lx_tmr_kick, k,
					 next == LONG_MAX ? -1 : max(next, 1L) * LX_NS_PER_MS);
			continue;
		}
		lx_timer_detach(due);
		lx_tmr_running = due;
		lx_funlock(&lx_tmr_lock);
		fn = READ_ONCE(due->function);
		if (fn)
			fn(due);
		lx_tmr_running = NULL;
		lx_counter_wake(&lx_tmr_done, LX_WAKE_ALL);
	}
	return 0;
}

static void lx_timer_start_once(void)
{
	if (READ_ONCE(lx_tmr_task))
		return;
	lx_flock(&lx_tmr_lock);
	if (!lx_tmr_task)
		WRITE_ONCE(lx_tmr_task, lx_task_spawn("qor-timer", lx_timer_thread, NULL));
	lx_funlock(&lx_tmr_lock);
}

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *),
		    unsigned int flags, const char *name, struct lock_class_key *key)
{
	timer->entry.next = NULL;
	timer->entry.pprev = NULL;
	timer->function = func;
	timer->flags = flags;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	int was;

	lx_timer_start_once();
	lx_flock(&lx_tmr_lock);
	was = lx_timer_detach(timer);
	timer->expires = expires;
	hlist_add_head(&timer->entry, &lx_tmr_list);
	lx_funlock(&lx_tmr_lock);
	lx_counter_wake(&lx_tmr_kick, 1);
	return was;
}

void add_timer(struct timer_list *timer)
{
	mod_timer(timer, timer->expires);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	int keep;

	lx_flock(&lx_tmr_lock);
	keep = timer->entry.pprev && (long)(expires - timer->expires) >= 0;
	lx_funlock(&lx_tmr_lock);
	return keep ? 1 : mod_timer(timer, expires);
}

int timer_delete(struct timer_list *timer)
{
	int was;

	lx_flock(&lx_tmr_lock);
	was = lx_timer_detach(timer);
	lx_funlock(&lx_tmr_lock);
	return was;
}

int timer_delete_sync(struct timer_list *timer)
{
	int was = timer_delete(timer);

	for (;;) {
		unsigned int d = READ_ONCE(lx_tmr_done);

		if (READ_ONCE(lx_tmr_running) != timer)
			break;
		/* a callback deleting its own timer must not wait for itself */
		if (lx_current() == READ_ONCE(lx_tmr_task))
			break;
		/* the timer thread clears running, then adds to done */
		lx_os_futex_wait(&lx_tmr_done, d, -1);
	}
	return was;
}

int timer_shutdown_sync(struct timer_list *timer)
{
	int was = timer_delete_sync(timer);

	WRITE_ONCE(timer->function, NULL);
	return was;
}

/* ---- workqueues ---- */

struct workqueue_struct lx_system_wq = {
	.list = LIST_HEAD_INIT(lx_system_wq.list),
	.name = "events",
};

struct workqueue_struct *system_wq = &lx_system_wq;
struct workqueue_struct *system_percpu_wq = &lx_system_wq;
struct workqueue_struct *system_highpri_wq = &lx_system_wq;
struct workqueue_struct *system_long_wq = &lx_system_wq;
struct workqueue_struct *system_unbound_wq = &lx_system_wq;
struct workqueue_struct *system_dfl_wq = &lx_system_wq;
struct workqueue_struct *system_freezable_wq = &lx_system_wq;
struct workqueue_struct *system_power_efficient_wq = &lx_system_wq;
struct workqueue_struct *system_freezable_power_efficient_wq = &lx_system_wq;
struct workqueue_struct *system_bh_wq = &lx_system_wq;
struct workqueue_struct *system_bh_highpri_wq = &lx_system_wq;

/* every queue, newest first; only ever grows at the front, so it is walked
 * without a lock */
static struct workqueue_struct *volatile lx_all_wqs = &lx_system_wq;
static volatile unsigned int lx_wq_global;	/* additions, thread starts */

static unsigned long *lx_work_bits(struct work_struct *work)
{
	return work_data_bits(work);
}

static int lx_wq_thread(void *arg)
{
	struct workqueue_struct *wq = arg;

	for (;;) {
		unsigned int k = READ_ONCE(wq->kick);
		struct work_struct *work;

		lx_flock(&wq->lock);
		if (list_empty(&wq->list)) {
			lx_funlock(&wq->lock);
			lx_os_futex_wait(&wq->kick, k, -1);
			continue;
		}
		work = list_first_entry(&wq->list, struct work_struct, entry);
		list_del_init(&work->entry);
		/* running is set before pending is cleared: flush_work looks at
		 * both without the lock and must never see the item in neither
		 * state while it is about to run */
		WRITE_ONCE(wq->running, work);
		smp_wmb();
		/* cleared before the call: the item may queue itself again */
		clear_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work));
		lx_funlock(&wq->lock);

		/* jiffies is fresh whenever driver code runs */
		lx_jiffies_update();
		work->func(work);

		lx_flock(&wq->lock);
		wq->running = NULL;
		lx_funlock(&wq->lock);
		lx_counter_wake(&wq->done, LX_WAKE_ALL);
	}
	return 0;
}

static void lx_wq_start(struct workqueue_struct *wq)
{
	if (READ_ONCE(wq->task))
		return;
	lx_flock(&lx_wq_global);
	if (!wq->task)
		WRITE_ONCE(wq->task, lx_task_spawn(wq->name, lx_wq_thread, wq));
	lx_funlock(&lx_wq_global);
}

static void lx_wq_insert(struct workqueue_struct *wq, struct work_struct *work)
{
	bool linked;

	if (!wq)
		wq = system_wq;
	/* without a thread the item waits; the next queueing tries again */
	lx_wq_start(wq);
	/* A cancel on another thread may have cleared the pending bit since
	 * it was set, and a queueing after that may have linked the item
	 * already: link it only while it is pending and on no list. Cancels
	 * clear the bit before they look for the item, so either this sees
	 * the bit clear or the cancel finds the item linked. */
	lx_flock(&wq->lock);
	linked = test_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work)) &&
		 list_empty(&work->entry);
	if (linked)
		list_add_tail(&work->entry, &wq->list);
	lx_funlock(&wq->lock);
	if (linked)
		lx_counter_wake(&wq->kick, 1);
}

static void lx_queue_dwork(struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	if (!wq)
		wq = system_wq;
	dwork->wq = wq;
	dwork->cpu = 0;
	if (!delay) {
		lx_wq_insert(wq, &dwork->work);
		return;
	}
	lx_jiffies_update();
	mod_timer(&dwork->timer, READ_ONCE(jiffies) + delay);
}

static bool lx_work_linked(struct workqueue_struct *wq, struct work_struct *work)
{
	struct work_struct *w;

	list_for_each_entry(w, &wq->list, entry)
		if (w == work)
			return true;
	return false;
}

/* 1 when the item was taken off a queue; *wq_out is the queue holding or
 * running it, NULL when none does */
static int lx_work_unqueue(struct work_struct *work, struct workqueue_struct **wq_out)
{
	struct workqueue_struct *wq;
	int r = 0;

	*wq_out = NULL;
	for (wq = READ_ONCE(lx_all_wqs); wq; wq = wq->next_wq) {
		lx_flock(&wq->lock);
		if (lx_work_linked(wq, work)) {
			list_del_init(&work->entry);
			*wq_out = wq;
			r = 1;
		} else if (wq->running == work) {
			*wq_out = wq;
		}
		lx_funlock(&wq->lock);
		if (*wq_out)
			break;
	}
	return r;
}

static void lx_work_wait_idle(struct workqueue_struct *wq, struct work_struct *work)
{
	if (!wq || lx_current() == READ_ONCE(wq->task))
		return;
	for (;;) {
		unsigned int d = READ_ONCE(wq->done);

		if (READ_ONCE(wq->running) != work)
			return;
		/* the queue thread clears running, then adds to done */
		lx_os_futex_wait(&wq->done, d, -1);
	}
}

/* A disabled item is not queued: its disable count sits in the data
 * word's bits where Linux keeps it (WORK_OFFQ_DISABLE_SHIFT); the pending
 * bit a queueing set is cleared again. */
#define LX_WORK_DISABLE_ONE (1UL << WORK_OFFQ_DISABLE_SHIFT)
#define LX_WORK_DISABLE_MASK (((1UL << WORK_OFFQ_DISABLE_BITS) - 1) << WORK_OFFQ_DISABLE_SHIFT)

static bool lx_work_disabled(struct work_struct *work)
{
	return atomic_long_read(&work->data) & LX_WORK_DISABLE_MASK;
}

/* true when this call made the item pending and it may be queued */
static bool lx_work_grab(struct work_struct *work)
{
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work)))
		return false;
	if (lx_work_disabled(work)) {
		clear_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work));
		return false;
	}
	return true;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	if (!lx_work_grab(work))
		return false;
	lx_wq_insert(wq, work);
	return true;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	if (!lx_work_grab(&dwork->work))
		return false;
	lx_queue_dwork(wq, dwork, delay);
	return true;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay)
{
	struct workqueue_struct *found;
	/* a timer that has just fired may still be queueing the item: wait
	 * for that, so the item is found queued and not queued twice */
	int a = timer_delete_sync(&dwork->timer);
	int b = lx_work_unqueue(&dwork->work, &found);

	set_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(&dwork->work));
	lx_queue_dwork(wq, dwork, delay);
	return a || b;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);

	lx_wq_insert(dwork->wq, &dwork->work);
}

/* The pending bit goes first: a queueing between set and link then either
 * sees it clear and links nothing, or has linked the item before the
 * search below takes the queue's lock. */
bool cancel_work(struct work_struct *work)
{
	struct workqueue_struct *wq;
	int p = test_and_clear_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work));
	int r = lx_work_unqueue(work, &wq);

	return r || p;
}

bool cancel_work_sync(struct work_struct *work)
{
	struct workqueue_struct *wq;
	bool ret = false;

	/* an item that queued itself again while we waited for it is taken
	 * off once more: on return it is neither pending nor running */
	do {
		int p = test_and_clear_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work));
		int r = lx_work_unqueue(work, &wq);

		lx_work_wait_idle(wq, work);
		ret = ret || r || p;
	} while (test_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work)));
	return ret;
}

/* The count goes up first, so that no queueing after the cancel links
 * the item; true when it was pending. */
bool disable_work(struct work_struct *work)
{
	atomic_long_add(LX_WORK_DISABLE_ONE, &work->data);
	return cancel_work(work);
}

bool disable_work_sync(struct work_struct *work)
{
	atomic_long_add(LX_WORK_DISABLE_ONE, &work->data);
	return cancel_work_sync(work);
}

/* true when the count reached 0, the item can be queued again */
bool enable_work(struct work_struct *work)
{
	long old = atomic_long_read(&work->data);

	do {
		if (!(old & LX_WORK_DISABLE_MASK)) {
			lx_log("[lx_work] enable_work of an item that is not disabled\n");
			return true;
		}
	} while (!atomic_long_try_cmpxchg(&work->data, &old, old - LX_WORK_DISABLE_ONE));
	return !((old - LX_WORK_DISABLE_ONE) & LX_WORK_DISABLE_MASK);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	/* as in mod_delayed_work_on: the item must not reach a queue after
	 * it has been cancelled */
	int a = timer_delete_sync(&dwork->timer);
	bool b = cancel_work(&dwork->work);

	return a || b;
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	bool ret = false;

	/* likewise for an item that re-armed its timer while it ran */
	do {
		int a = timer_delete_sync(&dwork->timer);
		bool b = cancel_work_sync(&dwork->work);

		ret = ret || a || b;
	} while (timer_pending(&dwork->timer));
	return ret;
}

bool flush_work(struct work_struct *work)
{
	int i;

	for (i = 0; i < 100000; i++) {
		bool pending = test_bit(WORK_STRUCT_PENDING_BIT, lx_work_bits(work));
		struct workqueue_struct *wq, *runq = NULL;

		smp_rmb();	/* pairs with the queue thread's running-then-clear */

		for (wq = READ_ONCE(lx_all_wqs); wq; wq = wq->next_wq)
			if (READ_ONCE(wq->running) == work)
				runq = wq;
		if (!pending && !runq)
			return i != 0;
		if (runq)
			lx_work_wait_idle(runq, work);
		else
			lx_os_sleep_ns(200000);
	}
	return true;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	if (timer_delete_sync(&dwork->timer))
		lx_wq_insert(dwork->wq, &dwork->work);
	return flush_work(&dwork->work);
}

void __flush_workqueue(struct workqueue_struct *wq)
{
	if (!wq || lx_current() == READ_ONCE(wq->task))
		return;
	for (;;) {
		unsigned int d;

		lx_flock(&wq->lock);
		d = wq->done;
		if (list_empty(&wq->list) && !wq->running) {
			lx_funlock(&wq->lock);
			return;
		}
		lx_funlock(&wq->lock);
		/* every item the thread ends adds to done */
		lx_os_futex_wait(&wq->done, d, -1);
	}
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	struct workqueue_struct *wq = lx_os_malloc(sizeof(*wq));
	va_list ap;

	if (!wq)
		return NULL;
	memset(wq, 0, sizeof(*wq));
	INIT_LIST_HEAD(&wq->list);
	va_start(ap, max_active);
	vsnprintf(wq->name, sizeof(wq->name), fmt, ap);
	va_end(ap);
	lx_flock(&lx_wq_global);
	wq->next_wq = lx_all_wqs;
	WRITE_ONCE(lx_all_wqs, wq);
	lx_funlock(&lx_wq_global);
	return wq;
}

/* queues are never freed: this only drains */
void destroy_workqueue(struct workqueue_struct *wq)
{
	__flush_workqueue(wq);
}
