// SPDX-License-Identifier: GPL-2.0
/* Locks, wait queues and completions. Every lock is one futex lock word:
 * 0 unlocked, 1 locked, 2 locked with possible sleepers. A sleeper on a wait
 * queue parks its task; a completion's done counter is its own futex word. */
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/swait.h>
#include <linux/wait.h>
#include <asm/processor.h>

#include <lx_kshim.h>

/* compare-and-swap returning the old value */
static inline unsigned int lx_cas(volatile unsigned int *w, unsigned int old, unsigned int new)
{
	return cmpxchg((unsigned int *)w, old, new);
}

// Takes the lock word with one compare-and-swap if it is free, then spins briefly, then sleeps.
// The word records no owner, so a thread that locks it twice waits for itself forever.
void lx_flock(volatile unsigned int *w)
{
	unsigned int c = lx_cas(w, 0, 1);
	int i;

	if (likely(c == 0))
		return;
	/* a short critical section elsewhere usually ends within the spin */
	for (i = 0; i < 100; i++) {
		cpu_relax();
		c = lx_cas(w, 0, 1);
		if (c == 0)
			return;
	}
	/* From here on the word says 2, so whoever unlocks it wakes us. */
	if (c != 2 && xchg((unsigned int *)w, 2) == 0)
		return;
	// A sleeper takes the lock by swapping in 2, not 1, because it can't tell whether others still
	// sleep. With two sleepers A and B, A wakes, swaps 0 for 2 and owns the lock; its unlock then
	// sees 2 and wakes B. The price is one needless wake when nobody else was waiting.
	for (;;) {
		lx_os_futex_wait(w, 2, -1);
		if (xchg((unsigned int *)w, 2) == 0)
			return;
	}
}

void lx_funlock(volatile unsigned int *w)
{
	/* 1 -> 0 is the uncontended case: nobody can be asleep */
	if (likely(atomic_sub_return(1, (atomic_t *)w) == 0))
		return;
	// The word was 2, so the subtraction left 1 and the lock still reads as held. It must become 0
	// before the wake, or the woken thread's exchange would find it taken and go back to sleep.
	WRITE_ONCE(*w, 0);
	lx_os_futex_wake(w, 1);
}

// One attempt without spinning or sleeping. On failure the word keeps its value, so a 2 left for
// sleepers survives.
int lx_ftrylock(volatile unsigned int *w)
{
	return lx_cas(w, 0, 1) == 0;
}

/* ---- spin locks ---- */

static inline volatile unsigned int *lx_raw_word(raw_spinlock_t *lock)
{
	return (volatile unsigned int *)&lock->raw_lock.val.counter;
}

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock)
{
	lx_flock(lx_raw_word(lock));
}

// Same word and same path as the plain lock: bottom halves and the preemption count are left
// alone, so the variants exclude each other only through the word.
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	lx_flock(lx_raw_word(lock));
}

void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	lx_flock(lx_raw_word(lock));
}

/* the saved flags read as "interrupts enabled" (X86_EFLAGS_IF alone) */
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	lx_flock(lx_raw_word(lock));
	return 0x200;
}

void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock)
{
	lx_funlock(lx_raw_word(lock));
}

void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	lx_funlock(lx_raw_word(lock));
}

void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	lx_funlock(lx_raw_word(lock));
}

// The flags are ignored, since taking the lock changed no interrupt state that would need
// restoring.
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	lx_funlock(lx_raw_word(lock));
}

int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock)
{
	return lx_ftrylock(lx_raw_word(lock));
}

/* ---- mutexes and RTNL: the low half of owner is the lock word ---- */

static inline volatile unsigned int *lx_mutex_word(struct mutex *lock)
{
	return (volatile unsigned int *)&lock->owner;
}

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	// Clears the whole long, so the half used as the lock word starts at 0, unlocked.
	atomic_long_set(&lock->owner, 0);
	INIT_LIST_HEAD(&lock->wait_list);
}

void mutex_lock(struct mutex *lock)
{
	lx_flock(lx_mutex_word(lock));
}

// The wait can't be interrupted, so the result is always 0 and the lock is always held on return.
int mutex_lock_interruptible(struct mutex *lock)
{
	lx_flock(lx_mutex_word(lock));
	return 0;
}

int mutex_lock_killable(struct mutex *lock)
{
	lx_flock(lx_mutex_word(lock));
	return 0;
}

int mutex_trylock(struct mutex *lock)
{
	return lx_ftrylock(lx_mutex_word(lock));
}

void mutex_unlock(struct mutex *lock)
{
	lx_funlock(lx_mutex_word(lock));
}

static struct mutex lx_rtnl_mutex = {
	.owner = ATOMIC_LONG_INIT(0),
	.wait_list = LIST_HEAD_INIT(lx_rtnl_mutex.wait_list),
};

void rtnl_lock(void)
{
	mutex_lock(&lx_rtnl_mutex);
}

void rtnl_unlock(void)
{
	mutex_unlock(&lx_rtnl_mutex);
}

int rtnl_trylock(void)
{
	return mutex_trylock(&lx_rtnl_mutex);
}

// Tells whether some thread holds the lock, not whether the caller does.
int rtnl_is_locked(void)
{
	return atomic_long_read(&lx_rtnl_mutex.owner) != 0;
}

/* ---- completions: done counts pending completions, ~0 means all ---- */

#define LX_DONE_ALL 0xFFFFFFFFu

void __init_swait_queue_head(struct swait_queue_head *q, const char *name,
			     struct lock_class_key *key)
{
	q->lock.raw_lock.val.counter = 0;
	INIT_LIST_HEAD(&q->task_list);
}

/* 1 when a completion was taken (or all were granted), 0 on timeout */
static int lx_wait_done(struct completion *x, long long timeout_ns)
{
	volatile unsigned int *done = (volatile unsigned int *)&x->done;
	unsigned long long deadline = 0, now;
	unsigned int d;

	// A negative timeout waits forever and needs no deadline. A timeout of 0 gives a deadline that
	// has already come, so an empty counter returns 0 without sleeping.
	if (timeout_ns >= 0)
		deadline = lx_os_now_ns() + timeout_ns;
	for (;;) {
		d = READ_ONCE(*done);
		if (d == 0) {
			if (timeout_ns < 0) {
				lx_os_futex_wait(done, 0, -1);
				continue;
			}
			now = lx_os_now_ns();
			if (now >= deadline)
				return 0;
			// Only the remaining time is passed, so early wakes or completions lost to another
			// waiter don't lengthen the total wait.
			lx_os_futex_wait(done, 0, deadline - now);
			continue;
		}
		if (d == LX_DONE_ALL)
			return 1;
		// Takes one completion. If the counter changed since it was read, the swap fails and the
		// loop starts again with the new value, so two waiters can't both take the same
		// completion.
		if (lx_cas(done, d, d - 1) == d)
			return 1;
	}
}

void complete(struct completion *x)
{
	volatile unsigned int *done = (volatile unsigned int *)&x->done;
	unsigned int d = READ_ONCE(*done), old;

	for (;;) {
		// The counter stays at "all" once it is there; adding 1 would wrap it to 0 and block later
		// waiters.
		old = lx_cas(done, d, d == LX_DONE_ALL ? d : d + 1);
		if (old == d)
			break;
		d = old;
	}
	lx_os_futex_wake(done, 1);
}

void complete_all(struct completion *x)
{
	volatile unsigned int *done = (volatile unsigned int *)&x->done;

	// Replaces any pending count. Waiters don't decrement this value, so later waits also return
	// at once until the counter is reset. The release order lets a waiter that sees it also see
	// the writes made before it.
	smp_store_release((unsigned int *)done, LX_DONE_ALL);
	lx_os_futex_wake(done, 0x7FFFFFFF);
}

void wait_for_completion(struct completion *x)
{
	lx_wait_done(x, -1);
}

int wait_for_completion_interruptible(struct completion *x)
{
	lx_wait_done(x, -1);
	return 0;
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	unsigned long long t0 = lx_os_now_ns();
	unsigned long used;

	if (!lx_wait_done(x, (long long)jiffies_to_usecs(timeout) * 1000))
		return 0;
	used = __usecs_to_jiffies((unsigned int)((lx_os_now_ns() - t0) / 1000));
	// Success must not look like a timeout, so the result is at least 1. With a timeout of 50
	// jiffies and 12.3 ms spent, used rounds up to 13 and 37 is returned; with 50 or more used, 1
	// is returned.
	return used < timeout ? timeout - used : 1;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_completion_timeout(x, timeout);
}

bool try_wait_for_completion(struct completion *x)
{
	return lx_wait_done(x, 0) != 0;
}

// Only looks at the counter; unlike try_wait_for_completion it takes nothing.
bool completion_done(struct completion *x)
{
	return READ_ONCE(x->done) != 0;
}

/* ---- wait queues ---- */

static inline volatile unsigned int *lx_wq_word(struct wait_queue_head *wq_head)
{
	return lx_raw_word(&wq_head->lock.rlock);
}

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
			   struct lock_class_key *key)
{
	wq_head->lock.rlock.raw_lock.val.counter = 0;
	INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = flags;
	wq_entry->private = lx_task_ts(lx_current());
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

// Queues the caller but doesn't sleep. The caller must test its condition after this call and
// before parking, so that a wake in between finds the entry on the list. The state is not used.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			   int state)
{
	/* Header macros fill private with the shared current, which nobody can
	 * wake: the sleeper is always the calling thread's own task. */
	struct lx_task *self = lx_current();

	wq_entry->private = self ? lx_task_ts(self) : NULL;
	lx_flock(lx_wq_word(wq_head));
	// A wait loop may call this on each round: an entry still queued stays put, and one removed by
	// a wake is added again. Exclusive entries go to the tail, so a wake reaches the others first.
	if (list_empty(&wq_entry->entry)) {
		if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
			list_add_tail(&wq_entry->entry, &wq_head->head);
		else
			list_add(&wq_entry->entry, &wq_head->head);
	}
	lx_funlock(lx_wq_word(wq_head));
	return 0;
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	prepare_to_wait_event(wq_head, wq_entry, state);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			       int state)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	prepare_to_wait_event(wq_head, wq_entry, state);
	return true;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	// Skips the lock when the waker has already unlinked the entry. This pairs with
	// list_del_init_careful in autoremove_wake_function, after which the waker no longer touches
	// the entry and its memory may be reused.
	if (list_empty_careful(&wq_entry->entry))
		return;
	lx_flock(lx_wq_word(wq_head));
	list_del_init(&wq_entry->entry);
	lx_funlock(lx_wq_word(wq_head));
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	lx_flock(lx_wq_word(wq_head));
	// Adds without checking, so the entry must not already be on a list.
	list_add(&wq_entry->entry, &wq_head->head);
	lx_funlock(lx_wq_word(wq_head));
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	finish_wait(wq_head, wq_entry);
}

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags,
			  void *key)
{
	return lx_task_wake(lx_task_of(wq_entry->private));
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync,
			     void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);

	// Unlinks only after a wake that took effect; otherwise the entry stays queued for the next
	// one. The queue lock is held by the caller.
	if (ret)
		list_del_init_careful(&wq_entry->entry);
	return ret;
}

// Runs the entries' wake functions under the queue lock and returns how many reported a wake. With
// nr_exclusive 1 and a queue of two shared then two exclusive entries, all succeeding, it wakes
// both shared ones and the first exclusive one and returns 3. A count of 0 sets practically no
// limit.
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	struct wait_queue_entry *curr, *next;
	int nr = nr_exclusive ? nr_exclusive : 0x7FFFFFFF;
	int count = 0;

	lx_flock(lx_wq_word(wq_head));
	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		// Read before the call, because the wake function may unlink the entry and let its owner
		// reuse the memory.
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, 0, key);

		if (ret < 0)
			break;
		if (ret == 0)
			continue;
		count++;
		if ((flags & WQ_FLAG_EXCLUSIVE) && --nr == 0)
			break;
	}
	lx_funlock(lx_wq_word(wq_head));
	return count;
}

// The caller must already hold the queue lock; taking it here would deadlock. An nr of 0 wakes
// everyone, as the first decrement gives -1 and the count doesn't reach 0.
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	struct wait_queue_entry *curr, *next;

	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		unsigned int flags = curr->flags;

		if (curr->func(curr, mode, 0, NULL) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr)
			break;
	}
}

/* ---- bottom halves ---- */

/* local_bh_disable() is header code that raises the preemption count;
 * there are no softirqs to run when it drops again. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	// cnt must equal what the matching disable added, or the preemption count drifts.
	__preempt_count_sub(cnt);
}
