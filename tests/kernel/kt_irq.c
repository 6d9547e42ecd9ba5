// SPDX-License-Identifier: GPL-2.0
/* Interrupt delivery: MSI/MSI-X grants and refusals, interrupt threads
 * woken by the doorbell page, masking, free_irq. Log lines are checked by
 * pci_irq_test.cc. */
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/workqueue.h>

#include "ktest.h"
#include "kt_pci.h"

#define BDF LX_BDF(0, 3, 0)
#define WAIT_NS 10000000000LL	/* generous bound on any wait */
#define BUDGET_NS 3000000000LL	/* time given to a race test's rounds */

static void known_function(void)
{
	kt_pci_reset();
	tb_add_82574l(BDF);
	lx_pdev_bdf = BDF;
}

/* ---- handlers ---- */

struct hstate {
	volatile unsigned int runs;	/* handler entries; futex word */
	volatile unsigned int thread_runs;
	volatile unsigned int gate;	/* 0: the handler waits here */
	int block;			/* wait on gate in the handler */
	irqreturn_t ret;
	int in_irq_seen;
	int batch_seen;
	long handler_tid, thread_tid;
	int order_ok;
	unsigned int irq_seen;
};

static irqreturn_t h_main(int irq, void *dev_id)
{
	struct hstate *h = dev_id;
	unsigned long long t0 = lx_os_now_ns();

	h->irq_seen = irq;
	h->handler_tid = lx_os_gettid();
	h->in_irq_seen = lx_in_irq();
	h->batch_seen = kt_thread_batch();
	/* must return at once on an interrupt thread */
	synchronize_irq(irq);
	__atomic_fetch_add(&h->runs, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&h->runs, 8);
	while (h->block && !h->gate && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_futex_wait(&h->gate, 0, WAIT_NS);
	return h->ret;
}

static irqreturn_t h_thread(int irq, void *dev_id)
{
	struct hstate *h = dev_id;

	h->thread_tid = lx_os_gettid();
	h->order_ok = h->runs > h->thread_runs;
	__atomic_fetch_add(&h->thread_runs, 1, __ATOMIC_SEQ_CST);
	return IRQ_HANDLED;
}

/* waits until the handler has run `n` times; 0 on time-out */
static int wait_runs(struct hstate *h, unsigned int n)
{
	unsigned long long t0 = lx_os_now_ns();

	for (;;) {
		unsigned int cur = h->runs;

		if (cur >= n)
			return 1;
		if (lx_os_now_ns() - t0 > WAIT_NS)
			return 0;
		lx_os_futex_wait(&h->runs, cur, 100000000LL);
	}
}

/* waits for a flag the interrupt thread sets without waking anyone */
static int wait_flag(volatile int *flag)
{
	unsigned long long t0 = lx_os_now_ns();

	while (!*flag) {
		if (lx_os_now_ns() - t0 > WAIT_NS)
			return 0;
		lx_os_yield();
	}
	return 1;
}

static void open_gate(struct hstate *h)
{
	h->gate = 1;
	lx_os_futex_wake(&h->gate, 8);
}

/* ---- grants ---- */

KTEST_FN(irq_msi_grants)
{
	static struct pci_dev other;
	struct tb_call c;

	known_function();
	KT_EXPECT_EQ(pci_enable_msi(&other), -ENODEV);
	/* a refused doorbell page: -19, and the next enable asks again */
	tb_refuse(LX_BROKER_IRQ_PAGE, 1, -1);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), -ENODEV);
	KT_EXPECT(lx_doorbell == NULL);
	/* vectors past the last doorbell word, and negative answers, refuse */
	tb_set_msi(LX_MAX_VECTORS);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), -ENOSPC);
	KT_EXPECT_EQ(tb_count(LX_BROKER_IRQ_PAGE), 2);
	KT_EXPECT(lx_doorbell != NULL);
	tb_set_msi(-1);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), -ENOSPC);
	KT_EXPECT(!lx_pdev.msi_enabled);

	tb_set_msi(2);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), 0);
	KT_EXPECT_EQ(lx_pdev.irq, 1002);
	KT_EXPECT(lx_pdev.msi_enabled);
	KT_EXPECT_EQ(lx_irqs[2].used, 1);
	KT_EXPECT_EQ(lx_irqs[2].irq, 1002);
	KT_EXPECT_EQ(lx_irqs[2].bdf, BDF);
	KT_EXPECT(lx_irqs[2].counter == &lx_doorbell[2]);
	/* the page is mapped once */
	KT_EXPECT_EQ(tb_count(LX_BROKER_IRQ_PAGE), 2);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), -EINVAL);

	pci_disable_msi(&lx_pdev);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_MSI_FREE, &c, 1), 1);
	KT_EXPECT_EQ(c.a0, 2);
	KT_EXPECT_EQ(lx_irqs[2].used, 0);
	/* back to the INTx line of the 82574L's pin A */
	KT_EXPECT_EQ(lx_pdev.irq, LX_IRQ_INTX);
	KT_EXPECT(!lx_pdev.msi_enabled);
	pci_disable_msi(&lx_pdev);	/* nothing enabled: nothing */
	KT_EXPECT_EQ(tb_count(LX_BROKER_MSI_FREE), 1);
	kt_pci_reset();
}

KTEST_FN(irq_msix_grants)
{
	struct msix_entry e[8];
	int i;

	known_function();
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, NULL, 3, 3), -EINVAL);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 3, 2), -EINVAL);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 0, 2), -EINVAL);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MSIX_ALLOC), 0);

	tb_refuse(LX_BROKER_MSIX_ALLOC, 1, -1);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 3, 3), -ENOSPC);

	/* a grant below minvec is handed back */
	tb_set_msix(0, 2);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 3, 3), -ENOSPC);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MSIX_FREE), 1);
	for (i = 0; i < LX_MAX_VECTORS; i++)
		KT_EXPECT_EQ(lx_irqs[i].used, 0);
	KT_EXPECT(!lx_pdev.msix_enabled);

	/* a grant past the last vector is refused too */
	tb_set_msix(LX_MAX_VECTORS - 2, 3);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 3, 3), -ENOSPC);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MSIX_FREE), 2);

	tb_set_msix(2, -1);
	for (i = 0; i < 8; i++)
		e[i].entry = 7 - i;	/* not read */
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 3, 3), 3);
	for (i = 0; i < 3; i++) {
		KT_EXPECT_EQ(e[i].vector, 1002 + i);
		KT_EXPECT_EQ(lx_irqs[2 + i].used, 1);
		KT_EXPECT_EQ(lx_irqs[2 + i].handle, 2 + i);
	}
	KT_EXPECT_EQ(lx_irqs[1].used, 0);
	KT_EXPECT_EQ(lx_irqs[5].used, 0);
	KT_EXPECT_EQ(lx_msix_first, 2);
	KT_EXPECT_EQ(lx_msix_n, 3);
	KT_EXPECT(lx_pdev.msix_enabled);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 1, 1), -EINVAL);
	/* MSI-X does not keep MSI off */
	tb_set_msi(0);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), 0);
	KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 1, 1), -EINVAL);
	pci_disable_msi(&lx_pdev);

	pci_disable_msix(&lx_pdev);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MSIX_FREE), 3);
	for (i = 0; i < LX_MAX_VECTORS; i++)
		KT_EXPECT_EQ(lx_irqs[i].used, 0);
	KT_EXPECT_EQ(lx_msix_first, -1);
	KT_EXPECT_EQ(lx_msix_n, 0);
	KT_EXPECT(!lx_pdev.msix_enabled);
	pci_disable_msix(&lx_pdev);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MSIX_FREE), 3);
	kt_pci_reset();
}

/* ---- requests and threads ---- */

static void msi_on(long v)
{
	known_function();
	tb_set_msi(v);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), 0);
}

KTEST_FN(irq_request_refusals)
{
	static struct hstate h1, h2;
	const int asker_batch = kt_thread_batch();

	memset(&h1, 0, sizeof(h1));
	msi_on(1);
	KT_EXPECT_EQ(request_irq(0, h_main, 0, "legacy", &h1), -EINVAL);
	KT_EXPECT_EQ(request_irq(999, h_main, 0, "x", &h1), -EINVAL);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "x", &h1), -EINVAL);
	KT_EXPECT_EQ(request_irq(1002, h_main, 0, "x", &h1), -EINVAL);	/* not allocated */
	KT_EXPECT_EQ(lx_irq_count(999), 0);
	KT_EXPECT_EQ(lx_irq_count(LX_IRQ_INTX), 0);

	h1.ret = IRQ_HANDLED;
	KT_EXPECT_EQ(request_irq(1001, h_main, 0, "kt-irq-first", &h1), 0);
	KT_EXPECT_EQ(request_irq(1001, h_main, 0, "kt-irq-second", &h2), -EBUSY);
	KT_EXPECT(lx_irqs[1].dev_id == &h1);
	KT_EXPECT(lx_irqs[1].group && lx_irqs[1].group->task);
	KT_EXPECT(strcmp(lx_irqs[1].group->task->name, "kt-irq-first") == 0);
	/* free with another dev_id: NULL, still installed and running */
	KT_EXPECT(free_irq(1001, &h2) == NULL);
	KT_EXPECT(free_irq(1003, &h1) == NULL);
	tb_ring(1, 1);
	KT_EXPECT(wait_runs(&h1, 1));
	KT_EXPECT_EQ(h2.runs, 0);
	KT_EXPECT_EQ(h1.irq_seen, 1001);
	KT_EXPECT_EQ(h1.in_irq_seen, 1);
	KT_EXPECT_EQ(lx_in_irq(), 0);
	KT_EXPECT(h1.handler_tid != lx_os_gettid());
	/* the interrupt thread is a batch thread; the one that asked stays
	 * as it was (ordinary, unless the tests run as batch threads) */
	KT_EXPECT_EQ(h1.batch_seen, 1);
	KT_EXPECT_EQ(kt_thread_batch(), asker_batch);
	KT_EXPECT(strcmp(free_irq(1001, &h1), "kt-irq-first") == 0);
	KT_EXPECT_EQ(lx_irqs[1].requested, 0);
	KT_EXPECT(lx_irqs[1].group == NULL);
	/* freed twice: nothing */
	KT_EXPECT(free_irq(1001, &h1) == NULL);
	/* the vector stays allocated and the count readable */
	KT_EXPECT_EQ(lx_irq_count(1001), 1);
	KT_EXPECT_EQ(request_irq(1001, h_main, 0, NULL, &h2), 0);
	KT_EXPECT(strcmp(lx_irqs[1].group->task->name, "irq") == 0);
	KT_EXPECT_EQ(lx_irq_count(1001), 0);
	KT_EXPECT(free_irq(1001, &h2) == NULL);	/* the name given was NULL */
	KT_EXPECT_EQ(lx_irqs[1].requested, 0);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* A burst while the handler runs is one more run, not one per doorbell;
 * doorbells rung before the request run nothing. */
KTEST_FN(irq_burst_coalescing)
{
	static struct hstate h;

	memset(&h, 0, sizeof(h));
	msi_on(3);
	tb_ring(3, 4);	/* before the request */
	h.block = 1;
	h.ret = IRQ_HANDLED;
	KT_EXPECT_EQ(request_irq(1003, h_main, 0, "kt-burst", &h), 0);
	KT_EXPECT_EQ(lx_irqs[3].seen0, 4);
	tb_ring(3, 1);
	KT_EXPECT(wait_runs(&h, 1));	/* run 1 holds in the handler */
	tb_ring(3, 5);
	open_gate(&h);
	KT_EXPECT(wait_runs(&h, 2));	/* the five are run 2 */
	tb_ring(3, 1);
	KT_EXPECT(wait_runs(&h, 3));
	/* free_irq joins the thread: nothing runs after it */
	KT_EXPECT(free_irq(1003, &h) != NULL);
	KT_EXPECT_EQ(h.runs, 3);
	KT_EXPECT_EQ(lx_irq_count(1003), 3);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* The interrupt thread waits in the host only where the host says it
 * serves IRQ_WAIT_SET (or, for a vector alone, IRQ_WAIT); a host that does
 * not say is tried, and its refusal taken. */
KTEST_FN(irq_wait_where_served)
{
	static struct hstate h;
	static const struct {
		bool ops_refused, groups_refused;
		int direct;
		long op;	/* the wait tried in the host */
	} cases[] = {
		/* the test broker says it has neither */
		{ false, false, LX_IRQ_ON_BELL, LX_BROKER_IRQ_WAIT_SET },
		{ true, false, LX_IRQ_WAIT_SET, LX_BROKER_IRQ_WAIT_SET },
		{ true, true, LX_IRQ_WAIT_SET, LX_BROKER_IRQ_WAIT_SET },
	};
	unsigned int c, t;
	struct lx_irq_group *g;

	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		memset(&h, 0, sizeof(h));
		h.ret = IRQ_HANDLED;
		msi_on(3);
		tb_clear_calls();
		if (cases[c].ops_refused)
			tb_refuse(LX_BROKER_OPS, -1, -38);
		if (cases[c].groups_refused)
			tb_refuse(LX_BROKER_IRQ_GROUP, -1, -38);
		KT_EXPECT_EQ(request_irq(1003, h_main, 0, "kt-wait", &h), 0);
		g = lx_irqs[3].group;
		/* the thread may have taken the refusal already */
		KT_EXPECT(g->direct == cases[c].direct || g->direct == LX_IRQ_ON_BELL);
		/* a ring before the thread's first wait is taken without one:
		 * where it tries the host, the bell goes once it has (nobody
		 * wakes on the broker's log, so it is looked at each 1 ms) */
		for (t = 0; cases[c].direct && g->direct && t < WAIT_NS / 1000000; t++)
			lx_os_sleep_ns(1000000);
		tb_ring(3, 1);
		KT_EXPECT(wait_runs(&h, 1));
		/* the refusal taken: on the bell */
		KT_EXPECT_EQ(g->direct, LX_IRQ_ON_BELL);
		KT_EXPECT(free_irq(1003, &h) != NULL);
		KT_EXPECT_EQ(tb_count(cases[c].op) > 0, cases[c].direct != LX_IRQ_ON_BELL);
		KT_EXPECT_EQ(tb_count(LX_BROKER_IRQ_WAIT), 0);
		pci_disable_msi(&lx_pdev);
		kt_pci_reset();
	}
}

/* waits until a thread sits in the host's IRQ_WAIT on vector v; 0 on
 * time-out */
static int wait_in_host(int v)
{
	unsigned long long t0 = lx_os_now_ns();

	while (!tb_irq_waiting(v)) {
		if (lx_os_now_ns() - t0 > WAIT_NS)
			return 0;
		lx_os_yield();
	}
	return 1;
}

/* A host that serves IRQ_WAIT but not IRQ_WAIT_SET: a vector alone waits
 * for its interrupts there, and delivery, disable/enable and free_irq
 * work as on the bell; refused at the call, the thread takes the bell.
 * With IRQ_GROUP served the thread sleeps on its own word instead. */
KTEST_FN(irq_wait_one_vector)
{
	static struct hstate h;
	static const struct {
		bool groups;		/* IRQ_GROUP served */
		bool wait_refused;	/* IRQ_WAIT listed, but refused when called */
		int direct;		/* how the thread waits */
	} cases[] = {
		{ false, false, LX_IRQ_WAIT_ONE },
		{ false, true, LX_IRQ_WAIT_ONE },
		{ true, false, LX_IRQ_ON_BELL },
	};
	unsigned int c;

	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		struct lx_irq_group *g;
		bool in_host = cases[c].direct == LX_IRQ_WAIT_ONE && !cases[c].wait_refused;

		memset(&h, 0, sizeof(h));
		h.ret = IRQ_HANDLED;
		msi_on(3);
		tb_serve_irq_wait(1);
		tb_clear_calls();
		if (!cases[c].groups)
			tb_refuse(LX_BROKER_IRQ_GROUP, -1, -38);
		/* refused once: still listed by OPS */
		if (cases[c].wait_refused)
			tb_refuse(LX_BROKER_IRQ_WAIT, 1, -22);
		KT_EXPECT_EQ(request_irq(1003, h_main, 0, "kt-wait-one", &h), 0);
		g = lx_irqs[3].group;
		/* where refused, the thread may have taken the refusal already */
		if (g->direct != cases[c].direct &&
		    !(cases[c].wait_refused && g->direct == LX_IRQ_ON_BELL))
			kt_fail(__FILE__, c, "how the thread waits");
		if (in_host && !wait_in_host(3))
			kt_fail(__FILE__, c, "the thread never waits in the host");

		tb_ring(3, 1);
		KT_EXPECT(wait_runs(&h, 1));
		if (in_host && !wait_in_host(3))
			kt_fail(__FILE__, c, "the thread does not wait in the host again");

		/* disabled: the interrupt waits for the enable, which runs it */
		disable_irq(1003);
		tb_ring(3, 2);
		KT_EXPECT(wait_flag(&lx_irqs[3].pending));
		KT_EXPECT_EQ(h.runs, 1);
		if (in_host && !wait_in_host(3))
			kt_fail(__FILE__, c, "disabled, the thread does not wait in the host");
		enable_irq(1003);
		KT_EXPECT(wait_runs(&h, 2));
		tb_ring(3, 1);
		KT_EXPECT(wait_runs(&h, 3));

		/* free_irq ends the thread's wait, wherever it is */
		if (in_host && !wait_in_host(3))
			kt_fail(__FILE__, c, "before the free, the thread is not in the host");
		KT_EXPECT(free_irq(1003, &h) != NULL);
		KT_EXPECT_EQ(tb_irq_waiting(3), 0);
		KT_EXPECT_EQ(h.runs, 3);
		KT_EXPECT_EQ(lx_irq_count(1003), 3);
		if ((tb_count(LX_BROKER_IRQ_WAIT) > 0) != (cases[c].direct == LX_IRQ_WAIT_ONE))
			kt_fail(__FILE__, c, "IRQ_WAIT tried where it should not be, or not tried");
		KT_EXPECT_EQ(tb_count(LX_BROKER_IRQ_WAIT_SET), 0);
		if (cases[c].wait_refused)
			KT_EXPECT_EQ(g->direct, LX_IRQ_ON_BELL);
		pci_disable_msi(&lx_pdev);
		kt_pci_reset();
	}
}

/* A workqueue whose first item an interrupt handler queues: its thread is
 * started by the interrupt thread, and must not take that thread's class. */
static struct {
	struct workqueue_struct *wq;
	struct work_struct w;
	volatile unsigned int ran;	/* futex word */
	int batch;
} kt_irq_wq;

static void kt_irq_wq_fn(struct work_struct *w)
{
	kt_irq_wq.batch = kt_thread_batch();
	__atomic_store_n(&kt_irq_wq.ran, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_irq_wq.ran, 1);
}

static irqreturn_t h_queues_work(int irq, void *dev_id)
{
	queue_work(kt_irq_wq.wq, &kt_irq_wq.w);
	return h_main(irq, dev_id);
}

KTEST_FN(irq_thread_starts_ordinary_threads)
{
	static struct hstate h;
	unsigned long long t0;

	memset(&h, 0, sizeof(h));
	h.ret = IRQ_HANDLED;
	kt_irq_wq.ran = 0;
	kt_irq_wq.batch = -1;
	INIT_WORK(&kt_irq_wq.w, kt_irq_wq_fn);
	kt_irq_wq.wq = alloc_workqueue("kt-irq-wq", 0, 0);
	KT_EXPECT(kt_irq_wq.wq != NULL);
	if (!kt_irq_wq.wq)
		return;
	msi_on(0);
	KT_EXPECT_EQ(request_irq(1000, h_queues_work, 0, "kt-irq-wq", &h), 0);
	tb_ring(0, 1);
	KT_EXPECT(wait_runs(&h, 1));
	t0 = lx_os_now_ns();
	while (!__atomic_load_n(&kt_irq_wq.ran, __ATOMIC_SEQ_CST) && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_futex_wait(&kt_irq_wq.ran, 0, 100000000LL);
	KT_EXPECT(free_irq(1000, &h) != NULL);
	KT_EXPECT_EQ(h.batch_seen, 1);
	KT_EXPECT_EQ(kt_irq_wq.ran, 1);
	/* the queue's thread has the class of the one that asked for the irq */
	KT_EXPECT_EQ(kt_irq_wq.batch, kt_thread_batch());
	destroy_workqueue(kt_irq_wq.wq);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* handler, then the threaded handler on the same thread when asked */
KTEST_FN(irq_threaded_handler)
{
	static struct hstate h;
	static const struct {
		irqreturn_t ret;
		int with_thread;
		unsigned int thread_runs;
	} cases[] = {
		{ IRQ_WAKE_THREAD, 1, 1 },
		{ IRQ_WAKE_THREAD, 0, 0 },
		{ IRQ_HANDLED, 1, 0 },
		{ IRQ_NONE, 1, 0 },
	};
	unsigned int i;

	msi_on(0);
	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(&h, 0, sizeof(h));
		h.ret = cases[i].ret;
		KT_EXPECT_EQ(request_threaded_irq(1000, h_main, cases[i].with_thread ? h_thread : NULL,
						  0, "kt-thr", &h), 0);
		tb_ring(0, 1);
		KT_EXPECT(wait_runs(&h, 1));
		KT_EXPECT(free_irq(1000, &h) != NULL);
		if (h.thread_runs != cases[i].thread_runs)
			kt_fail(__FILE__, i, "threaded handler runs");
		if (h.thread_runs && (!h.order_ok || h.thread_tid != h.handler_tid))
			kt_fail(__FILE__, i, "threaded handler order or thread");
	}
	/* a NULL handler runs nothing but the run is counted */
	KT_EXPECT_EQ(request_threaded_irq(1000, NULL, h_thread, 0, "kt-null", &h), 0);
	tb_ring(0, 1);
	{
		unsigned long long t0 = lx_os_now_ns();

		while (lx_irq_count(1000) < 1 && lx_os_now_ns() - t0 < WAIT_NS)
			lx_os_yield();
	}
	KT_EXPECT(free_irq(1000, &h) != NULL);
	KT_EXPECT_EQ(lx_irq_count(1000), 1);
	KT_EXPECT_EQ(h.thread_runs, 0);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* Masked doorbells are remembered and replayed once on the last enable. */
KTEST_FN(irq_disable_enable_replay)
{
	static struct hstate h;

	memset(&h, 0, sizeof(h));
	msi_on(4);
	h.ret = IRQ_HANDLED;
	KT_EXPECT_EQ(request_irq(1004, h_main, 0, "kt-mask", &h), 0);
	disable_irq(1004);
	disable_irq_nosync(1004);
	KT_EXPECT_EQ(lx_irqs[4].disabled, 2);
	tb_ring(4, 3);
	KT_EXPECT(wait_flag(&lx_irqs[4].pending));
	enable_irq(1004);
	KT_EXPECT_EQ(lx_irqs[4].disabled, 1);
	KT_EXPECT_EQ(lx_irqs[4].pending, 1);
	KT_EXPECT_EQ(h.runs, 0);
	enable_irq(1004);
	KT_EXPECT_EQ(lx_irqs[4].disabled, 0);
	KT_EXPECT(wait_runs(&h, 1));
	/* an enable without a disable keeps the depth at 0 */
	enable_irq(1004);
	KT_EXPECT_EQ(lx_irqs[4].disabled, 0);
	KT_EXPECT(disable_hardirq(1004));
	KT_EXPECT_EQ(lx_irqs[4].disabled, 1);
	enable_irq(1004);
	/* nothing pending: no run of its own */
	tb_ring(4, 1);
	KT_EXPECT(wait_runs(&h, 2));
	KT_EXPECT(free_irq(1004, &h) != NULL);
	KT_EXPECT_EQ(h.runs, 2);
	/* masking calls on unallocated numbers do nothing */
	disable_irq(1007);
	enable_irq(1007);
	synchronize_irq(1007);
	KT_EXPECT(disable_hardirq(1007));
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* synchronize_irq (and disable_irq) returns only after a running handler
 * has finished: the caller is seen blocking on the vector's lock word. */
static struct hstate sync_h;
static volatile unsigned int sync_done;
static volatile int sync_saw_finished;

static void sync_caller(void *arg)
{
	synchronize_irq(1005);
	/* the handler has counted its run before it blocked; it returns once
	 * the gate opens, and only then may we get here */
	sync_saw_finished = sync_h.gate;
	sync_done = 1;
	lx_os_futex_wake(&sync_done, 1);
}

KTEST_FN(irq_synchronize_waits_for_handler)
{
	unsigned long long t0;

	memset(&sync_h, 0, sizeof(sync_h));
	sync_done = 0;
	sync_saw_finished = 0;
	msi_on(5);
	sync_h.block = 1;
	sync_h.ret = IRQ_HANDLED;
	KT_EXPECT_EQ(request_irq(1005, h_main, 0, "kt-sync", &sync_h), 0);
	tb_ring(5, 1);
	KT_EXPECT(wait_runs(&sync_h, 1));
	KT_EXPECT_EQ(lx_os_thread_create(sync_caller, NULL), 0);
	/* the caller is parked on the lock the handler holds */
	t0 = lx_os_now_ns();
	while (lx_irqs[5].lock != 2 && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_yield();
	KT_EXPECT_EQ(lx_irqs[5].lock, 2);
	KT_EXPECT_EQ(sync_done, 0);
	open_gate(&sync_h);
	t0 = lx_os_now_ns();
	while (!sync_done && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_futex_wait(&sync_done, 0, 100000000LL);
	KT_EXPECT_EQ(sync_done, 1);
	KT_EXPECT_EQ(sync_saw_finished, 1);
	KT_EXPECT(free_irq(1005, &sync_h) != NULL);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* An enable that lands while the thread is recording a masked doorbell
 * must not lose it: every round's doorbell is run exactly once, whichever
 * side replays it. The enable is placed at varying distances from the ring
 * to sweep the thread's wake-up. */
KTEST_FN(irq_enable_races_masked_doorbell)
{
	static struct hstate h;
	unsigned long long t1;
	unsigned int i, lost = 0;

	memset(&h, 0, sizeof(h));
	msi_on(6);
	h.ret = IRQ_HANDLED;
	KT_EXPECT_EQ(request_irq(1006, h_main, 0, "kt-race", &h), 0);
	t1 = lx_os_now_ns();
	/* a slow or busy machine does fewer rounds */
	for (i = 1; i <= 60000 && !lost && lx_os_now_ns() - t1 < BUDGET_NS; i++) {
		unsigned long long t0;
		unsigned int spin = (i * 7919) % 4000;

		disable_irq_nosync(1006);
		tb_ring(6, 1);
		t0 = lx_os_now_ns();
		while (lx_os_now_ns() - t0 < spin)
			;
		enable_irq(1006);
		if (!wait_runs(&h, i))
			lost = i;
	}
	KT_EXPECT_EQ(lost, 0);
	KT_EXPECT(free_irq(1006, &h) != NULL);
	if (!lost)
		KT_EXPECT_EQ(h.runs, i - 1);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* enable_irq on one thread and disable_irq_nosync on another at the same
 * moment: the depth ends where the two steps leave it, never unmasked by
 * the enable's reset of an underflow. */
static volatile unsigned int depth_round, depth_done, depth_quit, depth_exited;

/* spins a little for a tight start, then lets the other thread have the
 * CPU on a busy machine; 0 on time-out */
static int depth_wait(volatile unsigned int *word, unsigned int want)
{
	unsigned long long t0 = lx_os_now_ns();
	unsigned int spins = 0;

	while (*word != want && !depth_quit) {
		if (++spins > 1000)
			lx_os_yield();
		if (lx_os_now_ns() - t0 > WAIT_NS)
			return 0;
	}
	return *word == want;
}

static void depth_enabler(void *arg)
{
	unsigned int rounds = (unsigned long)arg, i;

	for (i = 1; i <= rounds; i++) {
		if (!depth_wait(&depth_round, i))
			break;
		enable_irq(1007);
		__atomic_store_n(&depth_done, i, __ATOMIC_SEQ_CST);
	}
	__atomic_store_n(&depth_exited, 1, __ATOMIC_SEQ_CST);
}

KTEST_FN(irq_depth_enable_against_disable)
{
	const unsigned int rounds = 200000;
	unsigned long long t0;
	unsigned int i, bad = 0;

	depth_round = 0;
	depth_done = 0;
	depth_quit = 0;
	depth_exited = 0;
	msi_on(7);
	KT_EXPECT_EQ(lx_os_thread_create(depth_enabler, (void *)(unsigned long)rounds), 0);
	t0 = lx_os_now_ns();
	/* a slow or busy machine does fewer rounds */
	for (i = 1; i <= rounds && !bad && lx_os_now_ns() - t0 < BUDGET_NS; i++) {
		disable_irq_nosync(1007);	/* the enabler's disable */
		__atomic_store_n(&depth_round, i, __ATOMIC_SEQ_CST);
		disable_irq_nosync(1007);	/* ours, racing its enable */
		if (!depth_wait(&depth_done, i) || lx_irqs[7].disabled != 1)
			bad = i;
		enable_irq(1007);
		lx_irqs[7].disabled = 0;
	}
	KT_EXPECT_EQ(bad, 0);
	/* the enabler ends before the record goes */
	depth_quit = 1;
	t0 = lx_os_now_ns();
	while (!depth_exited && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_yield();
	KT_EXPECT(depth_exited);
	pci_disable_msi(&lx_pdev);
	kt_pci_reset();
}

/* Grants up to the last of the LX_MAX_VECTORS doorbell words are taken,
 * any past it refused. */
KTEST_FN(irq_vector_limit)
{
	static const struct {
		long first, count;
		int result;
	} cases[] = {
		{ 0, LX_MAX_VECTORS, LX_MAX_VECTORS },
		{ LX_MAX_VECTORS - 1, 1, 1 },
		{ 1, LX_MAX_VECTORS, -ENOSPC },
		{ LX_MAX_VECTORS, 1, -ENOSPC },
	};
	struct msix_entry e[LX_MAX_VECTORS + 1];
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		int rc;

		known_function();
		tb_set_msix(cases[i].first, cases[i].count);
		rc = pci_enable_msix_range(&lx_pdev, e, 1, LX_MAX_VECTORS + 1);
		KT_EXPECT_EQ(rc, cases[i].result);
		if (rc > 0)
			KT_EXPECT_EQ(e[rc - 1].vector, 1000 + cases[i].first + rc - 1);
		pci_disable_msix(&lx_pdev);
	}
	kt_pci_reset();
}

/* ---- the legacy INTx line ---- */

/* waits until the broker has seen `n` calls of op; 0 on time-out */
static int wait_calls(long op, int n)
{
	unsigned long long t0 = lx_os_now_ns();

	while (tb_count(op) < n) {
		if (lx_os_now_ns() - t0 > WAIT_NS)
			return 0;
		lx_os_yield();
	}
	return 1;
}

/* pdev->irq names the line only for a function with a pin */
KTEST_FN(irq_intx_pin)
{
	static const struct {
		unsigned char pin;
		unsigned int irq;
	} cases[] = {
		{ 0, 0 }, { 1, LX_IRQ_INTX }, { 4, LX_IRQ_INTX }, { 5, 0 }, { 0xFF, 0 },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		known_function();
		tb_cfg(BDF)[PCI_INTERRUPT_PIN] = cases[i].pin;
		if (lx_irq_legacy(&lx_pdev) != cases[i].irq)
			kt_fail(__FILE__, i, "pdev->irq for the pin");
	}
	/* a refused read is no pin */
	known_function();
	tb_refuse(LX_BROKER_CFG_READ, -1, -5);
	KT_EXPECT_EQ(lx_irq_legacy(&lx_pdev), 0);
	kt_pci_reset();
}

/* The first request wires the line, every handler run unmasks it, a run
 * held while disabled unmasks only when enable_irq replays it, and
 * free_irq releases the line. */
KTEST_FN(irq_intx_line)
{
	static struct hstate h;
	struct tb_call c[4];

	memset(&h, 0, sizeof(h));
	known_function();
	lx_pdev.irq = lx_irq_legacy(&lx_pdev);
	KT_EXPECT_EQ(lx_pdev.irq, LX_IRQ_INTX);
	tb_set_intx(3);
	h.ret = IRQ_HANDLED;
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, IRQF_SHARED, "kt-intx", &h), 0);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_INTX_ALLOC, c, 4), 1);
	KT_EXPECT_EQ(c[0].a0, BDF);
	KT_EXPECT_EQ(lx_intx_vector, 3);
	KT_EXPECT(lx_irqs[3].intx && lx_irqs[3].used && lx_irqs[3].requested);
	KT_EXPECT_EQ(lx_irqs[3].irq, LX_IRQ_INTX);
	/* the vector answers to the line's number only */
	KT_EXPECT_EQ(request_irq(1003, h_main, 0, "kt-vector", &h), -EINVAL);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "kt-again", &h), -EBUSY);
	/* unmasked once at the request: an interrupt before it may have masked it */
	KT_EXPECT_EQ(tb_count(LX_BROKER_INTX_UNMASK), 1);

	tb_ring(3, 2);
	KT_EXPECT(wait_runs(&h, 1));
	KT_EXPECT(wait_calls(LX_BROKER_INTX_UNMASK, 2));
	KT_EXPECT_EQ(h.irq_seen, LX_IRQ_INTX);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_INTX_UNMASK, c, 4), 2);
	KT_EXPECT_EQ(c[1].a0, 3);

	/* masked: the run waits, and so does the unmask */
	disable_irq(LX_IRQ_INTX);
	tb_ring(3, 1);
	KT_EXPECT(wait_flag(&lx_irqs[3].pending));
	KT_EXPECT_EQ(h.runs, 1);
	KT_EXPECT_EQ(tb_count(LX_BROKER_INTX_UNMASK), 2);
	enable_irq(LX_IRQ_INTX);
	KT_EXPECT(wait_runs(&h, 2));
	KT_EXPECT(wait_calls(LX_BROKER_INTX_UNMASK, 3));

	KT_EXPECT(strcmp(free_irq(LX_IRQ_INTX, &h), "kt-intx") == 0);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_INTX_FREE, c, 4), 1);
	KT_EXPECT_EQ(c[0].a0, 3);
	KT_EXPECT_EQ(tb_count(LX_BROKER_INTX_UNMASK), 3);
	KT_EXPECT_EQ(lx_intx_vector, -1);
	KT_EXPECT(!lx_irqs[3].used && !lx_irqs[3].intx);
	KT_EXPECT_EQ(lx_irq_count(LX_IRQ_INTX), 2);
	/* masking calls on the released line do nothing */
	disable_irq(LX_IRQ_INTX);
	enable_irq(LX_IRQ_INTX);
	KT_EXPECT(free_irq(LX_IRQ_INTX, &h) == NULL);

	/* requested again: wired again, possibly elsewhere */
	tb_set_intx(0);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, IRQF_SHARED, NULL, &h), 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_INTX_ALLOC), 2);
	KT_EXPECT_EQ(lx_intx_vector, 0);
	KT_EXPECT(free_irq(LX_IRQ_INTX, &h) == NULL);
	KT_EXPECT_EQ(tb_count(LX_BROKER_INTX_FREE), 2);
	kt_pci_reset();
}

/* The line is not there with MSI on or without a pin; the broker's
 * refusals and out-of-range answers fail the request; a refused unmask is
 * said once. */
KTEST_FN(irq_intx_refusals)
{
	static struct hstate h;

	memset(&h, 0, sizeof(h));
	h.ret = IRQ_HANDLED;
	known_function();
	tb_cfg(BDF)[PCI_INTERRUPT_PIN] = 0;
	lx_pdev.irq = lx_irq_legacy(&lx_pdev);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "kt-nopin", &h), -EINVAL);

	known_function();
	lx_pdev.irq = lx_irq_legacy(&lx_pdev);
	tb_set_msi(2);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), 0);
	KT_EXPECT_EQ(lx_pdev.irq, 1002);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "kt-msi-on", &h), -EINVAL);
	/* a driver's fallback finds the line again in pdev->irq */
	pci_disable_msi(&lx_pdev);
	KT_EXPECT_EQ(lx_pdev.irq, LX_IRQ_INTX);
	KT_EXPECT_EQ(tb_count(LX_BROKER_INTX_ALLOC), 0);

	tb_refuse(LX_BROKER_INTX_ALLOC, 1, -16);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "kt-refused", &h), -EINVAL);
	tb_set_intx(LX_MAX_VECTORS);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "kt-beyond", &h), -EINVAL);
	KT_EXPECT_EQ(lx_intx_vector, -1);

	tb_set_intx(1);
	tb_refuse(LX_BROKER_INTX_UNMASK, -1, -5);
	KT_EXPECT_EQ(request_irq(LX_IRQ_INTX, h_main, 0, "kt-unmask", &h), 0);
	tb_ring(1, 1);
	KT_EXPECT(wait_runs(&h, 1));
	tb_ring(1, 1);
	KT_EXPECT(wait_runs(&h, 2));
	KT_EXPECT(wait_calls(LX_BROKER_INTX_UNMASK, 3));
	KT_EXPECT(free_irq(LX_IRQ_INTX, &h) != NULL);
	kt_pci_reset();
}

/* ---- one thread for the vectors of a queue ---- */

/* e1000e's three vectors, as the driver names and requests them */
static const char *const queue_names[] = { "kt0-rx-0", "kt0-tx-0", "kt0" };
#define QUEUE_VECTORS 3

static struct hstate qh[QUEUE_VECTORS];

/* MSI-X vectors 0..2 requested with queue_names; the broker's IRQ_GROUP
 * refused for good when `alone` */
static void queue_on(bool alone)
{
	int i;

	known_function();
	memset(qh, 0, sizeof(qh));
	if (alone)
		tb_refuse(LX_BROKER_IRQ_GROUP, -1, -38);
	tb_set_msix(0, QUEUE_VECTORS);
	{
		struct msix_entry e[QUEUE_VECTORS];

		KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, QUEUE_VECTORS, QUEUE_VECTORS),
			     QUEUE_VECTORS);
	}
	for (i = 0; i < QUEUE_VECTORS; i++) {
		qh[i].ret = IRQ_HANDLED;
		KT_EXPECT_EQ(request_irq(1000 + i, h_main, 0, queue_names[i], &qh[i]), 0);
	}
}

static void queue_off(void)
{
	int i;

	for (i = 0; i < QUEUE_VECTORS; i++)
		free_irq(1000 + i, &qh[i]);
	pci_disable_msix(&lx_pdev);
	kt_pci_reset();
}

/* A burst on two vectors of a queue wakes its one thread once, which runs
 * both handlers; a host that rings no thread's word gives each vector a
 * thread of its own, woken on its own. */
KTEST_FN(irq_queue_burst_one_wake)
{
	static const struct {
		bool alone;
		int threads;
	} cases[] = { { false, 1 }, { true, 2 } };
	static const int burst[] = { 0, 1 };
	unsigned int c;

	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		struct lx_irq_group *g0, *g1;
		unsigned long w0, w1;

		queue_on(cases[c].alone);
		g0 = lx_irqs[0].group;
		g1 = lx_irqs[1].group;
		KT_EXPECT_EQ(g0 == g1 && g1 == lx_irqs[2].group, cases[c].threads == 1);
		/* a thread that is not asleep yet takes the burst without a wake */
		lx_os_sleep_ns(20000000);
		w0 = g0->wakes;
		w1 = g1->wakes;
		tb_ring_set(burst, ARRAY_SIZE(burst));
		KT_EXPECT(wait_runs(&qh[0], 1));
		KT_EXPECT(wait_runs(&qh[1], 1));
		if (cases[c].threads == 1) {
			KT_EXPECT(g0->wakes - w0 <= 1);
			KT_EXPECT_EQ(qh[0].handler_tid, qh[1].handler_tid);
		} else {
			KT_EXPECT(qh[0].handler_tid != qh[1].handler_tid);
			KT_EXPECT(g0->wakes - w0 <= 1 && g1->wakes - w1 <= 1);
		}
		/* each handler with its own irq and dev_id, in irq context */
		KT_EXPECT_EQ(qh[0].irq_seen, 1000);
		KT_EXPECT_EQ(qh[1].irq_seen, 1001);
		KT_EXPECT_EQ(qh[0].in_irq_seen, 1);
		KT_EXPECT_EQ(qh[2].runs, 0);
		KT_EXPECT_EQ(lx_irq_count(1000), 1);
		KT_EXPECT_EQ(lx_irq_count(1001), 1);
		if (qh[0].runs != 1 || qh[1].runs != 1)
			kt_fail(__FILE__, c, "one run per vector of the burst");
		queue_off();
	}
}

/* The queue a vector joins, by its name: a queue's RX, TX and other-cause
 * vectors together, the N-th queue's apart. */
KTEST_FN(irq_queue_of_names)
{
	static const struct {
		int n;
		const char *names[5];
		int group[5];	/* the first vector of the same thread */
	} cases[] = {
		{ 3, { "eth0-rx-0", "eth0-tx-0", "eth0" }, { 0, 0, 0 } },
		/* igb: the other-cause vector first, then a vector per queue */
		{ 4, { "eth0", "eth0-TxRx-0", "eth0-TxRx-1", "eth0-TxRx-2" }, { 0, 0, 2, 3 } },
		/* vmxnet3 numbers its vectors, not its queues */
		{ 5, { "eth0-tx-0", "eth0-tx-1", "eth0-rx-2", "eth0-rx-3", "eth0-event-4" },
		  { 0, 1, 0, 1, 0 } },
		{ 5, { "virtio0-config", "virtio0-input.0", "virtio0-output.0", "virtio0-input.1",
		       "virtio0-output.1" }, { 0, 0, 0, 3, 3 } },
		{ 2, { NULL, NULL }, { 0, 1 } },
	};
	static struct hstate h[5];
	unsigned int c, i, n;

	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		struct msix_entry e[5];

		known_function();
		tb_set_msix(0, 5);
		KT_EXPECT_EQ(pci_enable_msix_range(&lx_pdev, e, 5, 5), 5);
		n = cases[c].n;
		for (i = 0; i < n; i++)
			KT_EXPECT_EQ(request_irq(1000 + i, h_main, 0, cases[c].names[i], &h[i]), 0);
		for (i = 0; i < n; i++)
			if (lx_irqs[i].group != lx_irqs[cases[c].group[i]].group)
				kt_fail(__FILE__, c * 10 + i, "the vector's thread");
		for (i = 0; i < n; i++)
			free_irq(1000 + i, &h[i]);
		for (i = 0; i < LX_MAX_VECTORS; i++)
			KT_EXPECT_EQ(lx_irq_groups[i].used, 0);
		pci_disable_msix(&lx_pdev);
		kt_pci_reset();
	}
}

/* disable_irq of one vector of a queue: the others run on, and its own
 * interrupts come back as exactly one run at the enable. */
KTEST_FN(irq_queue_disable_one)
{
	queue_on(false);
	disable_irq(1000);
	tb_ring(0, 3);
	tb_ring(1, 1);
	KT_EXPECT(wait_runs(&qh[1], 1));
	KT_EXPECT(wait_flag(&lx_irqs[0].pending));
	KT_EXPECT_EQ(qh[0].runs, 0);
	enable_irq(1000);
	KT_EXPECT(wait_runs(&qh[0], 1));
	tb_ring(1, 1);
	KT_EXPECT(wait_runs(&qh[1], 2));
	tb_ring(2, 1);
	KT_EXPECT(wait_runs(&qh[2], 1));
	KT_EXPECT_EQ(qh[0].runs, 1);
	KT_EXPECT_EQ(lx_irq_count(1000), 1);
	queue_off();
}

/* synchronize_irq of a vector waits for its own handler only: not for
 * another vector's of the same thread. free_irq of a vector whose thread
 * is held in another vector's handler returns at once, too. */
static volatile unsigned int qsync_done;
static void qsync_caller(void *arg)
{
	synchronize_irq((unsigned int)(unsigned long)arg);
	qsync_done = 1;
	lx_os_futex_wake(&qsync_done, 1);
}

static int wait_word(volatile unsigned int *w)
{
	unsigned long long t0 = lx_os_now_ns();

	while (!*w && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_futex_wait(w, 0, 100000000LL);
	return *w != 0;
}

KTEST_FN(irq_queue_synchronize_per_vector)
{
	unsigned long long t0;

	queue_on(false);
	qh[0].block = 1;
	tb_ring(0, 1);
	KT_EXPECT(wait_runs(&qh[0], 1));	/* held in vector 0's handler */
	qsync_done = 0;
	KT_EXPECT_EQ(lx_os_thread_create(qsync_caller, (void *)1001UL), 0);
	KT_EXPECT(wait_word(&qsync_done));
	KT_EXPECT(strcmp(free_irq(1002, &qh[2]), "kt0") == 0);
	qsync_done = 0;
	KT_EXPECT_EQ(lx_os_thread_create(qsync_caller, (void *)1000UL), 0);
	t0 = lx_os_now_ns();
	while (lx_irqs[0].lock != 2 && lx_os_now_ns() - t0 < WAIT_NS)
		lx_os_yield();
	KT_EXPECT_EQ(lx_irqs[0].lock, 2);
	KT_EXPECT_EQ(qsync_done, 0);
	open_gate(&qh[0]);
	KT_EXPECT(wait_word(&qsync_done));
	KT_EXPECT(request_irq(1002, h_main, 0, "kt0", &qh[2]) == 0);
	queue_off();
}

/* Vectors leave and join a running thread in any order: a freed vector's
 * handler runs no more while the others' do, a vector requested again
 * joins the thread, and the thread ends with its last vector. */
KTEST_FN(irq_queue_free_and_request_orders)
{
	static const int orders[][QUEUE_VECTORS] = {
		{ 0, 1, 2 }, { 2, 1, 0 }, { 1, 0, 2 },
	};
	unsigned int c;
	int k;

	for (c = 0; c < ARRAY_SIZE(orders); c++) {
		struct lx_irq_group *g;
		unsigned int before[QUEUE_VECTORS];

		queue_on(false);
		g = lx_irqs[0].group;
		for (k = 0; k < QUEUE_VECTORS - 1; k++) {
			int gone = orders[c][k], v;

			KT_EXPECT(free_irq(1000 + gone, &qh[gone]) != NULL);
			KT_EXPECT(lx_irqs[gone].group == NULL);
			for (v = 0; v < QUEUE_VECTORS; v++)
				before[v] = qh[v].runs;
			for (v = 0; v < QUEUE_VECTORS; v++)
				tb_ring(v, 1);
			for (v = 0; v < QUEUE_VECTORS; v++)
				if (lx_irqs[v].requested && !wait_runs(&qh[v], before[v] + 1))
					kt_fail(__FILE__, c * 10 + v, "a vector left running");
			if (qh[gone].runs != before[gone])
				kt_fail(__FILE__, c * 10 + gone, "a freed vector ran");
			KT_EXPECT(g->used && g->task);
		}
		/* requested again: on the same thread */
		k = orders[c][0];
		KT_EXPECT_EQ(request_irq(1000 + k, h_main, 0, queue_names[k], &qh[k]), 0);
		KT_EXPECT(lx_irqs[k].group == g);
		before[k] = qh[k].runs;
		tb_ring(k, 1);
		KT_EXPECT(wait_runs(&qh[k], before[k] + 1));
		queue_off();
		KT_EXPECT_EQ(g->used, 0);
	}
}
