// SPDX-License-Identifier: GPL-2.0
/* In the sanitizer build, DMA memory nobody holds is poisoned for
 * AddressSanitizer: free arena pages, free half pages, bounce slots not
 * mapped. Each case checks the first and last byte while held and after. */
#include <linux/dma-mapping.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include "ktest.h"
#include "kt_pci.h"

int kt_dma_poison_supported(void);

#ifdef __SANITIZE_ADDRESS__
int __asan_address_is_poisoned(void const volatile *addr);
#define kt_poisoned(p) __asan_address_is_poisoned(p)
#else
#define kt_poisoned(p) ((void)(p), 0)
#endif

int kt_dma_poison_supported(void)
{
	return IS_ENABLED(__SANITIZE_ADDRESS__);
}

static struct device kt_poison_dev;

/* a held range is addressable at both ends, a released one at neither */
static void kt_expect_held(const u8 *p, size_t n, int held)
{
	KT_EXPECT_EQ(kt_poisoned(p), !held);
	KT_EXPECT_EQ(kt_poisoned(p + n - 1), !held);
}

KTEST_FN(dma_poison_released)
{
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	u8 *half = lx_arena_half_alloc(), *buf = kmalloc(3000, GFP_KERNEL), *slot, *va;
	dma_addr_t a;

	KT_EXPECT(pg && half && buf);
	if (!pg || !half || !buf)
		return;
	va = page_address(pg);
	kt_expect_held(va, 2 * PAGE_SIZE, 1);
	__free_pages(pg, 1);
	kt_expect_held(va, 2 * PAGE_SIZE, 0);

	kt_expect_held(half, LX_SKB_HALF_PAGE, 1);
	lx_arena_half_free(half);
	kt_expect_held(half, LX_SKB_HALF_PAGE, 0);
	/* taken again, it is whole again */
	KT_EXPECT(lx_arena_half_alloc() == half);
	kt_expect_held(half, LX_SKB_HALF_PAGE, 1);
	lx_arena_half_free(half);

	/* heap memory maps through two bounce slots */
	a = dma_map_single(&kt_poison_dev, buf, 3000, DMA_TO_DEVICE);
	slot = tb_dma_va_of(a);
	KT_EXPECT(a != DMA_MAPPING_ERROR && slot);
	if (slot) {
		kt_expect_held(slot, 4096, 1);
		dma_unmap_single(&kt_poison_dev, a, 3000, DMA_TO_DEVICE);
		kt_expect_held(slot, 4096, 0);
	}
	kfree(buf);
}
