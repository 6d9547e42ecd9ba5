// SPDX-License-Identifier: GPL-2.0
/* Coherent DMA allocations: each its own reservation, backed by one
 * DMA_ALLOC, recorded so the stop can hand back what the driver kept. */
#include <linux/dma-mapping.h>
#include <linux/mm.h>

#include <lx_kshim.h>
#include <lx_broker.h>
#include "lx_dma.h"

#define LX_COH_MAX 128

struct lx_coh_entry {
	void *va;
	unsigned long pages;
	dma_addr_t bus;
};
static struct lx_coh_entry lx_coh[LX_COH_MAX];

static unsigned int lx_mask_bits(u64 mask)
{
	return mask ? 64 - __builtin_clzll(mask) : 32;
}

/**
 * dma_alloc_attrs() - coherent memory, one broker range of its own
 * @dev: its coherent_dma_mask gives the address bits (32 without @dev)
 * @size: bytes, rounded up to pages
 * @dma_handle: the bus address, set on success
 * @gfp: ignored
 * @attrs: ignored
 *
 * Any thread; the broker call runs outside lx_dma_lock, the record under it.
 *
 * Return: the memory (zero-filled when fresh), or NULL for size 0, a failed
 * reservation or the broker's refusal (logged).
 */
void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		      unsigned long attrs)
{
	unsigned long pages = (size + PAGE_SIZE - 1) / PAGE_SIZE, bytes = pages * PAGE_SIZE;
	unsigned int bits;
	void *va;
	long bus;
	int i;

	if (!pages)
		return NULL;
	va = lx_os_reserve(bytes);
	if (!va)
		return NULL;
	bits = dev ? lx_mask_bits(dev->coherent_dma_mask) : 32;
	bus = lx_broker_dma_alloc(va, pages, bits);
	if (bus < 0) {
		lx_log("[lx_dma] coherent alloc refused by the broker\n");
		lx_os_unreserve(va, bytes);
		return NULL;
	}
	lx_flock(&lx_dma_lock);
	for (i = 0; i < LX_COH_MAX; i++) {
		if (!lx_coh[i].va) {
			lx_coh[i].va = va;
			lx_coh[i].pages = pages;
			lx_coh[i].bus = bus;
			break;
		}
	}
	lx_funlock(&lx_dma_lock);
	*dma_handle = bus;
	return va;
}

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle,
		    unsigned long attrs)
{
	unsigned long pages = 0;
	int i;

	if (!cpu_addr)
		return;
	lx_flock(&lx_dma_lock);
	for (i = 0; i < LX_COH_MAX; i++) {
		if (lx_coh[i].va == cpu_addr) {
			lx_coh[i].va = NULL;
			pages = lx_coh[i].pages;
			break;
		}
	}
	lx_funlock(&lx_dma_lock);
	if (!pages)
		return;
	lx_broker_call(LX_BROKER_DMA_FREE, (long)cpu_addr, 0, 0, 0);
	lx_os_unreserve(cpu_addr, pages * PAGE_SIZE);
}

int dma_set_mask(struct device *dev, u64 mask)
{
	if (!dev || !dev->dma_mask)
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	if (!dev)
		return -EIO;
	dev->coherent_dma_mask = mask;
	return 0;
}

/**
 * lx_coh_release() - hand what the driver did not free back to the broker
 * @ranges: counts each allocation freed
 * @kib: adds each allocation's size
 *
 * At the stop, with lx_dma_lock held (lx_dma_release()).
 */
void lx_coh_release(unsigned long *ranges, unsigned long *kib)
{
	unsigned int i;

	for (i = 0; i < LX_COH_MAX; i++) {
		if (!lx_coh[i].va)
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)lx_coh[i].va, 0, 0, 0);
		lx_os_unreserve(lx_coh[i].va, lx_coh[i].pages * PAGE_SIZE);
		(*ranges)++;
		*kib += lx_coh[i].pages * 4;
		lx_coh[i].va = NULL;
	}
}
