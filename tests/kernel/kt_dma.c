// SPDX-License-Identifier: GPL-2.0
/* DMA memory: coherent table, page arena, bounce pool, scatter-gather.
 * Each case leaves the pools as it found them, except where noted. */
#include <linux/dma-mapping.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/scatterlist.h>
#include <linux/string.h>

#include "ktest.h"
#include "kt_pci.h"

#define CHUNK (256 * 1024UL)

/* ---- coherent ---- */

KTEST_FN(dma_coherent)
{
	static struct device dev;
	struct tb_call c;
	dma_addr_t h = 0;
	u8 *va;
	int i, zero = 1;

	kt_pci_reset();
	va = dma_alloc_attrs(NULL, 1, &h, GFP_KERNEL, 0);
	KT_EXPECT(va != NULL);
	KT_EXPECT_EQ((unsigned long)va & 4095, 0);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_DMA_ALLOC, &c, 1), 1);
	KT_EXPECT(c.a0 == (long)va);
	KT_EXPECT_EQ(c.a1, 1);
	KT_EXPECT_EQ(c.a2, 32);
	KT_EXPECT_EQ(h, c.result);
	KT_EXPECT_EQ(tb_dma_bus_of(va + 4095), h + 4095);
	for (i = 0; i < 4096; i++)
		zero &= va[i] == 0;
	KT_EXPECT(zero);
	va[0] = 1;
	dma_free_attrs(NULL, 1, va, h, 0);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_DMA_FREE, &c, 1), 1);
	KT_EXPECT(c.a0 == (long)va);
	KT_EXPECT_EQ(tb_dma_bus_of(va), 0);
	/* freeing again, or an unknown address, does nothing */
	dma_free_attrs(NULL, 1, va, h, 0);
	dma_free_attrs(NULL, 1, &zero, h, 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_FREE), 1);

	/* the mask bits come from the coherent mask: 0 counts as 32 */
	{
		static const struct {
			u64 mask;
			long bits;
		} cases[] = { { 0, 32 }, { DMA_BIT_MASK(32), 32 }, { DMA_BIT_MASK(64), 64 }, { DMA_BIT_MASK(40), 40 } };
		unsigned int k;

		for (k = 0; k < ARRAY_SIZE(cases); k++) {
			tb_clear_calls();
			dev.coherent_dma_mask = cases[k].mask;
			va = dma_alloc_attrs(&dev, 3 * 4096 + 1, &h, GFP_KERNEL, 0);
			KT_EXPECT(va != NULL);
			KT_EXPECT_EQ(tb_calls_of(LX_BROKER_DMA_ALLOC, &c, 1), 1);
			if (c.a2 != cases[k].bits || c.a1 != 4)
				kt_fail(__FILE__, k, "coherent mask bits or pages");
			if (cases[k].bits == 64 && h < (1ULL << 32))
				kt_fail(__FILE__, k, "64-bit grant below 4 GiB");
			dma_free_attrs(&dev, 0, va, 0, 0);
		}
	}

	/* size 0: nothing; a refusal: logged, nothing kept */
	tb_clear_calls();
	KT_EXPECT(dma_alloc_attrs(NULL, 0, &h, GFP_KERNEL, 0) == NULL);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_ALLOC), 0);
	tb_refuse(LX_BROKER_DMA_ALLOC, 1, -12);
	KT_EXPECT(dma_alloc_attrs(NULL, 4096, &h, GFP_KERNEL, 0) == NULL);
	kt_pci_reset();
}

/* 128 entries are remembered; the 129th is handed out but stays with the
 * broker for good. */
KTEST_FN(dma_coherent_table_full)
{
	static void *va[129];
	dma_addr_t h;
	int i;

	kt_pci_reset();
	for (i = 0; i < 129; i++) {
		va[i] = dma_alloc_attrs(NULL, 4096, &h, GFP_KERNEL, 0);
		KT_EXPECT(va[i] != NULL);
	}
	tb_clear_calls();
	for (i = 0; i < 129; i++)
		dma_free_attrs(NULL, 4096, va[i], 0, 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_FREE), 128);
	KT_EXPECT(tb_dma_bus_of(va[128]) != 0);
	KT_EXPECT(tb_dma_bus_of(va[127]) == 0);
	kt_pci_reset();
}

KTEST_FN(dma_masks)
{
	static struct device dev;
	u64 m = 0;

	dev.dma_mask = NULL;

	KT_EXPECT_EQ(dma_set_mask(NULL, DMA_BIT_MASK(64)), -EIO);
	KT_EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(64)), -EIO);
	dev.dma_mask = &m;
	KT_EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(64)), 0);
	KT_EXPECT_EQ(m, DMA_BIT_MASK(64));
	KT_EXPECT_EQ(dma_set_mask(&dev, 0x1234), 0);
	KT_EXPECT_EQ(m, 0x1234);
	KT_EXPECT_EQ(dma_set_coherent_mask(NULL, 1), -EIO);
	KT_EXPECT_EQ(dma_set_coherent_mask(&dev, DMA_BIT_MASK(40)), 0);
	KT_EXPECT_EQ(dev.coherent_dma_mask, DMA_BIT_MASK(40));
	/* the driver's combined call */
	KT_EXPECT_EQ(dma_set_mask_and_coherent(&dev, DMA_BIT_MASK(64)), 0);
	KT_EXPECT_EQ(dev.coherent_dma_mask, DMA_BIT_MASK(64));
}

/* ---- page arena ---- */

KTEST_FN(dma_pages)
{
	struct page *p, *q;
	unsigned long a;
	u8 *va;
	int i;

	kt_pci_reset();
	KT_EXPECT(alloc_pages(GFP_KERNEL, 7) == NULL);
	p = alloc_pages(GFP_KERNEL, 6);
	KT_EXPECT(p != NULL);
	va = page_address(p);
	KT_EXPECT_EQ((unsigned long)va % CHUNK, 0);
	KT_EXPECT_EQ(page_count(p), 1);
	/* virt_to_page and page_address round-trip over the whole run */
	for (i = 0; i < 64; i++)
		if (virt_to_page(va + i * 4096 + 17) != p + i || page_address(p + i) != va + i * 4096)
			kt_fail(__FILE__, i, "arena address translation");
	KT_EXPECT_EQ(page_to_pfn(p), (unsigned long)va >> 12);
	__free_pages(p, 6);

	/* any order given to __free_pages frees what was allocated */
	p = alloc_pages(GFP_KERNEL, 2);
	__free_pages(p, 0);
	q = alloc_pages(GFP_KERNEL, 2);
	KT_EXPECT(q == p);
	/* references: the last one frees */
	get_page(q);
	__free_pages(q, 2);
	p = alloc_pages(GFP_KERNEL, 2);
	KT_EXPECT(p != q);
	__free_pages(p, 2);
	put_page(q);	/* reaches __folio_put */
	p = alloc_pages(GFP_KERNEL, 2);
	KT_EXPECT(p == q);

	/* __GFP_ZERO clears what the last owner left */
	va = page_address(p);
	memset(va, 0xa5, 4 * 4096);
	__free_pages(p, 2);
	p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	KT_EXPECT(p == q);
	KT_EXPECT(va[0] == 0 && va[4 * 4096 - 1] == 0);
	__free_pages(p, 2);

	a = __get_free_pages(GFP_KERNEL, 1);
	KT_EXPECT(a != 0);
	KT_EXPECT(virt_to_page((void *)a) == q);
	free_pages(a, 1);
	free_pages(0, 3);
	a = get_zeroed_page(GFP_KERNEL);
	KT_EXPECT(a != 0 && *(u8 *)a == 0);
	free_page(a);
	kt_pci_reset();
}

/* A chunk is made DMA-able by its first page and never given back; a
 * refused chunk fails the allocation quietly and is retried. */
KTEST_FN(dma_arena_chunks)
{
	static struct page *held[256];
	struct tb_call c;
	int n = 0, fresh = 0, i;

	kt_pci_reset();
	while (n < 256 && !fresh) {
		tb_clear_calls();
		tb_refuse(LX_BROKER_DMA_ALLOC, 1, -12);
		held[n] = alloc_pages(GFP_KERNEL, 6);
		fresh = tb_count(LX_BROKER_DMA_ALLOC);
		tb_refuse(LX_BROKER_DMA_ALLOC, 0, 0);
		if (held[n])
			n++;
	}
	KT_EXPECT_EQ(fresh, 1);
	KT_EXPECT(held[n] == NULL || !fresh);
	/* the retry asks the broker again, once, for 64 pages of 32 bits */
	tb_clear_calls();
	held[n] = alloc_pages(GFP_KERNEL, 6);
	KT_EXPECT(held[n] != NULL);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_DMA_ALLOC, &c, 1), 1);
	KT_EXPECT(c.a0 == (long)page_address(held[n]));
	KT_EXPECT_EQ(c.a1, 64);
	KT_EXPECT_EQ(c.a2, 32);
	KT_EXPECT_EQ(tb_dma_bus_of(page_address(held[n])), c.result);
	/* the chunk stays DMA-able: freeing and taking it again asks nothing */
	tb_clear_calls();
	__free_pages(held[n], 6);
	held[n + 1] = alloc_pages(GFP_KERNEL, 0);
	KT_EXPECT(held[n + 1] == held[n]);
	for (i = 0; i < n; i++)
		__free_pages(held[i], 0);
	__free_pages(held[n + 1], 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_ALLOC) + tb_count(LX_BROKER_DMA_FREE), 0);
	kt_pci_reset();
}

/* Runs of mixed orders are aligned to their size and never overlap; freed
 * in another order than taken they merge again, so that afterwards the
 * whole arena is to be had in runs of 64 pages. */
KTEST_FN(dma_page_runs)
{
	static const unsigned int orders[] = { 0, 3, 1, 6, 0, 2, 5, 0, 4, 1 };
	static struct page *held[600];
	static unsigned int held_order[600];
	static u8 taken[16384];
	unsigned int n, i, k, overlaps = 0, misaligned = 0, runs = 0;
	struct page *p;

	kt_pci_reset();
	memset(taken, 0, sizeof(taken));
	for (n = 0; n < ARRAY_SIZE(held); n++) {
		unsigned int order = orders[n % ARRAY_SIZE(orders)];
		unsigned long idx;

		p = alloc_pages(GFP_KERNEL, order);
		KT_EXPECT(p != NULL);
		if (!p)
			break;
		held[n] = p;
		held_order[n] = order;
		idx = ((unsigned long)page_address(p) - lx_arena_va) / PAGE_SIZE;
		misaligned += idx % (1U << order) != 0;
		for (k = 0; k < (1U << order); k++)
			overlaps += taken[idx + k]++ != 0;
	}
	KT_EXPECT_EQ(misaligned, 0);
	KT_EXPECT_EQ(overlaps, 0);
	/* every third, then the rest */
	for (i = 0; i < n; i += 3)
		__free_pages(held[i], held_order[i]);
	for (i = 0; i < n; i++)
		if (i % 3)
			__free_pages(held[i], held_order[i]);
	while ((p = alloc_pages(GFP_KERNEL, 6)) != NULL && runs < ARRAY_SIZE(held))
		held[runs++] = p;
	KT_EXPECT_EQ(runs, (16384 - 30 * 64) / 64);
	for (i = 0; i < runs; i++)
		__free_pages(held[i], 6);
	kt_pci_reset();
}

/* Fills the whole arena: every chunk becomes DMA-able (which the cases
 * after it then find). Returns the pages it could take. */
int kt_dma_fill_arena(void);
int kt_dma_fill_arena(void)
{
	static struct page *held[16384];
	int n = 0, pages = 0, i;
	struct page *p;

	while ((p = alloc_pages(GFP_KERNEL, 6)) != NULL) {
		held[n++] = p;
		pages += 64;
	}
	while ((p = alloc_pages(GFP_KERNEL, 0)) != NULL) {
		held[n++] = p;
		pages++;
	}
	for (i = 0; i < n; i++)
		__free_pages(held[i], 0);
	return pages;
}

/* ---- streaming mappings ---- */

/* the sync helpers read the device: the driver always passes its own */
static struct device kdev;

static dma_addr_t map_buf(void *buf, size_t size, enum dma_data_direction dir)
{
	return dma_map_single(&kdev, buf, size, dir);
}

KTEST_FN(dma_map_direct_and_crossing)
{
	struct page *p = alloc_pages(GFP_KERNEL, 6), *next;
	dma_addr_t a;
	u8 *va, *slot;

	kt_pci_reset();
	KT_EXPECT(p != NULL);
	va = page_address(p);
	tb_clear_calls();
	a = dma_map_page(&kdev, p + 3, 100, 1000, DMA_TO_DEVICE);
	KT_EXPECT_EQ(a, tb_dma_bus_of(va + 3 * 4096 + 100));
	/* the whole chunk maps direct, too */
	KT_EXPECT_EQ(dma_map_single(&kdev, va, CHUNK, DMA_FROM_DEVICE), tb_dma_bus_of(va));
	dma_unmap_page(&kdev, a, 1000, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_ALLOC), 0);

	/* across the chunk's end, into the next chunk (allocated too: the
	 * bytes are read): bounced, with the data copied */
	next = alloc_pages(GFP_KERNEL, 6);
	KT_EXPECT(next && page_address(next) == va + CHUNK);
	memset(va + CHUNK - 100, 0x5c, 200);
	a = map_buf(va + CHUNK - 100, 200, DMA_TO_DEVICE);
	KT_EXPECT(a != DMA_MAPPING_ERROR);
	slot = tb_dma_va_of(a);
	KT_EXPECT(slot != NULL && (slot < va || slot >= va + 2 * CHUNK));
	KT_EXPECT(slot && slot[0] == 0x5c && slot[199] == 0x5c);
	dma_unmap_single(&kdev, a, 200, DMA_TO_DEVICE);
	__free_pages(next, 6);
	__free_pages(p, 6);
	kt_pci_reset();
}

KTEST_FN(dma_bounce_slots_and_copies)
{
	static u8 buf[3][4096];
	static u8 big[262145];
	dma_addr_t a, b, c;
	u8 *slot;

	kt_pci_reset();
	/* a 2049-byte mapping takes two slots, a 2048-byte one takes one */
	a = map_buf(buf[0], 2049, DMA_TO_DEVICE);
	b = map_buf(buf[1], 2048, DMA_TO_DEVICE);
	c = map_buf(buf[2], 1, DMA_TO_DEVICE);
	KT_EXPECT(a != DMA_MAPPING_ERROR);
	KT_EXPECT_EQ(b, a + 4096);
	KT_EXPECT_EQ(c, b + 2048);
	/* an address inside a mapping but not at its start is no mapping */
	memset(buf[0], 0, sizeof(buf[0]));
	slot = tb_dma_va_of(a + 2048);
	memset(slot, 0x77, 8);
	dma_unmap_single(&kdev, a + 2048, 8, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(buf[0][0], 0);
	dma_unmap_single(&kdev, a, 2049, DMA_TO_DEVICE);
	dma_unmap_single(&kdev, b, 2048, DMA_TO_DEVICE);
	dma_unmap_single(&kdev, c, 1, DMA_TO_DEVICE);
	/* the slots are free again */
	KT_EXPECT_EQ(map_buf(buf[1], 4096, DMA_TO_DEVICE), a);
	dma_unmap_single(&kdev, a, 4096, DMA_TO_DEVICE);

	/* TO_DEVICE: copied in at map, nothing back at unmap */
	memset(buf[0], 0x11, 100);
	a = map_buf(buf[0], 100, DMA_TO_DEVICE);
	slot = tb_dma_va_of(a);
	KT_EXPECT(slot[0] == 0x11 && slot[99] == 0x11);
	memset(slot, 0x22, 100);	/* the device writes anyway */
	dma_sync_single_for_cpu(&kdev, a, 100, DMA_TO_DEVICE);
	KT_EXPECT_EQ(buf[0][0], 0x11);
	dma_unmap_single(&kdev, a, 100, DMA_TO_DEVICE);
	KT_EXPECT_EQ(buf[0][0], 0x11);

	/* FROM_DEVICE: not copied in; back at unmap, min(unmap, mapped) bytes */
	memset(buf[0], 0x33, 200);
	a = map_buf(buf[0], 100, DMA_FROM_DEVICE);
	slot = tb_dma_va_of(a);
	KT_EXPECT_EQ(slot[0], 0x22);	/* what the slot held before */
	memset(slot, 0x44, 200);
	dma_unmap_single(&kdev, a, 50, DMA_FROM_DEVICE);
	KT_EXPECT(buf[0][0] == 0x44 && buf[0][49] == 0x44 && buf[0][50] == 0x33);
	a = map_buf(buf[0], 100, DMA_FROM_DEVICE);
	memset(tb_dma_va_of(a), 0x55, 200);
	dma_unmap_single(&kdev, a, 200, DMA_FROM_DEVICE);
	KT_EXPECT(buf[0][99] == 0x55 && buf[0][100] == 0x33);

	/* the direction passed to unmap decides */
	a = map_buf(buf[0], 16, DMA_TO_DEVICE);
	memset(tb_dma_va_of(a), 0x66, 16);
	dma_unmap_single(&kdev, a, 16, DMA_BIDIRECTIONAL);
	KT_EXPECT_EQ(buf[0][15], 0x66);

	/* syncs copy by direction, from the start of the mapping */
	memset(buf[0], 0x66, 64);
	a = map_buf(buf[0], 64, DMA_BIDIRECTIONAL);
	slot = tb_dma_va_of(a);
	KT_EXPECT_EQ(slot[0], 0x66);
	memset(slot, 0x77, 64);
	dma_sync_single_for_cpu(&kdev, a, 32, DMA_FROM_DEVICE);
	KT_EXPECT(buf[0][31] == 0x77 && buf[0][32] == 0x66);
	memset(buf[0], 0x88, 64);
	dma_sync_single_for_device(&kdev, a, 64, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(slot[0], 0x77);
	dma_sync_single_for_device(&kdev, a, 64, DMA_TO_DEVICE);
	KT_EXPECT(slot[0] == 0x88 && slot[63] == 0x88);
	dma_unmap_single(&kdev, a, 64, DMA_TO_DEVICE);
	/* syncs and unmaps of addresses that are not bounced do nothing */
	dma_sync_single_for_cpu(&kdev, 0x1234, 64, DMA_FROM_DEVICE);
	dma_unmap_single(&kdev, a, 64, DMA_FROM_DEVICE);

	/* limits: 0 bytes and more than 128 slots fail; 128 slots fit */
	KT_EXPECT_EQ(map_buf(buf[0], 0, DMA_TO_DEVICE), DMA_MAPPING_ERROR);
	KT_EXPECT_EQ(map_buf(big, sizeof(big), DMA_TO_DEVICE), DMA_MAPPING_ERROR);
	memset(big, 0x99, sizeof(big));
	a = map_buf(big, sizeof(big) - 1, DMA_TO_DEVICE);
	KT_EXPECT(a != DMA_MAPPING_ERROR);
	slot = tb_dma_va_of(a);
	KT_EXPECT(slot && slot[0] == 0x99 && slot[CHUNK - 1] == 0x99);
	dma_unmap_single(&kdev, a, sizeof(big) - 1, DMA_TO_DEVICE);
	KT_EXPECT(dma_mapping_error(&kdev, DMA_MAPPING_ERROR));
	kt_pci_reset();
}

/* Fills every slot of the pool: first only the chunks that exist (their
 * creation refused), then all 32; then leaves no run of two free slots. */
KTEST_FN(dma_bounce_exhaustion)
{
	static dma_addr_t held[4097];
	static u8 buf[4096];
	dma_addr_t a;
	int n = 0, existing, i;

	kt_pci_reset();
	tb_refuse(LX_BROKER_DMA_ALLOC, -1, -12);
	while (n < 4097 && (a = map_buf(buf, 2048, DMA_TO_DEVICE)) != DMA_MAPPING_ERROR)
		held[n++] = a;
	existing = n;
	KT_EXPECT_EQ(existing % 128, 0);
	tb_refuse(LX_BROKER_DMA_ALLOC, 0, 0);
	tb_clear_calls();
	while (n < 4097 && (a = map_buf(buf, 2048, DMA_TO_DEVICE)) != DMA_MAPPING_ERROR)
		held[n++] = a;
	KT_EXPECT_EQ(n, 4096);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_ALLOC), 32 - existing / 128);
	for (i = 0; i < n; i += 2)
		dma_unmap_single(&kdev, held[i], 2048, DMA_TO_DEVICE);
	KT_EXPECT_EQ(map_buf(buf, 2049, DMA_TO_DEVICE), DMA_MAPPING_ERROR);
	a = map_buf(buf, 2048, DMA_TO_DEVICE);
	KT_EXPECT_EQ(a, held[0]);
	dma_unmap_single(&kdev, a, 2048, DMA_TO_DEVICE);
	for (i = 1; i < n; i += 2)
		dma_unmap_single(&kdev, held[i], 2048, DMA_TO_DEVICE);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DMA_ALLOC), 32 - existing / 128);
	kt_pci_reset();
}

KTEST_FN(dma_scatter_gather)
{
	static struct scatterlist a[3], b[2], c[2];
	static u8 heap1[3000], heap2[100];
	struct page *p = alloc_pages(GFP_KERNEL, 0);
	u8 *va = page_address(p), *slot;
	int i;

	kt_pci_reset();
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	sg_set_page(&a[0], p, 512, 8);
	sg_set_buf(&a[1], heap1, sizeof(heap1));
	sg_chain(a, 3, b);
	sg_set_buf(&b[0], heap2, sizeof(heap2));
	sg_set_page(&b[1], p, 16, 1024);
	sg_mark_end(&b[1]);
	KT_EXPECT(sg_next(&a[0]) == &a[1]);
	KT_EXPECT(sg_next(&a[1]) == &b[0]);
	KT_EXPECT(sg_next(&b[0]) == &b[1]);
	KT_EXPECT(sg_next(&b[1]) == NULL);

	for (i = 0; i < (int)sizeof(heap1); i++)
		heap1[i] = i;
	KT_EXPECT_EQ(dma_map_sg(&kdev, a, 4, DMA_BIDIRECTIONAL), 4);
	KT_EXPECT_EQ(a[0].dma_address, tb_dma_bus_of(va + 8));
	KT_EXPECT_EQ(a[0].dma_length, 512);
	KT_EXPECT_EQ(b[1].dma_address, tb_dma_bus_of(va + 1024));
	KT_EXPECT_EQ(b[1].dma_length, 16);
	slot = tb_dma_va_of(a[1].dma_address);
	KT_EXPECT(slot && memcmp(slot, heap1, sizeof(heap1)) == 0);
	KT_EXPECT_EQ(a[1].dma_length, sizeof(heap1));
	KT_EXPECT(tb_dma_va_of(b[0].dma_address) != NULL);
	if (slot)
		slot[2999] = 0xee;
	dma_unmap_sg(&kdev, a, 4, DMA_FROM_DEVICE);
	KT_EXPECT_EQ(heap1[2999], 0xee);

	/* the first failure answers 0 and leaves earlier entries mapped */
	memset(c, 0, sizeof(c));
	sg_set_buf(&c[0], heap2, sizeof(heap2));
	sg_set_buf(&c[1], heap1, 0);
	sg_mark_end(&c[1]);
	KT_EXPECT_EQ(dma_map_sg(&kdev, c, 2, DMA_TO_DEVICE), 0);
	KT_EXPECT(c[0].dma_address != DMA_MAPPING_ERROR && c[0].dma_length == sizeof(heap2));
	KT_EXPECT_EQ(c[1].dma_address, DMA_MAPPING_ERROR);
	dma_unmap_single(&kdev, c[0].dma_address, sizeof(heap2), DMA_TO_DEVICE);
	KT_EXPECT_EQ(dma_map_sg(&kdev, c, 0, DMA_TO_DEVICE), 0);
	KT_EXPECT_EQ((int)dma_map_sg_attrs(&kdev, c, -1, DMA_TO_DEVICE, 0), -1);
	__free_pages(p, 0);
	kt_pci_reset();
}

/* As after a failed 64 MiB reservation: page allocations fail, the
 * reservation is tried again, streaming mappings of other memory still
 * bounce. Only for a child process: it forgets the arena. */
int kt_dma_without_arena(void);
int kt_dma_without_arena(void)
{
	static u8 buf[64];
	dma_addr_t a;

	lx_arena_va = 0;
	KT_EXPECT(alloc_pages(GFP_KERNEL, 0) == NULL);
	KT_EXPECT_EQ(__get_free_pages(GFP_KERNEL, 2), 0);
	KT_EXPECT_EQ(get_zeroed_page(GFP_KERNEL), 0);
	KT_EXPECT_EQ(lx_arena_va, 0);
	a = map_buf(buf, sizeof(buf), DMA_TO_DEVICE);
	KT_EXPECT(a != DMA_MAPPING_ERROR);
	dma_unmap_single(&kdev, a, sizeof(buf), DMA_TO_DEVICE);
	return kt_take_failures();
}

/* Threads mapping and unmapping at once never share a slot: each sees its
 * own data in its slot and gets the device's writes back. */
#define MT_THREADS 4
#define MT_ROUNDS 2000

static volatile unsigned int mt_done;
static int mt_bad[MT_THREADS];

static void mt_worker(void *arg)
{
	static u8 bufs[MT_THREADS][3000];
	long id = (long)arg;
	u8 *buf = bufs[id];
	int r;

	for (r = 0; r < MT_ROUNDS; r++) {
		size_t size = 100 + (r * 37 + id * 11) % 2900;
		u8 tag = (u8)(id * 64 + r);
		dma_addr_t a;
		u8 *slot;

		memset(buf, tag, size);
		a = map_buf(buf, size, DMA_BIDIRECTIONAL);
		slot = a == DMA_MAPPING_ERROR ? NULL : tb_dma_va_of(a);
		if (!slot || slot[0] != tag || slot[size - 1] != tag) {
			mt_bad[id]++;
			if (!slot)
				continue;
		}
		memset(slot, (u8)~tag, size);
		dma_unmap_single(&kdev, a, size, DMA_FROM_DEVICE);
		if (buf[0] != (u8)~tag || buf[size - 1] != (u8)~tag)
			mt_bad[id]++;
	}
	__atomic_fetch_add(&mt_done, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&mt_done, 1);
}

KTEST_FN(dma_bounce_threads)
{
	unsigned long long t0;
	long i;

	kt_pci_reset();
	mt_done = 0;
	for (i = 0; i < MT_THREADS; i++) {
		mt_bad[i] = 0;
		KT_EXPECT_EQ(lx_os_thread_create(mt_worker, (void *)i), 0);
	}
	t0 = lx_os_now_ns();
	for (;;) {
		unsigned int d = mt_done;

		if (d == MT_THREADS || lx_os_now_ns() - t0 > 60000000000ULL)
			break;
		lx_os_futex_wait(&mt_done, d, 1000000000LL);
	}
	KT_EXPECT_EQ(mt_done, MT_THREADS);
	for (i = 0; i < MT_THREADS; i++)
		KT_EXPECT_EQ(mt_bad[i], 0);
	kt_pci_reset();
}

/* freeing a page that is no arena page touches nothing */
KTEST_FN(dma_free_foreign_page)
{
	static u8 heap[4096] __aligned(4096);
	struct page *p = alloc_pages(GFP_KERNEL, 0);
	struct page *q;

	__free_pages(virt_to_page(heap), 0);
	free_pages((unsigned long)heap, 0);
	/* the arena is as it was: the page just taken is still taken */
	q = alloc_pages(GFP_KERNEL, 0);
	KT_EXPECT(q != p);
	__free_pages(q, 0);
	__free_pages(p, 0);
	KT_EXPECT(alloc_pages(GFP_KERNEL, 0) == p);
	__free_pages(p, 0);
}

/* A receive page as a driver keeps one: a bias of references taken at
 * once, given back at once when it lets the page go; the page is free
 * when the last reference goes, from whichever byte of it. A compound
 * page's tail bytes lead to its head. */
KTEST_FN(dma_page_references)
{
	struct page *p, *q;
	u8 *va;

	kt_pci_reset();
	p = alloc_pages(GFP_ATOMIC | __GFP_COMP, 0);
	KT_EXPECT(p != NULL);
	if (!p)
		return;
	page_ref_add(p, 99);
	get_page(p);	/* a buffer's reference beside the driver's bias */
	__page_frag_cache_drain(p, 100);
	KT_EXPECT_EQ(page_count(p), 1);
	page_frag_free((u8 *)page_address(p) + 3000);
	KT_EXPECT_EQ(page_count(p), 0);

	q = __alloc_pages(GFP_ATOMIC | __GFP_COMP, 1, NUMA_NO_NODE, NULL);
	KT_EXPECT(q != NULL);
	if (!q)
		return;
	va = page_address(q);
	KT_EXPECT(PageHead(q) && compound_order(q) == 1 && folio_nr_pages(page_folio(q)) == 2);
	KT_EXPECT(virt_to_head_page(va + 4096 + 100) == q && compound_head(q + 1) == q);
	page_ref_add(q, 1);
	page_frag_free(va + 4096 + 100);
	KT_EXPECT_EQ(page_count(q), 1);
	KT_EXPECT_EQ(page_count(q + 1), 1);	/* a tail counts its head's */
	put_page(q + 1);
	KT_EXPECT_EQ(page_ref_count(q), 0);

	/* without __GFP_COMP the pages stay separate */
	q = alloc_pages(GFP_KERNEL, 1);
	KT_EXPECT(q != NULL && !PageHead(q) && !PageTail(q + 1));
	__free_pages(q, 1);
	kt_pci_reset();
}
