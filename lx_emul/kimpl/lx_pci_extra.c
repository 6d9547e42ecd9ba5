// SPDX-License-Identifier: GPL-2.0
/* PCI calls of the virtio transport: the next capability of an ID,
 * windows on part of a BAR, the function's presence, and the port-or-
 * memory accessors of lib/iomap.c (memory only: no port I/O is granted). */
#include <linux/dma-mapping.h>
#include <linux/io.h>
#include <linux/pci.h>

#include <lx_kshim.h>

/* drivers/pci/pci.c's walk from the capability at pos; a loop is cut
 * after 48 entries */
u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	int ttl = 48;
	u8 id;

	pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos);
	while (ttl--) {
		if (pos < 0x40)
			break;
		pos &= ~3;
		pci_read_config_byte(dev, pos + PCI_CAP_LIST_ID, &id);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos);
	}
	return 0;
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

/* present while its vendor ID reads back */
bool pci_device_is_present(struct pci_dev *pdev)
{
	u16 v;

	return !pci_read_config_word(pdev, PCI_VENDOR_ID, &v) && v != 0xffff;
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

/* A sync of a direct mapping does nothing and one of a bounced mapping
 * copies: always worth calling. */
bool __dma_need_sync(struct device *dev, dma_addr_t dma_addr)
{
	return true;
}
