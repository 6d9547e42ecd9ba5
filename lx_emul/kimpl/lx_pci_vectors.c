// SPDX-License-Identifier: GPL-2.0
/* Interrupt vectors the way drivers ask for them in one call: MSI-X, else
 * MSI, else the legacy line, as drivers/pci/msi/api.c chooses; their irq
 * numbers, and the affinity hints, moot where no thread is pinned. */
#include <linux/cpumask.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/slab.h>

#include <lx_kshim.h>
#include "lx_pci.h"

int pci_alloc_irq_vectors_affinity(struct pci_dev *dev, unsigned int min_vecs,
				   unsigned int max_vecs, unsigned int flags,
				   struct irq_affinity *affd)
{
	int nvecs = -ENOSPC;

	if (!min_vecs || min_vecs > max_vecs)
		return -EINVAL;
	/* more than the doorbell page has words: as many as there are */
	if (max_vecs > LX_MAX_VECTORS)
		max_vecs = LX_MAX_VECTORS;
	if ((flags & PCI_IRQ_MSIX) && min_vecs <= max_vecs) {
		struct msix_entry entries[LX_MAX_VECTORS];
		unsigned int i;

		for (i = 0; i < max_vecs; i++)
			entries[i].entry = i;
		nvecs = pci_enable_msix_range(dev, entries, min_vecs, max_vecs);
		if (nvecs > 0)
			return nvecs;
	}
	if ((flags & PCI_IRQ_MSI) && min_vecs == 1) {
		nvecs = pci_enable_msi(dev);
		if (!nvecs)
			return 1;
	}
	if ((flags & PCI_IRQ_INTX) && min_vecs == 1 && dev->irq)
		return 1;
	return nvecs;
}

int pci_irq_vector(struct pci_dev *dev, unsigned int nr)
{
	if (dev->msix_enabled)
		return (int)nr < lx_msix_n ? LX_IRQ_BASE + lx_msix_first + (int)nr : -EINVAL;
	if (nr)
		return -EINVAL;
	return dev->irq ? (int)dev->irq : -EINVAL;
}

void pci_free_irq_vectors(struct pci_dev *dev)
{
	pci_disable_msix(dev);
	pci_disable_msi(dev);
}

const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr)
{
	return pci_irq_vector(dev, nr) < 0 ? NULL : cpu_possible_mask;
}

/* every vector's thread runs wherever the host schedules it */
int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity)
{
	return 0;
}
