// SPDX-License-Identifier: GPL-2.0
/* Register windows: a memory BAR is mapped through the broker's MAP_BAR
 * the first time the driver maps any part of it; the port-or-memory
 * accessors of lib/iomap.c on them (memory only: no port I/O is granted). */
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

void __iomem *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset,
			      unsigned long maxlen)
{
	resource_size_t start, len;

	if (bar < 0 || bar >= PCI_STD_NUM_BARS)
		return NULL;
	start = pci_resource_start(dev, bar);
	len = pci_resource_len(dev, bar);
	if (len <= offset || !start || !(pci_resource_flags(dev, bar) & IORESOURCE_MEM))
		return NULL;
	len -= offset;
	start += offset;
	if (maxlen && len > maxlen)
		len = maxlen;
	return ioremap(start, len);
}

/* lib/iomap.c tells port cookies (below PIO_RESERVED) from memory */
static void lx_iomap_check(const void __iomem *addr)
{
	if ((unsigned long)addr < 0x40000UL)
		lx_unimpl("ioread/iowrite of an I/O port: no port I/O is granted");
}

unsigned int ioread8(const void __iomem *addr)
{
	lx_iomap_check(addr);
	return readb(addr);
}

unsigned int ioread16(const void __iomem *addr)
{
	lx_iomap_check(addr);
	return readw(addr);
}

unsigned int ioread32(const void __iomem *addr)
{
	lx_iomap_check(addr);
	return readl(addr);
}

void iowrite8(u8 val, void __iomem *addr)
{
	lx_iomap_check(addr);
	writeb(val, addr);
}

void iowrite16(u16 val, void __iomem *addr)
{
	lx_iomap_check(addr);
	writew(val, addr);
}

void iowrite32(u32 val, void __iomem *addr)
{
	lx_iomap_check(addr);
	writel(val, addr);
}
