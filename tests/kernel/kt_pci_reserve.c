// SPDX-License-Identifier: GPL-2.0
/* When the host refuses address space: every path that reserves before it
 * asks the broker fails without asking it. Run in a child process whose
 * address-space limit the caller lowers between the two halves. */
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/pci.h>

#include "ktest.h"
#include "kt_pci.h"

static int noop_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	return 0;
}

static const struct pci_device_id ids[] = { { PCI_DEVICE(0x8086, 0x10d3) }, { } };
static struct pci_driver drv = { .name = "kt-reserve", .id_table = ids, .probe = noop_probe };
static struct device kdev;
static u8 buf[64];

static void __iomem *r_bar;
static void *r_coh;
static int r_msi;
static dma_addr_t r_map;

int kt_pci_reserve_setup(void);
int kt_pci_reserve_setup(void)
{
	kt_pci_reset();
	tb_add_82574l(LX_BDF(0, 3, 0));
	KT_EXPECT_EQ(__pci_register_driver(&drv, THIS_MODULE, "kt"), 0);
	tb_clear_calls();
	return kt_take_failures();
}

/* no allocation and no broker call may happen in here */
void kt_pci_reserve_attempt(void);
void kt_pci_reserve_attempt(void)
{
	dma_addr_t h;

	r_bar = ioremap(0xfeba0000, 0x20000);
	r_msi = pci_enable_msi(&lx_pdev);
	r_coh = dma_alloc_attrs(NULL, 4096, &h, GFP_KERNEL, 0);
	r_map = dma_map_single(&kdev, buf, sizeof(buf), DMA_TO_DEVICE);
}

int kt_pci_reserve_check(void);
int kt_pci_reserve_check(void)
{
	KT_EXPECT(r_bar == NULL);
	KT_EXPECT(lx_bars[0].va == NULL);
	KT_EXPECT_EQ(r_msi, -ENODEV);
	KT_EXPECT(r_coh == NULL);
	KT_EXPECT_EQ(r_map, DMA_MAPPING_ERROR);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MAP_BAR) + tb_count(LX_BROKER_IRQ_PAGE) +
		     tb_count(LX_BROKER_DMA_ALLOC), 0);
	/* with room again, the same requests are served */
	KT_EXPECT(ioremap(0xfeba0000, 0x20000) != NULL);
	KT_EXPECT_EQ(pci_enable_msi(&lx_pdev), 0);
	return kt_take_failures();
}

/* the second round: with MSI enabled, an interrupt thread that cannot be
 * started leaves the vector unrequested */
static int r_req;
static int dummy_dev;

static irqreturn_t nop_handler(int irq, void *dev_id)
{
	return IRQ_HANDLED;
}

void kt_pci_reserve_attempt_thread(void);
void kt_pci_reserve_attempt_thread(void)
{
	r_req = request_irq(lx_pdev.irq, nop_handler, 0, "kt-nothread", &dummy_dev);
}

int kt_pci_reserve_check_thread(void);
int kt_pci_reserve_check_thread(void)
{
	KT_EXPECT_EQ(r_req, -ENOMEM);
	KT_EXPECT_EQ(lx_irqs[0].requested, 0);
	KT_EXPECT(lx_irqs[0].group == NULL);
	KT_EXPECT_EQ(lx_irq_groups[0].used, 0);
	KT_EXPECT_EQ(request_irq(lx_pdev.irq, nop_handler, 0, "kt-thread", &dummy_dev), 0);
	KT_EXPECT(free_irq(lx_pdev.irq, &dummy_dev) != NULL);
	pci_disable_msi(&lx_pdev);
	return kt_take_failures();
}
