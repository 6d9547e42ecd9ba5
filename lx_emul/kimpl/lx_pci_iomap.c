// SPDX-License-Identifier: GPL-2.0
/* Register windows: a memory BAR is mapped through the broker's MAP_BAR
 * the first time the driver maps any part of it. */
#include <linux/io.h>
#include <linux/pci.h>

#include <lx_kshim.h>
#include "lx_pci.h"
#include <lx_broker.h>

struct lx_bar_map lx_bars[6];

/**
 * ioremap() - map part of a granted memory BAR
 * @offset: a physical address inside one of the emulated function's BARs
 * @size: bytes from @offset, inside the same BAR
 *
 * Probe, on the main thread; takes no lock. The first mapping of a BAR
 * reserves a window for all of it and has the broker's MAP_BAR fill it;
 * windows last until the process ends.
 *
 * Return: the address of @offset in the window, or NULL for an address
 * outside every granted BAR or when the reservation or MAP_BAR fails.
 */
void __iomem *ioremap(resource_size_t offset, unsigned long size)
{
	int b;

	/* whatever device the caller means: there is only lx_pdev */
	for (b = 0; b < PCI_STD_NUM_BARS; b++) {
		struct resource *r = &lx_pdev.resource[b];
		unsigned long len, win;
		void *va;

		if (!(r->flags & IORESOURCE_MEM) || !(r->start - 1 < offset) ||
		    offset + size - 1 > r->end)
			continue;
		if (!lx_bars[b].va) {
			len = r->end - r->start + 1;
			win = (len + 4095) & ~4095UL;
			va = lx_os_reserve(win);
			if (!va)
				return NULL;
			if (lx_broker_call(LX_BROKER_MAP_BAR, lx_pdev_bdf, b, (long)va, win) < 0) {
				lx_log("[lx_pci] broker refused MAP_BAR\n");
				lx_os_unreserve(va, win);
				return NULL;
			}
			lx_bars[b].start = r->start;
			lx_bars[b].len = len;
			lx_bars[b].va = va;
		}
		return (void __iomem *)((char *)lx_bars[b].va + (offset - r->start));
	}
	lx_log("[lx_pci] ioremap of a physical address outside every granted BAR: refused\n");
	return NULL;
}

void __iomem *ioremap_uc(resource_size_t offset, unsigned long size)
{
	return ioremap(offset, size);
}

void __iomem *ioremap_wc(resource_size_t offset, unsigned long size)
{
	return ioremap(offset, size);
}

/* windows last until the process ends */
void iounmap(volatile void __iomem *addr)
{
}

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	struct resource *r;
	resource_size_t len;

	if (bar < 0 || bar >= PCI_STD_NUM_BARS)
		return NULL;
	r = &dev->resource[bar];
	len = r->end + 1 - r->start;
	if (!r->end || !r->start || !len || !(r->flags & IORESOURCE_MEM))
		return NULL;
	if (maxlen && maxlen < len)
		len = maxlen;
	return ioremap(r->start, len);
}

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
}
