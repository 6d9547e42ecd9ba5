// SPDX-License-Identifier: GPL-2.0
/* Interrupt delivery: MSI and MSI-X vectors granted by the broker, or the
 * function's legacy INTx line wired to a vector at request_irq; one
 * interrupt thread per requested vector, woken by the vector's word in the
 * doorbell page. Broker vector v is Linux irq 1000 + v; the INTx line is
 * LX_IRQ_INTX on whichever vector the broker gave it. */
#include <linux/atomic.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/sched.h>

#include <lx_kshim.h>
#include "lx_net.h"
#include "lx_pci.h"
#include <lx_broker.h>


struct lx_irq lx_irqs[LX_MAX_VECTORS];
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

static void lx_counter_kick(struct lx_irq *r, int waiters)
{
	lx_counter_wake(r->counter, waiters);
	/* a thread in IRQ_WAIT sleeps in the host, not on the word */
	if (READ_ONCE(r->direct))
		lx_broker_call(LX_BROKER_IRQ_WAKE, r->handle, 0, 0, 0);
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

/* The handlers, then outside the vector's lock the NAPI polls they
 * scheduled: one thread takes an interrupt and its frames. */
static void lx_irq_run(struct lx_irq *r)
{
	lx_jiffies_update();
	lx_flock(&r->lock);
	lx_irq_ctx = 1;
	r->count++;
	if (r->handler && r->handler(r->irq, r->dev_id) == IRQ_WAKE_THREAD && r->thread_fn)
		r->thread_fn(r->irq, r->dev_id);
	lx_irq_ctx = 0;
	lx_funlock(&r->lock);
	if (r->intx)
		lx_intx_unmask(r);
	lx_napi_poll_here();
}

/* Sleeps on the doorbell word; each observed change is one run, however
 * many interrupts it stands for. */
static int lx_irq_thread(void *arg)
{
	struct lx_irq *r = arg;
	unsigned int seen = r->seen0;

	lx_napi_poll_here_begin();

	while (!r->stop) {
		unsigned int cur = READ_ONCE(*r->counter);

		if (r->stop)
			break;
		if (cur == seen) {
			/* the host's own wait when it has one; else the word */
			if (READ_ONCE(r->direct) &&
			    lx_broker_call(LX_BROKER_IRQ_WAIT, r->handle, cur, 0, 0) >= 0)
				continue;
			WRITE_ONCE(r->direct, 0);
			lx_os_futex_wait(r->counter, cur, -1);
			continue;
		}
		/* the line stays masked in the host until the replayed run */
		if (r->disabled) {
			seen = cur;
			__atomic_store_n(&r->pending, 1, __ATOMIC_SEQ_CST);
			/* an enable_irq between the test above and the store saw
			 * no pending run: take it back and run it here */
			if (__atomic_load_n(&r->disabled, __ATOMIC_SEQ_CST) ||
			    !__atomic_exchange_n(&r->pending, 0, __ATOMIC_SEQ_CST))
				continue;
		}
		lx_irq_run(r);
		seen = cur;
	}
	return 0;
}

/* Whether an interrupt thread sat in its handler (the vector's lock held)
 * at this look and the last with no new run between: stuck. Asked at a
 * steady pace from one thread (lx_net_alive). */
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
	r->stop = 0;
	/* the host's own wait when it serves one; a host that does not say
	 * is tried, and its refusal taken */
	r->direct = lx_broker_serves(LX_BROKER_IRQ_WAIT) != 0;
	r->disabled = 0;
	r->pending = 0;
	r->requested = 1;
	r->count = 0;
	r->seen0 = READ_ONCE(*r->counter);
	/* An interrupt the line raised between its wiring and seen0 is not
	 * run, and left it masked: unmasked, a line still asserted signals
	 * again. */
	if (r->intx)
		lx_intx_unmask(r);
	r->task = lx_task_spawn(devname ? devname : "irq", lx_irq_thread, r);
	if (!r->task) {
		r->requested = 0;
		if (r->intx)
			lx_intx_free(r);
		return -ENOMEM;
	}
	lx_log("[lx_irq] request_irq ");
	lx_log_u(irq);
	lx_log(" '");
	lx_log(devname ? devname : "?");
	lx_log("' -> irq thread started\n");
	return 0;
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
	r->stop = 1;
	lx_counter_kick(r, LX_WAKE_ALL);
	lx_task_join(r->task);
	name = r->name;
	r->task = NULL;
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
		lx_counter_kick(r, 1);
}

int lx_in_irq(void)
{
	return lx_irq_ctx;
}

unsigned long lx_irq_count(unsigned int irq)
{
	unsigned int v = irq - LX_IRQ_BASE;

	if (irq == LX_IRQ_INTX)
		return lx_intx_vector >= 0 ? lx_irqs[lx_intx_vector].count : lx_intx_count;
	return v < LX_MAX_VECTORS ? lx_irqs[v].count : 0;
}
