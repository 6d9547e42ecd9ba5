// SPDX-License-Identifier: GPL-2.0
/* Per-thread views of the per-CPU variables (lx_percpu.cc): a started
 * thread's softnet_data is its own, every other per-CPU variable is the
 * one all threads share, whichever view reaches it. */
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include "ktest.h"
#include <lx_kshim.h>

/* a per-CPU variable of the test's own, on the shared pages */
static DEFINE_PER_CPU(unsigned long, kt_pcpu_word);

#define KT_PCPU_WAIT_NS 5000000000LL

/* One started thread's steps, each a futex word the other side waits on. */
struct kt_pcpu_run {
	void (*body)(struct kt_pcpu_run *r);
	volatile unsigned int ready;	/* the thread did its first part */
	volatile unsigned int go;	/* the test let it go on */
	volatile unsigned int done;
	int own, more, preempt, is_current, same_ptr, cpu;
	unsigned long word;
	struct kt_pcpu_run *child;	/* started by this thread */
};

static void kt_pcpu_say(volatile unsigned int *w)
{
	__atomic_store_n(w, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(w, 1);
}

static bool kt_pcpu_heard(volatile unsigned int *w)
{
	unsigned long long end = lx_os_now_ns() + KT_PCPU_WAIT_NS;

	while (!__atomic_load_n(w, __ATOMIC_SEQ_CST)) {
		if (lx_os_now_ns() > end)
			return false;
		lx_os_futex_wait(w, 0, 100000000LL);
	}
	return true;
}

static void kt_pcpu_entry(void *arg)
{
	struct kt_pcpu_run *r = arg;

	r->body(r);
	kt_pcpu_say(&r->done);
}

static bool kt_pcpu_start(struct kt_pcpu_run *r, void (*body)(struct kt_pcpu_run *r))
{
	r->body = body;
	r->own = r->more = -1;
	return lx_os_thread_create(kt_pcpu_entry, r) == 0;
}

/* says "more follows" in its view, and reads it back once let go */
static void kt_pcpu_more_holder(struct kt_pcpu_run *r)
{
	r->own = lx_os_percpu_own();
	__this_cpu_write(softnet_data.xmit.more, 1);
	kt_pcpu_say(&r->ready);
	kt_pcpu_heard(&r->go);
	r->more = netdev_xmit_more();
	__this_cpu_write(softnet_data.xmit.more, 0);
}

/* reads what its view says */
static void kt_pcpu_more_reader(struct kt_pcpu_run *r)
{
	r->own = lx_os_percpu_own();
	r->more = netdev_xmit_more();
}

/* A started thread's "more follows" is its own: neither the main thread
 * (the shared copy) nor another started thread hears it, and it does not
 * hear the main thread's. */
KTEST_FN(percpu_softnet_is_each_threads)
{
	static struct kt_pcpu_run holder, reader;

	memset(&holder, 0, sizeof(holder));
	memset(&reader, 0, sizeof(reader));
	KT_EXPECT_EQ(lx_os_percpu_own(), 0);
	KT_EXPECT(kt_pcpu_start(&holder, kt_pcpu_more_holder));
	KT_EXPECT(kt_pcpu_heard(&holder.ready));
	KT_EXPECT(!netdev_xmit_more());
	KT_EXPECT(kt_pcpu_start(&reader, kt_pcpu_more_reader));
	KT_EXPECT(kt_pcpu_heard(&reader.done));
	/* the main thread's own "more", in the shared copy */
	__this_cpu_write(softnet_data.xmit.more, 1);
	kt_pcpu_say(&holder.go);
	KT_EXPECT(kt_pcpu_heard(&holder.done));
	KT_EXPECT(netdev_xmit_more());
	__this_cpu_write(softnet_data.xmit.more, 0);
	KT_EXPECT_EQ(holder.own, 1);
	KT_EXPECT_EQ(holder.more, 1);
	KT_EXPECT_EQ(reader.own, 1);
	KT_EXPECT_EQ(reader.more, 0);
}

/* writes through its view, then reads what the main thread wrote */
static void kt_pcpu_sharer(struct kt_pcpu_run *r)
{
	r->own = lx_os_percpu_own();
	this_cpu_write(kt_pcpu_word, 0x5eed);
	preempt_disable_notrace();
	kt_pcpu_say(&r->ready);
	kt_pcpu_heard(&r->go);
	preempt_enable_notrace();
	r->word = this_cpu_read(kt_pcpu_word);
	r->is_current = current == &lx_shared_current;
	r->same_ptr = this_cpu_ptr(&kt_pcpu_word) == &kt_pcpu_word;
	r->cpu = smp_processor_id();
}

/* Every other per-CPU variable is one for all: a write through a view is
 * the main thread's, and the other way round; the preemption counter,
 * `current`, the CPU number and this_cpu_ptr() are the shared ones. */
KTEST_FN(percpu_the_rest_is_shared)
{
	static struct kt_pcpu_run r;
	int before = preempt_count();

	memset(&r, 0, sizeof(r));
	this_cpu_write(kt_pcpu_word, 1);
	KT_EXPECT(kt_pcpu_start(&r, kt_pcpu_sharer));
	KT_EXPECT(kt_pcpu_heard(&r.ready));
	KT_EXPECT_EQ(this_cpu_read(kt_pcpu_word), 0x5eed);
	KT_EXPECT_EQ(READ_ONCE(kt_pcpu_word), 0x5eed);
	KT_EXPECT_EQ(preempt_count(), before + 1);
	this_cpu_write(kt_pcpu_word, 0xfeed);
	kt_pcpu_say(&r.go);
	KT_EXPECT(kt_pcpu_heard(&r.done));
	KT_EXPECT_EQ(preempt_count(), before);
	KT_EXPECT_EQ(r.own, 1);
	KT_EXPECT_EQ(r.word, 0xfeed);
	KT_EXPECT_EQ(r.is_current, 1);
	KT_EXPECT_EQ(r.same_ptr, 1);
	KT_EXPECT_EQ(r.cpu, smp_processor_id());
}

/* says "more follows", then starts a thread of its own and waits for it */
static void kt_pcpu_parent(struct kt_pcpu_run *r)
{
	r->own = lx_os_percpu_own();
	__this_cpu_write(softnet_data.xmit.more, 1);
	if (kt_pcpu_start(r->child, kt_pcpu_more_reader))
		kt_pcpu_heard(&r->child->done);
	r->more = netdev_xmit_more();
	__this_cpu_write(softnet_data.xmit.more, 0);
}

/* A thread starts with its own view, not its creator's (whose GS base a
 * new thread inherits). */
KTEST_FN(percpu_a_view_is_not_inherited)
{
	static struct kt_pcpu_run parent, child;

	memset(&parent, 0, sizeof(parent));
	memset(&child, 0, sizeof(child));
	parent.child = &child;
	KT_EXPECT(kt_pcpu_start(&parent, kt_pcpu_parent));
	KT_EXPECT(kt_pcpu_heard(&parent.done));
	KT_EXPECT(kt_pcpu_heard(&child.done));
	KT_EXPECT_EQ(parent.own, 1);
	KT_EXPECT_EQ(parent.more, 1);
	KT_EXPECT_EQ(child.own, 1);
	KT_EXPECT_EQ(child.more, 0);
}

/* reads its view, then leaves "more follows" set in it */
static void kt_pcpu_leaves_more(struct kt_pcpu_run *r)
{
	kt_pcpu_more_reader(r);
	__this_cpu_write(softnet_data.xmit.more, 1);
}

/* A view goes back when its thread's function returns: many more threads
 * than there are views, one after another, each get one, and none hears
 * what the one before left in it. */
KTEST_FN(percpu_views_come_back)
{
	static struct kt_pcpu_run r;
	int i, owned = 0, clean = 0;

	for (i = 0; i < 200; i++) {
		memset(&r, 0, sizeof(r));
		if (!kt_pcpu_start(&r, kt_pcpu_leaves_more))
			break;
		if (!kt_pcpu_heard(&r.done))
			break;
		owned += r.own == 1;
		clean += r.more == 0;
	}
	KT_EXPECT_EQ(owned, 200);
	KT_EXPECT_EQ(clean, 200);
}
