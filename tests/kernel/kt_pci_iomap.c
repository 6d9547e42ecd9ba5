// SPDX-License-Identifier: GPL-2.0
/* Register windows: ioremap and pci_iomap over the bound 82574L. */
#include <linux/io.h>
#include <linux/pci.h>

#include "ktest.h"
#include "kt_pci.h"

#define BDF LX_BDF(0, 3, 0)

static int noop_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	return 0;
}

static const struct pci_device_id ids[] = { { PCI_DEVICE(0x8086, 0x10d3) }, { } };
static struct pci_driver drv = { .name = "kt-iomap", .id_table = ids, .probe = noop_probe };

KTEST_FN(pci_ioremap_windows)
{
	void __iomem *a, *b, *c;
	struct tb_call call;

	kt_pci_reset();
	tb_add_82574l(BDF);
	/* before a function is known every range is refused */
	KT_EXPECT(ioremap(0xfeba0000, 4) == NULL);
	KT_EXPECT_EQ(__pci_register_driver(&drv, THIS_MODULE, "kt"), 0);
	tb_clear_calls();

	a = ioremap(0xfeba0000, 0x20000);
	KT_EXPECT(a != NULL);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_MAP_BAR, &call, 1), 1);
	KT_EXPECT_EQ(call.a0, BDF);
	KT_EXPECT_EQ(call.a1, 0);
	KT_EXPECT(call.a2 == (long)a);
	KT_EXPECT_EQ(call.a3, 0x20000);
	/* a second range in the same BAR shares the window */
	b = ioremap(0xfeba0100, 8);
	KT_EXPECT(b == (char __iomem *)a + 0x100);
	iounmap(b);
	c = ioremap_uc(0xfeba0100, 8);
	KT_EXPECT(c == b);
	KT_EXPECT(ioremap_wc(0xfebbfffc, 4) == (char __iomem *)a + 0x1fffc);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MAP_BAR), 1);
	/* register stores land in the BAR as the broker mapped it */
	writel(0x12345678, (char __iomem *)a + 0x8);
	KT_EXPECT_EQ(*(u32 *)((u8 *)tb_bar_va(BDF, 0) + 8), 0x12345678);
	*(u32 *)((u8 *)tb_bar_va(BDF, 0) + 0x10) = 0xcafe;
	KT_EXPECT_EQ(readl((char __iomem *)a + 0x10), 0xcafe);

	/* refusals: one byte past the end, the I/O BAR, outside every BAR */
	KT_EXPECT(ioremap(0xfeba0000, 0x20001) == NULL);
	KT_EXPECT(ioremap(0xc0a0, 4) == NULL);
	KT_EXPECT(ioremap(0x1000, 4) == NULL);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MAP_BAR), 1);

	/* a refused MAP_BAR maps nothing, and the next request asks again */
	tb_refuse(LX_BROKER_MAP_BAR, 1, -1);
	KT_EXPECT(ioremap(0xfebe0000, 0x4000) == NULL);
	KT_EXPECT(lx_bars[3].va == NULL);
	c = ioremap(0xfebe0000, 0x4000);
	KT_EXPECT(c != NULL);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MAP_BAR), 3);
	KT_EXPECT_EQ(lx_bars[3].start, 0xfebe0000);
	KT_EXPECT_EQ(lx_bars[3].len, 0x4000);

	/* pci_iomap: whole BAR for 0, else maxlen; I/O and bad indices fail */
	KT_EXPECT(pci_iomap(&lx_pdev, 0, 0) == a);
	KT_EXPECT(pci_iomap(&lx_pdev, 3, 0x100) == c);
	KT_EXPECT(pci_iomap(&lx_pdev, 2, 0) == NULL);
	KT_EXPECT(pci_iomap(&lx_pdev, 4, 0) == NULL);
	KT_EXPECT(pci_iomap(&lx_pdev, 6, 0) == NULL);
	KT_EXPECT(pci_iomap(&lx_pdev, -1, 0) == NULL);
	pci_iounmap(&lx_pdev, c);
	KT_EXPECT_EQ(tb_count(LX_BROKER_MAP_BAR), 3);

	/* a BAR that starts at 0 never qualifies */
	lx_pdev.resource[4].start = 0;
	lx_pdev.resource[4].end = 0xfff;
	lx_pdev.resource[4].flags = IORESOURCE_MEM;
	KT_EXPECT(ioremap(0, 4) == NULL);
	KT_EXPECT(ioremap(0x10, 4) == NULL);
	pci_unregister_driver(&drv);
	kt_pci_reset();
}

/* window lengths are the BAR length rounded up to whole pages */
KTEST_FN(pci_ioremap_window_length)
{
	unsigned char cfg[256] = { 0x86, 0x80, 0xd3, 0x10 };
	unsigned long long sizes[6] = { 0x1800 };
	struct tb_call call;

	kt_pci_reset();
	cfg[0x13] = 0xf0;	/* BAR0 at 0xf0000000 */
	tb_add_image(BDF, cfg, sizes);
	KT_EXPECT_EQ(__pci_register_driver(&drv, THIS_MODULE, "kt"), 0);
	KT_EXPECT(ioremap(0xf0000000, 0x1800) != NULL);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_MAP_BAR, &call, 1), 1);
	KT_EXPECT_EQ(call.a3, 0x2000);
	KT_EXPECT_EQ(lx_bars[0].len, 0x1800);
	/* the rounding does not widen the BAR itself */
	KT_EXPECT(ioremap(0xf0001800, 4) == NULL);
	pci_unregister_driver(&drv);
	kt_pci_reset();
}
