// SPDX-License-Identifier: GPL-2.0
/* Tasks: records, the wake token, spawn and join, kthreads. */
#include <linux/err.h>
#include <linux/kernel.h>
#include <asm/unistd.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/string.h>
#include "ktest.h"

int kt_join_within(struct lx_task *t, unsigned int ms);

/* 1 when t's function returned within ms */
int kt_join_within(struct lx_task *t, unsigned int ms)
{
	unsigned long long deadline = lx_os_now_ns() + ms * 1000000ULL, now;

	while (!READ_ONCE(t->exited)) {
		now = lx_os_now_ns();
		if (now >= deadline)
			return 0;
		lx_os_futex_wait(&t->exited, 0, deadline - now);
	}
	return 1;
}

KTEST_FN(sched_wake_token)
{
	struct lx_task *self = lx_current();

	KT_EXPECT(self != NULL);
	KT_EXPECT(lx_current() == self);
	KT_EXPECT(lx_task_ts(self) == &self->ts);
	KT_EXPECT(lx_task_of(lx_task_ts(self)) == self);
	/* drop whatever another case left pending */
	lx_task_park(0);

	KT_EXPECT_EQ(lx_task_park(0), 1);
	KT_EXPECT_EQ(lx_task_wake(self), 1);
	KT_EXPECT_EQ(lx_task_wake(self), 0);
	KT_EXPECT_EQ(self->woken, 1);
	/* one token: the first park consumes both wakes, the second times out */
	KT_EXPECT_EQ(lx_task_park(-1), 0);
	KT_EXPECT_EQ(lx_task_park(2000000), 1);
	KT_EXPECT_EQ(lx_task_wake(self), 1);
	KT_EXPECT_EQ(lx_task_park(0), 0);
	KT_EXPECT_EQ(lx_task_wake(NULL), 0);
}

/* A task_struct the container did not make: no magic behind it (the room
 * must be there, since lx_task_of reads it). */
static struct lx_task kt_unmarked;

KTEST_FN(sched_task_of)
{
	struct task_struct *bare = &kt_unmarked.ts;

	KT_EXPECT(lx_task_of(NULL) == NULL);
	KT_EXPECT(lx_task_of(&lx_shared_current) == NULL);
	KT_EXPECT(lx_task_of(current) == NULL);
	KT_EXPECT(lx_task_of(bare) == NULL);
}

static int kt_ret_arg(void *arg)
{
	return (int)(long)arg;
}

static int kt_record_self(void *arg)
{
	struct lx_task **out = arg;

	*out = lx_current();
	return 5;
}

KTEST_FN(sched_spawn_names_and_join)
{
	static const struct { const char *in, *out; } names[] = {
		{ NULL, "lx" },
		{ "short", "short" },
		{ "abcdefghijklmnopqrst", "abcdefghijklmno" },
		{ "exactly15chars!", "exactly15chars!" },
	};
	struct lx_task *t, *seen = NULL;
	int i;

	for (i = 0; i < ARRAY_SIZE(names); i++) {
		t = lx_task_spawn(names[i].in, kt_ret_arg, (void *)(long)(i + 100));
		KT_EXPECT(t != NULL);
		if (!t)
			continue;
		KT_EXPECT(strcmp(t->name, names[i].out) == 0);
		KT_EXPECT(strcmp(t->ts.comm, names[i].out) == 0);
		KT_EXPECT_EQ(t->magic, LX_TASK_MAGIC);
		KT_EXPECT_EQ(t->ts.pid, 0);
		KT_EXPECT(((unsigned long)t & 63) == 0);
		KT_EXPECT(kt_join_within(t, 10000));
		lx_task_join(t);
		KT_EXPECT_EQ(t->exit_code, i + 100);
		KT_EXPECT(lx_task_of(lx_task_ts(t)) == t);
	}
	/* the spawned thread sees its own record, not the caller's */
	t = lx_task_spawn("kt-self", kt_record_self, &seen);
	KT_EXPECT(t && kt_join_within(t, 10000));
	KT_EXPECT(seen == t);
	/* no-ops that must return at once */
	lx_task_join(NULL);
	lx_task_join(lx_current());
}

/* Two tasks hand a turn back and forth, each checking the turn and then
 * parking: a wake that falls between the check and the park must not be
 * lost, or the partner times out. */
#define KT_PINGPONG_ROUNDS 20000

struct kt_pingpong {
	volatile int turn;
	volatile int lost;
	struct lx_task *peer[2];
};

static int kt_pingpong_side(struct kt_pingpong *p, int me)
{
	int i;

	for (i = 0; i < KT_PINGPONG_ROUNDS; i++) {
		while (READ_ONCE(p->turn) != me) {
			if (READ_ONCE(p->lost))
				return -1;
			if (lx_task_park(5000000000LL) == 1 && READ_ONCE(p->turn) != me) {
				WRITE_ONCE(p->lost, 1);
				lx_task_wake(p->peer[!me]);
				return -1;
			}
		}
		smp_store_mb(p->turn, !me);
		lx_task_wake(p->peer[!me]);
	}
	return 0;
}

static int kt_pingpong_b(void *arg)
{
	struct kt_pingpong *p = arg;

	return kt_pingpong_side(p, 1);
}

KTEST_FN(sched_no_lost_wake)
{
	struct kt_pingpong p = { .turn = 0 };
	struct task_struct *k;
	struct lx_task *b;

	lx_task_park(0);
	p.peer[0] = lx_current();
	/* created stopped, so both peers are known before either runs */
	k = kthread_create(kt_pingpong_b, &p, "kt-pong");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	b = lx_task_of(k);
	p.peer[1] = b;
	lx_sched_wake_start(k);
	KT_EXPECT_EQ(kt_pingpong_side(&p, 0), 0);
	KT_EXPECT(kt_join_within(b, 20000));
	KT_EXPECT_EQ(b->exit_code, 0);
	KT_EXPECT_EQ(p.lost, 0);
}

/* ---- kthreads ---- */

struct kt_kthread {
	volatile int runs;
	volatile int stop_seen_first;
	volatile int loops;
};

static int kt_kthread_once(void *arg)
{
	struct kt_kthread *k = arg;

	k->runs++;
	k->stop_seen_first = kthread_should_stop();
	return 42;
}

/* created, never woken, stopped: runs once, sees the stop, returns 42 */
KTEST_FN(sched_kthread_stop_without_wake)
{
	struct kt_kthread k = { 0 };
	struct task_struct *ts = kthread_create(kt_kthread_once, &k, "kt-once-%d", 7);
	struct lx_task *t = lx_task_of(ts);

	KT_EXPECT(!IS_ERR(ts) && t != NULL);
	if (!t)
		return;
	KT_EXPECT(strcmp(t->name, "kt-once-7") == 0);
	KT_EXPECT_EQ(t->started, 0);
	KT_EXPECT_EQ(k.runs, 0);
	KT_EXPECT_EQ(kthread_stop(ts), 42);
	KT_EXPECT_EQ(k.runs, 1);
	KT_EXPECT_EQ(k.stop_seen_first, 1);
	KT_EXPECT_EQ(t->exited, 1);
}

static int kt_kthread_loop(void *arg)
{
	struct kt_kthread *k = arg;

	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		k->loops++;
	}
	return k->loops;
}

/* a kthread that sleeps in schedule() is released by wake_up_process and
 * its loop ended by kthread_stop */
KTEST_FN(sched_kthread_wake_and_stop)
{
	struct kt_kthread k = { 0 };
	struct task_struct *ts = kthread_create(kt_kthread_loop, &k, "kt-loop");
	struct lx_task *t = lx_task_of(ts);
	int rc;

	KT_EXPECT(t != NULL);
	if (!t)
		return;
	/* the first wake releases it and leaves a token: its first schedule()
	 * returns at once */
	KT_EXPECT_EQ(wake_up_process(ts), 1);
	KT_EXPECT_EQ(t->started, 1);
	rc = kthread_stop(ts);
	KT_EXPECT(rc >= 0 && rc == k.loops);
	KT_EXPECT_EQ(kthread_stop(ts), rc);
}

KTEST_FN(sched_kthread_edges)
{
	struct task_struct *bare = &kt_unmarked.ts;
	struct lx_task *self = lx_current();

	KT_EXPECT(!kthread_should_stop());
	KT_EXPECT(self && strcmp(self->name, "qor-main") == 0);
	KT_EXPECT_EQ(kthread_stop(NULL), -EINVAL);
	KT_EXPECT_EQ(kthread_stop(bare), -EINVAL);
	KT_EXPECT_EQ(kthread_stop(&lx_shared_current), -EINVAL);
	KT_EXPECT_EQ(wake_up_process(NULL), 0);
	KT_EXPECT_EQ(wake_up_process(bare), 0);
	KT_EXPECT_EQ(wake_up_process(current), 0);
	/* a pending token absorbs a second wake */
	lx_task_park(0);
	KT_EXPECT_EQ(wake_up_process(lx_task_ts(self)), 1);
	KT_EXPECT_EQ(wake_up_process(lx_task_ts(self)), 0);
	KT_EXPECT_EQ(lx_task_park(0), 0);
	/* releasing a started task changes nothing */
	lx_sched_wake_start(lx_task_ts(self));
	lx_sched_wake_start(NULL);
	KT_EXPECT_EQ(self->started, 1);
	KT_EXPECT_EQ(self->woken, 0);
}

/* ---- schedule_timeout ---- */

KTEST_FN(sched_schedule_timeout)
{
	struct lx_task *self = lx_current();
	unsigned long long t0;
	long r;

	lx_task_park(0);
	KT_EXPECT_EQ(schedule_timeout(0), 0);
	KT_EXPECT_EQ(schedule_timeout(-5), 0);
	KT_EXPECT_EQ(schedule_timeout_interruptible(-1), 0);
	/* nobody wakes us: the whole timeout passes and 0 is left */
	t0 = lx_os_now_ns();
	KT_EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
	KT_EXPECT(lx_os_now_ns() - t0 >= 5000000ULL);
	/* a wake that raced ahead of the sleep ends it at once */
	lx_task_wake(self);
	r = schedule_timeout(100000);
	KT_EXPECT(r > 0 && r <= 100000);
	lx_task_wake(self);
	schedule();
	KT_EXPECT_EQ(self->woken, 0);
}

struct kt_waker {
	struct lx_task *target;
	long tid;		/* the target's host thread */
	volatile int go;
};

/* 1 once thread tid sleeps in a futex wait (the park), 0 after 10 s */
static int kt_sleeps_in_futex(long tid)
{
	char path[64], buf[32];
	int i;

	snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
	for (i = 0; i < 100000; i++) {
		long n = lx_os_read_file(path, buf, sizeof(buf) - 1);

		if (n > 0) {
			long nr = 0;
			int j;

			/* the number of the system call it is blocked in */
			for (j = 0; j < n && buf[j] >= '0' && buf[j] <= '9'; j++)
				nr = nr * 10 + buf[j] - '0';
			if (j > 0 && j < n && buf[j] == ' ' && nr == __NR_futex)
				return 1;
		}
		lx_os_sleep_ns(100000);
	}
	return 0;
}

static int kt_wake_later(void *arg)
{
	struct kt_waker *w = arg;

	/* wait until the target has parked, then wake it */
	while (!READ_ONCE(w->go))
		lx_os_futex_wait((volatile unsigned int *)&w->go, 0, 1000000);
	if (!kt_sleeps_in_futex(w->tid))
		return -1;
	return lx_task_wake(w->target);
}

/* Woken from another thread once parked, before the timeout: the
 * remainder is returned; without a limit, MAX_SCHEDULE_TIMEOUT. */
KTEST_FN(sched_schedule_timeout_woken)
{
	static const long timeouts[] = { 20000, MAX_SCHEDULE_TIMEOUT };
	int i;

	for (i = 0; i < ARRAY_SIZE(timeouts); i++) {
		struct kt_waker w = { .target = lx_current(), .tid = lx_os_gettid() };
		struct lx_task *t;
		long r;

		lx_task_park(0);
		t = lx_task_spawn("kt-waker", kt_wake_later, &w);
		KT_EXPECT(t != NULL);
		if (!t)
			return;
		smp_store_mb(w.go, 1);
		lx_os_futex_wake((volatile unsigned int *)&w.go, 1);
		r = schedule_timeout(timeouts[i]);
		if (timeouts[i] == MAX_SCHEDULE_TIMEOUT)
			KT_EXPECT_EQ(r, MAX_SCHEDULE_TIMEOUT);
		else
			KT_EXPECT(r > 0 && r <= timeouts[i]);
		KT_EXPECT(kt_join_within(t, 10000));
		/* 1: the waker found the target parked and set its token */
		KT_EXPECT_EQ(t->exit_code, 1);
	}
}

/* For a host thread not started here: its own record, made on first use. */
int kt_sched_foreign_thread_record(void);
int kt_sched_foreign_thread_record(void)
{
	struct lx_task *a = lx_current(), *b = lx_current();
	int bad = 0;

	if (!a || a != b)
		bad |= 1;
	if (a && strcmp(a->name, "qor-main") != 0)
		bad |= 2;
	if (a && (a->started != 1 || a->fn != NULL || lx_task_of(&a->ts) != a))
		bad |= 4;
	/* its token works like any other */
	if (a && (lx_task_wake(a) != 1 || lx_task_park(0) != 0 || lx_task_park(0) != 1))
		bad |= 8;
	return bad;
}

unsigned long kt_sched_current_id(void);
unsigned long kt_sched_current_id(void)
{
	return (unsigned long)lx_current();
}
