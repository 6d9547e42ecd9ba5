/* SPDX-License-Identifier: GPL-2.0 */
/* The one emulated PCI function, its registered drivers, BAR windows and
 * interrupt vectors, shared by lx_pci*.c and lx_irq.c. Private to
 * lx_emul/kimpl and its tests. */
#ifndef LX_PCI_H
#define LX_PCI_H

#include <lx_kshim.h>

/* registered PCI drivers */
int lx_pci_driver_count(void);

/* The single-instance records. Only lx_pci*, lx_irq and lx_dma* change
 * them; tests put them back between cases. */
struct pci_driver;
extern struct pci_dev lx_pdev;
extern unsigned int lx_pdev_bdf;
extern struct pci_driver *lx_bound_drv;
extern struct pci_driver *lx_drivers[LX_MAX_DRIVERS];
extern int lx_driver_count;

struct lx_bar_map {
	resource_size_t start;
	resource_size_t len;
	void *va;
};
extern struct lx_bar_map lx_bars[6];

/* handler runs of irq 1000..1007 (or of the INTx line) since its last
 * request, else 0 */
unsigned long lx_irq_count(unsigned int irq);
/* the vector the INTx line is on while it is requested, else -1 */
extern int lx_intx_vector;
extern volatile unsigned int *lx_doorbell;
extern int lx_msix_first;
extern int lx_msix_n;
#ifdef _LINUX_INTERRUPT_H
struct lx_irq_group;
struct lx_irq {
	int used;
	unsigned int irq;
	int handle;
	unsigned int bdf;
	irq_handler_t handler;
	irq_handler_t thread_fn;
	void *dev_id;
	const char *name;
	volatile int requested;
	volatile int disabled;
	volatile int pending;
	int intx;		/* the INTx line: unmasked after each handler run */
	int unmask_refused;	/* INTX_UNMASK was refused (logged once) */
	volatile unsigned int lock;
	volatile unsigned int *counter;
	/* the interrupt thread serving the vector while it is requested;
	 * changed under lock */
	struct lx_irq_group *group;
	unsigned long count;
	unsigned int seen0;
};

/* How an interrupt thread waits in the host, when it does */
enum { LX_IRQ_ON_BELL, LX_IRQ_WAIT_ONE, LX_IRQ_WAIT_SET };

/* One interrupt thread and the vectors it serves: those of one device
 * queue, so that a burst on them costs one wake-up. */
struct lx_irq_group {
	int used;
	int queue;			/* the queue it serves; -1 a vector alone */
	int word;			/* its doorbell word (IRQ_GROUP), 0 alone */
	volatile unsigned long members;	/* bit v: vector v is served */
	/* what the thread sleeps on: its own doorbell word, or alone the
	 * vector's */
	volatile unsigned int *bell;
	volatile int direct;		/* LX_IRQ_*: how it waits */
	volatile int stop;
	struct lx_task *task;
	unsigned long wakes;		/* sleeps that ended */
	/* per vector, the doorbell count last taken; the host reads it in
	 * IRQ_WAIT_SET */
	unsigned int seen[LX_MAX_VECTORS];
};
extern struct lx_irq_group lx_irq_groups[LX_MAX_VECTORS];
extern struct lx_irq lx_irqs[LX_MAX_VECTORS];
#endif

#endif
