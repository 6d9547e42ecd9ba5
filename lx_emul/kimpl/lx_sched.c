// SPDX-License-Identifier: GPL-2.0
/* Tasks: every execution context is a host thread carrying an lx_task
 * record. The one-bit wake token in the record is what every sleep of the
 * container rests on. */
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/err.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/string.h>

#include <lx_kshim.h>

/* The calling thread's record; set first thing by every thread we start,
 * on first use by any other thread. */
static __thread struct lx_task *lx_self;

static void lx_task_name(char *dst, const char *name)
{
	size_t n;

	if (!name)
		name = "lx";
	n = strnlen(name, 15);
	memcpy(dst, name, n);
	dst[n] = 0;
}

static struct lx_task *lx_task_alloc(const char *name)
{
	struct lx_task *t = lx_os_aligned_alloc(64, sizeof(*t));

	if (!t)
		return NULL;
	memset(t, 0, sizeof(*t));
	t->magic = LX_TASK_MAGIC;
	lx_task_name(t->name, name);
	memcpy(t->ts.comm, t->name, sizeof(t->name));
	t->ts.pid = 0;
	return t;
}

static void lx_task_entry(void *p)
{
	struct lx_task *t = p;

	lx_self = t;
	lx_os_thread_name(t->name);
	while (READ_ONCE(t->started) == 0)
		lx_os_futex_wait(&t->started, 0, -1);
	t->exit_code = t->fn ? t->fn(t->arg) : 0;
	/* exit_code is visible to whoever sees exited == 1 */
	smp_store_release(&t->exited, 1);
	lx_os_futex_wake(&t->exited, 0x7FFFFFFF);
}

static struct lx_task *lx_task_create(const char *name, int (*fn)(void *), void *arg,
				      unsigned int start)
{
	struct lx_task *t = lx_task_alloc(name);

	if (!t)
		return NULL;
	t->fn = fn;
	t->arg = arg;
	t->started = start;
	if (lx_os_thread_create(lx_task_entry, t) != 0) {
		lx_os_free(t);
		return NULL;
	}
	return t;
}

static void lx_task_start(struct lx_task *t)
{
	if (xchg(&t->started, 1) == 0)
		lx_os_futex_wake(&t->started, 1);
}

struct lx_task *lx_task_spawn(const char *name, int (*fn)(void *), void *arg)
{
	return lx_task_create(name, fn, arg, 1);
}

/**
 * lx_task_batch() - the calling thread polls NICs: its wake-ups preempt no one
 *
 * The interrupt threads and the NAPI thread, once at their start. An
 * interrupt (a TX completion for a frame a polling thread just sent, say)
 * woke an ordinary interrupt thread onto the CPU of the thread polling or
 * writing to the TAP and took that CPU from it mid-poll, while the NIC's
 * ring waited. As batch threads (SCHED_BATCH: the share of an ordinary
 * thread, so a reader keeps its share) a woken one runs at once on an
 * idle CPU, else when the running thread sleeps or its turn ends. The
 * transmit threads stay ordinary: they carry what the host sends, and
 * waiting for a CPU costs that direction. A host that refuses leaves the
 * threads ordinary and says so once.
 */
void lx_task_batch(void)
{
	static int refused;

	if (lx_os_thread_batch() && !xchg(&refused, 1))
		lx_log("[lx_sched] the host refused SCHED_BATCH: the polling threads stay ordinary\n");
}

struct lx_task *lx_current(void)
{
	struct lx_task *t = lx_self;

	if (likely(t))
		return t;
	t = lx_task_alloc("qor-main");
	if (t)
		t->started = 1;
	lx_self = t;
	return t;
}

struct task_struct *lx_task_ts(struct lx_task *t)
{
	return &t->ts;
}

/* lx_shared_current is a bare task_struct: reading past it for the magic
 * would leave the object, so it is told apart by its address. */
struct lx_task *lx_task_of(struct task_struct *ts)
{
	struct lx_task *t = container_of(ts, struct lx_task, ts);

	if (!ts || ts == &lx_shared_current)
		return NULL;
	return READ_ONCE(t->magic) == LX_TASK_MAGIC ? t : NULL;
}

int lx_task_park(long long timeout_ns)
{
	struct lx_task *t = lx_current();
	unsigned long long deadline = 0, now;

	/* A thread without a record has no token to wait on: it sleeps out
	 * its timeout, or gives up the processor once, and reports a timeout. */
	if (unlikely(!t)) {
		if (timeout_ns > 0)
			lx_os_sleep_ns(timeout_ns);
		else
			lx_os_yield();
		return 1;
	}
	if (timeout_ns >= 0)
		deadline = lx_os_now_ns() + timeout_ns;
	for (;;) {
		if (xchg(&t->woken, 0) != 0)
			return 0;
		if (timeout_ns < 0) {
			lx_os_futex_wait(&t->woken, 0, -1);
			continue;
		}
		now = lx_os_now_ns();
		if (now >= deadline)
			return 1;
		lx_os_futex_wait(&t->woken, 0, deadline - now);
	}
}

int lx_task_wake(struct lx_task *t)
{
	if (!t)
		return 0;
	/* a pending token absorbs the wake without a system call */
	if (xchg(&t->woken, 1) != 0)
		return 0;
	lx_os_futex_wake(&t->woken, 1);
	return 1;
}

void lx_task_join(struct lx_task *t)
{
	if (!t || t == lx_self)
		return;
	while (smp_load_acquire(&t->exited) == 0)
		lx_os_futex_wait(&t->exited, 0, -1);
}

void lx_sched_wake_start(struct task_struct *p)
{
	struct lx_task *t = lx_task_of(p);

	if (t)
		lx_task_start(t);
}

/* ---- kthreads ---- */

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
					   int node, const char namefmt[], ...)
{
	char name[16];
	struct lx_task *t;
	va_list ap;

	va_start(ap, namefmt);
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	t = lx_task_create(name, threadfn, data, 0);
	if (!t)
		return ERR_PTR(-ENOMEM);
	lx_log("[lx_sched] kthread created: ");
	lx_log(t->name);
	lx_log("\n");
	return &t->ts;
}

bool kthread_should_stop(void)
{
	struct lx_task *t = lx_current();

	return t && READ_ONCE(t->should_stop) != 0;
}

int kthread_stop(struct task_struct *k)
{
	struct lx_task *t = lx_task_of(k);

	if (!t)
		return -EINVAL;
	WRITE_ONCE(t->should_stop, 1);
	/* a kthread never woken now runs and finds should_stop already set */
	lx_task_start(t);
	lx_task_wake(t);
	while (smp_load_acquire(&t->exited) == 0)
		lx_os_futex_wait(&t->exited, 0, -1);
	return t->exit_code;
}

/* ---- schedule and wake_up_process: park and wake ---- */

asmlinkage __visible void schedule(void)
{
	lx_task_park(-1);
}

long schedule_timeout(long timeout)
{
	unsigned long long t0;
	unsigned long used;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		lx_task_park(-1);
		return timeout;
	}
	if (timeout <= 0)
		return 0;
	t0 = lx_os_now_ns();
	lx_task_park((long long)jiffies_to_usecs(timeout) * 1000);
	used = __usecs_to_jiffies((unsigned int)((lx_os_now_ns() - t0) / 1000));
	return used < (unsigned long)timeout ? timeout - used : 0;
}

long schedule_timeout_uninterruptible(long timeout)
{
	return schedule_timeout(timeout);
}

long schedule_timeout_interruptible(long timeout)
{
	return schedule_timeout(timeout);
}

int wake_up_process(struct task_struct *p)
{
	struct lx_task *t = lx_task_of(p);

	if (!t)
		return 0;
	lx_task_start(t);
	return lx_task_wake(t);
}
