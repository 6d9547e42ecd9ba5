// SPDX-License-Identifier: GPL-2.0
/* Interrupt delivery: MSI and MSI-X vectors granted by the broker, or the
 * function's legacy INTx line wired to a vector at request_irq; one
 * interrupt thread per device queue, serving the queue's vectors, woken by
 * their words in the doorbell page (or in the host). Broker vector v is
 * Linux irq 1000 + v; the INTx line is LX_IRQ_INTX on whichever vector the
 * broker gave it. */
#include <linux/atomic.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/sched.h>

#include <lx_kshim.h>
#include "lx_net.h"
#include "lx_pci.h"
#include <lx_broker.h>


struct lx_irq lx_irqs[LX_MAX_VECTORS];
struct lx_irq_group lx_irq_groups[LX_MAX_VECTORS];
/* the group table, taken by request_irq and free_irq */
static volatile unsigned int lx_irq_groups_lock;
volatile unsigned int *lx_doorbell;
int lx_msix_first = -1;
int lx_msix_n;
int lx_intx_vector = -1;
/* the INTx line's handler runs, kept past its free like a vector's */
static unsigned long lx_intx_count;
static __thread int lx_irq_ctx __attribute__((tls_model("local-exec")));

static struct lx_irq *lx_irq_get(unsigned int irq)
{
	unsigned int v = irq - LX_IRQ_BASE;

	if (irq == LX_IRQ_INTX)
		return lx_intx_vector >= 0 ? &lx_irqs[lx_intx_vector] : NULL;
	/* the vector under a requested line answers only to the line's number */
	if (v >= LX_MAX_VECTORS || !lx_irqs[v].used || lx_irqs[v].intx)
		return NULL;
	return &lx_irqs[v];
}

/**
 * lx_irq_legacy() - the irq number binding stores in pdev->irq
 * @dev: the function, its configuration space readable
 *
 * Return: LX_IRQ_INTX for a function with an interrupt pin (INTA to
 * INTD), else 0; a failed read of the pin is no pin
 */
unsigned int lx_irq_legacy(struct pci_dev *dev)
{
	u8 pin = 0;

	/* pins 1-4 are INTA-INTD; 0 is none, and a failed read all-ones */
	if (pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin) || pin < 1 || pin > 4)
		return 0;
	return LX_IRQ_INTX;
}

static int lx_irq_page_once(void)
{
	void *va;

	if (lx_doorbell)
		return 0;
	va = lx_os_reserve(LX_DOORBELL_BYTES);
	if (!va)
		return -ENOMEM;
	if (lx_broker_call(LX_BROKER_IRQ_PAGE, (long)va, 0, 0, 0) < 0) {
		lx_log("[lx_irq] broker IRQ_PAGE failed\n");
		/* the host mapped nothing there; a retry reserves afresh */
		lx_os_unreserve(va, LX_DOORBELL_BYTES);
		return -ENODEV;
	}
	lx_doorbell = va;
	return 0;
}

static void lx_irq_setup(int v, unsigned int bdf)
{
	struct lx_irq *r = &lx_irqs[v];

	memset(r, 0, sizeof(*r));
	r->used = 1;
	r->handle = v;
	r->irq = LX_IRQ_BASE + v;
	r->bdf = bdf;
	r->counter = &lx_doorbell[v];
}

int pci_enable_msi(struct pci_dev *dev)
{
	unsigned int bdf = lx_pci_bdf_of(dev);
	long v;

	if (bdf == LX_BDF_NONE)
		return -ENODEV;
	if (dev->msi_enabled)
		return -EINVAL;
	if (lx_irq_page_once())
		return -ENODEV;
	v = lx_broker_call(LX_BROKER_MSI_ALLOC, bdf, 0, 0, 0);
	if ((unsigned long)v >= LX_MAX_VECTORS) {
		lx_log("[lx_irq] broker MSI_ALLOC refused\n");
		return -ENOSPC;
	}
	lx_irq_setup(v, bdf);
	dev->irq = LX_IRQ_BASE + v;
	dev->msi_enabled = 1;
	lx_log("[lx_irq] MSI enabled by the broker, linux irq ");
	lx_log_u(dev->irq);
	lx_log("\n");
	return 0;
}

void pci_disable_msi(struct pci_dev *dev)
{
	struct lx_irq *r;

	if (!dev->msi_enabled)
		return;
	r = lx_irq_get(dev->irq);
	if (!r)
		return;
	lx_broker_call(LX_BROKER_MSI_FREE, r->handle, 0, 0, 0);
	r->used = 0;
	dev->msi_enabled = 0;
	/* back to the legacy line, as Linux restores it: a driver falls back
	 * to request_irq(pdev->irq) */
	dev->irq = lx_irq_legacy(dev);
}

int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec)
{
	unsigned int bdf = lx_pci_bdf_of(dev);
	long first, n;
	int i;

	if (bdf == LX_BDF_NONE || !entries || maxvec < minvec || minvec <= 0 ||
	    dev->msi_enabled || dev->msix_enabled)
		return -EINVAL;
	if (lx_irq_page_once())
		return -ENODEV;
	first = lx_broker_call(LX_BROKER_MSIX_ALLOC, bdf, maxvec, 0, 0);
	if (first < 0) {
		lx_log("[lx_irq] broker MSIX_ALLOC refused\n");
		return -ENOSPC;
	}
	n = lx_broker_call(LX_BROKER_MSIX_COUNT, bdf, 0, 0, 0);
	if (n < minvec) {
		lx_broker_call(LX_BROKER_MSIX_FREE, bdf, 0, 0, 0);
		return -ENOSPC;
	}
	/* A grant beyond what was asked or beyond the eight doorbell words
	 * would index past the records: refuse it like a short one. */
	if (n > maxvec || first + n > LX_MAX_VECTORS) {
		lx_log("[lx_irq] broker MSI-X grant out of range: refused\n");
		lx_broker_call(LX_BROKER_MSIX_FREE, bdf, 0, 0, 0);
		return -ENOSPC;
	}
	for (i = 0; i < n; i++) {
		lx_irq_setup(first + i, bdf);
		entries[i].vector = LX_IRQ_BASE + first + i;
	}
	lx_msix_first = first;
	lx_msix_n = n;
	dev->msix_enabled = 1;
	lx_log("[lx_irq] MSI-X enabled by the broker: ");
	lx_log_u(n);
	lx_log(" vectors, linux irqs from ");
	lx_log_u(LX_IRQ_BASE + first);
	lx_log("\n");
	return n;
}

void pci_disable_msix(struct pci_dev *dev)
{
	int i;

	if (!dev->msix_enabled)
		return;
	lx_broker_call(LX_BROKER_MSIX_FREE, lx_pci_bdf_of(dev), 0, 0, 0);
	for (i = 0; i < lx_msix_n; i++)
		lx_irqs[lx_msix_first + i].used = 0;
	lx_msix_n = 0;
	lx_msix_first = -1;
	dev->msix_enabled = 0;
}

/* The host masked the line when it signalled; the handler has made the
 * device stop asserting (or it asserts again, and signals at once). */
static void lx_intx_unmask(struct lx_irq *r)
{
	if (lx_broker_call(LX_BROKER_INTX_UNMASK, r->handle, 0, 0, 0) >= 0 || r->unmask_refused)
		return;
	r->unmask_refused = 1;
	lx_log("[lx_irq] broker INTX_UNMASK refused: the INTx line stays masked\n");
}

/* Ends the thread's wait, whichever it is in: its bell moves, and in the
 * host each of the vectors it may be waiting for is woken. */
static void lx_irq_group_kick(struct lx_irq_group *g, unsigned long vectors)
{
	int v;

	lx_counter_wake(g->bell, LX_WAKE_ALL);
	if (READ_ONCE(g->direct) == LX_IRQ_ON_BELL)
		return;
	for (v = 0; v < LX_MAX_VECTORS; v++)
		if (vectors & (1UL << v))
			lx_broker_call(LX_BROKER_IRQ_WAKE, v, 0, 0, 0);
}

/* One more run of the vector's handlers, as an interrupt would ask. */
static void lx_irq_replay(struct lx_irq *r)
{
	struct lx_irq_group *g = READ_ONCE(r->group);

	if (!g)
		return;
	/* alone, the bell is the vector's word, which the kick moves */
	if (g->bell != r->counter)
		__atomic_add_fetch(r->counter, 1, __ATOMIC_SEQ_CST);
	lx_irq_group_kick(g, 1UL << r->handle);
}

/* Vector v's handlers if its word moved since the last look: one run for
 * however many interrupts that stands for, under the vector's lock (the
 * line unmasked there too, so that it never is while disabled). A word
 * that moved while the vector is disabled leaves a pending run for
 * enable_irq. Whether the handlers ran. */
static bool lx_irq_take(struct lx_irq_group *g, int v, bool *fresh)
{
	struct lx_irq *r = &lx_irqs[v];
	unsigned int cur;
	bool ran = false;

	lx_flock(&r->lock);
	/* freed since the thread read its vectors */
	if (r->group != g)
		goto out;
	cur = READ_ONCE(*r->counter);
	if (cur == g->seen[v])
		goto out;
	g->seen[v] = cur;
	/* the line stays masked in the host until the replayed run */
	if (r->disabled) {
		__atomic_store_n(&r->pending, 1, __ATOMIC_SEQ_CST);
		/* an enable_irq between the test above and the store saw
		 * no pending run: take it back and run it here */
		if (__atomic_load_n(&r->disabled, __ATOMIC_SEQ_CST) ||
		    !__atomic_exchange_n(&r->pending, 0, __ATOMIC_SEQ_CST))
			goto out;
	}
	if (!*fresh) {
		lx_jiffies_refresh();
		*fresh = true;
	}
	lx_irq_ctx = 1;
	r->count++;
	if (r->handler && r->handler(r->irq, r->dev_id) == IRQ_WAKE_THREAD && r->thread_fn)
		r->thread_fn(r->irq, r->dev_id);
	lx_irq_ctx = 0;
	if (r->intx)
		lx_intx_unmask(r);
	ran = true;
out:
	lx_funlock(&r->lock);
	return ran;
}

/* Sleeps until a vector's word may have moved: in the host when it waits
 * for them (a refusal taken: on the bell from then on), else on the bell,
 * which the host moves after each interrupt of a vector of the thread's.
 * The bell was read as token before the words were looked at. */
static void lx_irq_group_wait(struct lx_irq_group *g, unsigned long vectors, unsigned int token)
{
	int direct = READ_ONCE(g->direct);
	int first = __builtin_ctzl(vectors);
	long rc = -1;

	if (direct == LX_IRQ_WAIT_SET)
		rc = lx_broker_call(LX_BROKER_IRQ_WAIT_SET, vectors, (long)g->seen, 0, 0);
	else if (direct == LX_IRQ_WAIT_ONE)
		rc = lx_broker_call(LX_BROKER_IRQ_WAIT, first, g->seen[first], 0, 0);
	if (direct != LX_IRQ_ON_BELL) {
		if (rc >= 0)
			return;
		WRITE_ONCE(g->direct, LX_IRQ_ON_BELL);
	}
	lx_os_futex_wait(g->bell, token, -1);
}

/* Looks at each of its vectors, runs the handlers of those whose words
 * moved, then the NAPI polls they scheduled, and sleeps only when a look
 * at all of them found nothing: a burst on the queue's vectors is one
 * wake-up. */
static int lx_irq_thread(void *arg)
{
	struct lx_irq_group *g = arg;

	lx_task_batch();
	lx_napi_poll_here_begin();

	while (!READ_ONCE(g->stop)) {
		unsigned int token = __atomic_load_n(g->bell, __ATOMIC_SEQ_CST);
		unsigned long vectors = __atomic_load_n(&g->members, __ATOMIC_SEQ_CST);
		bool fresh = false, ran = false;
		int v;

		for (v = 0; v < LX_MAX_VECTORS; v++)
			if (vectors & (1UL << v))
				ran |= lx_irq_take(g, v, &fresh);
		if (ran) {
			lx_napi_poll_here();
			continue;
		}
		if (READ_ONCE(g->stop) || !vectors)
			break;
		lx_irq_group_wait(g, vectors, token);
		WRITE_ONCE(g->wakes, g->wakes + 1);
	}
	return 0;
}

/* The length of a vector's name without its trailing number: the kind of
 * vector it is ("eth0-rx-", "eth0-TxRx-", "eth"). */
static size_t lx_irq_kind_len(const char *name)
{
	size_t n = name ? strlen(name) : 0;

	while (n && name[n - 1] >= '0' && name[n - 1] <= '9')
		n--;
	return n;
}

/* The device queue a vector serves: its place among the requested
 * vectors below it of the same kind. A queue's RX, TX and other-cause
 * vectors so come together (e1000e's "eth0-rx-0", "eth0-tx-0" and
 * "eth0"; vmxnet3's "eth0-tx-0", "eth0-rx-1" and "eth0-event-2"), and
 * the N-th queue's vectors apart from the others' ("eth0-TxRx-N"). */
static int lx_irq_queue_of(int v, const char *name)
{
	size_t len = lx_irq_kind_len(name);
	int u, n = 0;

	for (u = 0; u < v; u++) {
		const char *o = lx_irqs[u].name;

		if (lx_irqs[u].used && lx_irqs[u].requested && lx_irq_kind_len(o) == len &&
		    (!len || !memcmp(o, name, len)))
			n++;
	}
	return n;
}

static int lx_irq_wait_kind(bool alone)
{
	/* a host that does not say is tried, and its refusal taken */
	if (lx_broker_serves(LX_BROKER_IRQ_WAIT_SET) != 0)
		return LX_IRQ_WAIT_SET;
	if (alone && lx_broker_serves(LX_BROKER_IRQ_WAIT) != 0)
		return LX_IRQ_WAIT_ONE;
	return LX_IRQ_ON_BELL;
}

/* A new thread's record for vector v: with its own doorbell word when
 * the host rings one (then other vectors of the queue may join), else
 * alone on the vector's word. */
static struct lx_irq_group *lx_irq_group_new(struct lx_irq *r, int queue)
{
	struct lx_irq_group *g;
	int i;

	for (i = 0; i < LX_MAX_VECTORS && lx_irq_groups[i].used; i++)
		;
	if (i == LX_MAX_VECTORS)
		return NULL;
	g = &lx_irq_groups[i];
	memset(g, 0, sizeof(*g));
	g->used = 1;
	g->word = LX_DOORBELL_GROUP_WORD + i;
	if (lx_broker_call(LX_BROKER_IRQ_GROUP, r->handle, g->word, 0, 0) >= 0) {
		g->queue = queue;
		g->bell = &lx_doorbell[g->word];
	} else {
		g->queue = -1;
		g->word = 0;
		g->bell = r->counter;
	}
	g->direct = lx_irq_wait_kind(g->queue < 0);
	return g;
}

/* The thread that serves vector v from now on: the queue's, or a new one
 * (started by the caller). */
static struct lx_irq_group *lx_irq_group_for(struct lx_irq *r, const char *name, bool *fresh)
{
	int queue = lx_irq_queue_of(r->handle, name), i;

	for (i = 0; i < LX_MAX_VECTORS; i++) {
		struct lx_irq_group *g = &lx_irq_groups[i];

		if (g->used && g->queue >= 0 && g->queue == queue &&
		    lx_broker_call(LX_BROKER_IRQ_GROUP, r->handle, g->word, 0, 0) >= 0) {
			*fresh = false;
			return g;
		}
	}
	*fresh = true;
	return lx_irq_group_new(r, queue);
}

/* Vector v leaves its thread, which ends with its last vector. Once this
 * returns no handler of v runs, nor will. */
static void lx_irq_group_leave(struct lx_irq *r)
{
	struct lx_irq_group *g = r->group;
	unsigned long bit = 1UL << r->handle, was;

	/* a handler run in progress ends first */
	lx_flock(&r->lock);
	WRITE_ONCE(r->group, NULL);
	lx_funlock(&r->lock);
	was = __atomic_fetch_and(&g->members, ~bit, __ATOMIC_SEQ_CST);
	if (g->word)
		lx_broker_call(LX_BROKER_IRQ_GROUP, r->handle, 0, 0, 0);
	if (was & ~bit)
		return;
	WRITE_ONCE(g->stop, 1);
	lx_irq_group_kick(g, was);
	lx_task_join(g->task);
	g->task = NULL;
	g->used = 0;
}

/**
 * lx_irq_stuck() - whether an interrupt thread is stuck in a handler
 *
 * Asked at a steady pace from one thread (lx_net_alive), which this keeps
 * the last look's state for.
 *
 * Return: true when a requested vector's lock was held (its handler
 * running) at this look and the last with no new run between
 */
bool lx_irq_stuck(void)
{
	static unsigned long last_count[LX_MAX_VECTORS];
	static bool last_held[LX_MAX_VECTORS];
	bool stuck = false;
	int v;

	for (v = 0; v < LX_MAX_VECTORS; v++) {
		struct lx_irq *r = &lx_irqs[v];
		unsigned long count = READ_ONCE(r->count);
		bool held = READ_ONCE(r->used) && READ_ONCE(r->requested) && READ_ONCE(r->lock) != 0;

		stuck |= held && last_held[v] && count == last_count[v];
		last_held[v] = held;
		last_count[v] = count;
	}
	return stuck;
}

/* The line is there to request while pdev->irq names it: a function with
 * a pin, neither MSI nor MSI-X on (no vector record is in use then). */
static bool lx_intx_available(void)
{
	return lx_pdev_bdf != LX_BDF_NONE && lx_pdev.irq == LX_IRQ_INTX && !lx_pdev.msi_enabled &&
	       !lx_pdev.msix_enabled;
}

/* the INTx line on the vector the broker wires it to, at its request */
static struct lx_irq *lx_intx_alloc(void)
{
	long v;

	if (lx_irq_page_once())
		return NULL;
	v = lx_broker_call(LX_BROKER_INTX_ALLOC, lx_pdev_bdf, 0, 0, 0);
	if ((unsigned long)v >= LX_MAX_VECTORS) {
		lx_log("[lx_irq] broker INTX_ALLOC refused\n");
		return NULL;
	}
	lx_irq_setup(v, lx_pdev_bdf);
	lx_irqs[v].irq = LX_IRQ_INTX;
	lx_irqs[v].intx = 1;
	lx_intx_vector = v;
	lx_log("[lx_irq] INTx line wired by the broker to vector ");
	lx_log_u(v);
	lx_log("\n");
	return &lx_irqs[v];
}

static void lx_intx_free(struct lx_irq *r)
{
	lx_intx_count = r->count;
	lx_broker_call(LX_BROKER_INTX_FREE, r->handle, 0, 0, 0);
	lx_intx_vector = -1;
	r->intx = 0;
	r->used = 0;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	struct lx_irq *r = lx_irq_get(irq);
	struct lx_irq_group *g;
	unsigned long was;
	bool fresh;

	if (!r && irq == LX_IRQ_INTX && lx_intx_available()) {
		r = lx_intx_alloc();
		if (!r)
			return -EINVAL;
	}
	if (!r) {
		lx_log("[lx_irq] request_irq for an irq the broker never allocated: ");
		lx_log_u(irq);
		lx_log(irq == LX_IRQ_INTX ? " (the INTx line: no pin, or MSI or MSI-X is on)\n" : "\n");
		return -EINVAL;
	}
	if (r->requested)
		return -EBUSY;
	r->handler = handler;
	r->thread_fn = thread_fn;
	r->dev_id = dev_id;
	r->name = devname;
	r->disabled = 0;
	r->pending = 0;
	r->count = 0;
	lx_flock(&lx_irq_groups_lock);
	g = lx_irq_group_for(r, devname, &fresh);
	if (!g) {
		lx_funlock(&lx_irq_groups_lock);
		goto fail;
	}
	r->requested = 1;
	lx_flock(&r->lock);
	r->seen0 = READ_ONCE(*r->counter);
	g->seen[r->handle] = r->seen0;
	r->group = g;
	lx_funlock(&r->lock);
	/* An interrupt the line raised between its wiring and seen0 is not
	 * run, and left it masked: unmasked, a line still asserted signals
	 * again. */
	if (r->intx)
		lx_intx_unmask(r);
	was = __atomic_fetch_or(&g->members, 1UL << r->handle, __ATOMIC_SEQ_CST);
	if (fresh) {
		g->task = lx_task_spawn(devname ? devname : "irq", lx_irq_thread, g);
		if (!g->task) {
			__atomic_fetch_and(&g->members, ~(1UL << r->handle), __ATOMIC_SEQ_CST);
			if (g->word)
				lx_broker_call(LX_BROKER_IRQ_GROUP, r->handle, 0, 0, 0);
			r->group = NULL;
			r->requested = 0;
			g->used = 0;
			lx_funlock(&lx_irq_groups_lock);
			goto fail;
		}
	} else {
		/* a thread waiting for its other vectors looks at this one too */
		lx_irq_group_kick(g, was);
	}
	lx_funlock(&lx_irq_groups_lock);
	lx_log("[lx_irq] request_irq ");
	lx_log_u(irq);
	lx_log(" '");
	lx_log(devname ? devname : "?");
	if (fresh) {
		lx_log("' -> irq thread started\n");
	} else {
		lx_log("' -> on irq thread '");
		lx_log(g->task->name);
		lx_log("'\n");
	}
	return 0;
fail:
	r->handler = NULL;
	r->thread_fn = NULL;
	if (r->intx)
		lx_intx_free(r);
	return -ENOMEM;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct lx_irq *r = lx_irq_get(irq);
	const char *name;

	if (!r || !r->requested || r->dev_id != dev_id)
		return NULL;
	lx_log("[lx_irq] free_irq ");
	lx_log_u(irq);
	lx_log(": doorbell delta ");
	lx_log_u((unsigned int)(READ_ONCE(*r->counter) - r->seen0));
	lx_log(" handler runs ");
	lx_log_u(r->count);
	lx_log(" isr hits ");
	lx_log_u((unsigned long)lx_broker_call(LX_BROKER_QUERY, r->handle + 1, 0, 0, 0));
	lx_log("\n");
	lx_flock(&lx_irq_groups_lock);
	lx_irq_group_leave(r);
	lx_funlock(&lx_irq_groups_lock);
	name = r->name;
	r->requested = 0;
	r->handler = NULL;
	r->thread_fn = NULL;
	/* the line is released with its handler: a later request wires it anew */
	if (r->intx)
		lx_intx_free(r);
	return name;
}

void synchronize_irq(unsigned int irq)
{
	struct lx_irq *r = lx_irq_get(irq);

	/* on an interrupt thread the vector's lock may be our own */
	if (!r || lx_irq_ctx)
		return;
	lx_flock(&r->lock);
	lx_funlock(&r->lock);
}

void disable_irq_nosync(unsigned int irq)
{
	struct lx_irq *r = lx_irq_get(irq);

	if (r)
		__atomic_fetch_add(&r->disabled, 1, __ATOMIC_SEQ_CST);
}

void disable_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	disable_irq_nosync(irq);
	return true;
}

void enable_irq(unsigned int irq)
{
	struct lx_irq *r = lx_irq_get(irq);
	int d;

	if (!r)
		return;
	d = __atomic_sub_fetch(&r->disabled, 1, __ATOMIC_SEQ_CST);
	if (d > 0)
		return;
	/* only an underflow goes back to 0: a disable that came in since
	 * the decrement keeps its count */
	if (d < 0)
		__atomic_compare_exchange_n(&r->disabled, &d, 0, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
	/* one side takes a pending run: this one or the interrupt thread */
	if (__atomic_exchange_n(&r->pending, 0, __ATOMIC_SEQ_CST))
		lx_irq_replay(r);
}

/**
 * lx_in_irq() - whether the calling thread runs an interrupt handler
 *
 * Return: 1 inside a handler or threaded handler the interrupt thread
 * runs, else 0
 */
int lx_in_irq(void)
{
	return lx_irq_ctx;
}

/**
 * lx_irq_count() - how many times an irq's handlers ran
 * @irq: a vector's irq number or LX_IRQ_INTX
 *
 * Counted from the last request_irq of the vector; kept past free_irq
 * (for the INTx line past the release of its vector too).
 *
 * Return: the number of handler runs, 0 for a number that names no vector
 */
unsigned long lx_irq_count(unsigned int irq)
{
	unsigned int v = irq - LX_IRQ_BASE;

	if (irq == LX_IRQ_INTX)
		return lx_intx_vector >= 0 ? lx_irqs[lx_intx_vector].count : lx_intx_count;
	return v < LX_MAX_VECTORS ? lx_irqs[v].count : 0;
}
