// SPDX-License-Identifier: GPL-2.0
/* Streaming DMA mappings. A buffer inside one arena chunk is mapped where
 * it is; any other is copied through slots of the bounce pool, chunks of
 * 256 KiB backed by DMA_ALLOC as they are first needed. */
#include <linux/dma-mapping.h>
#include <asm/barrier.h>
#include <linux/mm.h>
#include <linux/scatterlist.h>
#include <linux/string.h>

#include <lx_kshim.h>
#include <lx_broker.h>
#include "lx_arena.h"
#include "lx_asan.h"
#include "lx_dma.h"

/* a bounce chunk is cut into slots of 2 KiB, a mapping takes whole slots */
#define LX_BOUNCE_SLOT_BYTES 2048U
#define LX_BOUNCE_SLOTS (LX_CHUNK / LX_BOUNCE_SLOT_BYTES)

struct lx_bounce_rec {
	void *orig;
	u32 size;
	u16 nslots;
	u8 dir;
	u8 used;
};

struct lx_bounce_chunk {
	u8 *va;
	dma_addr_t bus;
	struct lx_bounce_rec rec[LX_BOUNCE_SLOTS];
	u8 slot_used[LX_BOUNCE_SLOTS];
};
static struct lx_bounce_chunk lx_bounce[LX_BOUNCE_CHUNKS];

/* ---- streaming mappings ---- */

/* called with lx_dma_lock held; 0 when the chunk has its slots */
static int lx_bounce_chunk_ready(struct lx_bounce_chunk *c)
{
	long bus;
	void *va;

	if (c->va)
		return 0;
	va = lx_os_reserve(LX_CHUNK);
	if (!va)
		return -1;
	bus = lx_broker_dma_alloc(va, LX_CHUNK_PAGES, 32);
	if (bus < 0) {
		lx_os_unreserve(va, LX_CHUNK);
		return -1;
	}
	c->bus = bus;
	ASAN_POISON_MEMORY_REGION(va, LX_CHUNK);
	/* lx_bounce_find reads without the lock: bus is in place first */
	smp_store_release(&c->va, va);
	return 0;
}

static dma_addr_t lx_bounce_map(void *va, size_t size, enum dma_data_direction dir)
{
	unsigned long count = (size + LX_BOUNCE_SLOT_BYTES - 1) / LX_BOUNCE_SLOT_BYTES;
	struct lx_bounce_chunk *c;
	unsigned int ci, a, j;

	if (!count || count > LX_BOUNCE_SLOTS)
		return DMA_MAPPING_ERROR;
	lx_flock(&lx_dma_lock);
	for (ci = 0; ci < LX_BOUNCE_CHUNKS; ci++) {
		c = &lx_bounce[ci];
		if (lx_bounce_chunk_ready(c))
			break;
		a = 0;
		while (a + count <= LX_BOUNCE_SLOTS) {
			for (j = 0; j < count && !c->slot_used[a + j]; j++)
				;
			if (j < count) {
				a += j + 1;
				continue;
			}
			for (j = 0; j < count; j++)
				c->slot_used[a + j] = 1;
			c->rec[a].orig = va;
			c->rec[a].size = size;
			c->rec[a].nslots = count;
			c->rec[a].dir = dir;
			c->rec[a].used = 1;
			ASAN_UNPOISON_MEMORY_REGION(c->va + a * LX_BOUNCE_SLOT_BYTES,
						    count * LX_BOUNCE_SLOT_BYTES);
			lx_funlock(&lx_dma_lock);
			if (dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE)
				memcpy(c->va + a * LX_BOUNCE_SLOT_BYTES, va, size);
			return c->bus + a * LX_BOUNCE_SLOT_BYTES;
		}
	}
	lx_funlock(&lx_dma_lock);
	lx_log("[lx_dma] bounce pool exhausted\n");
	return DMA_MAPPING_ERROR;
}

/* Reads without the lock: a chunk's va and bus never change once set, and
 * the record asked for belongs to the caller's own mapping. */
static struct lx_bounce_rec *lx_bounce_find(dma_addr_t addr, struct lx_bounce_chunk **chunk,
					    unsigned int *slot)
{
	unsigned int ci, s;

	for (ci = 0; ci < LX_BOUNCE_CHUNKS; ci++) {
		struct lx_bounce_chunk *c = &lx_bounce[ci];

		if (!smp_load_acquire(&c->va))
			return NULL;
		if (addr < c->bus || addr - c->bus >= LX_CHUNK)
			continue;
		s = (addr - c->bus) / LX_BOUNCE_SLOT_BYTES;
		if (!c->rec[s].used)
			return NULL;
		*chunk = c;
		*slot = s;
		return &c->rec[s];
	}
	return NULL;
}

/**
 * dma_map_page_attrs() - a bus address for bytes of a page
 * @dev: ignored
 * @page: an arena page, or a page record virt_to_page() made of any address
 * @offset: into @page
 * @size: bytes
 * @dir: whether the bytes are copied in now and out at the unmap
 * @attrs: ignored
 *
 * Any thread (the transmit queue's lock may be held); takes lx_dma_lock
 * only for a bounced mapping, and copies outside it.
 *
 * Return: the bus address of the bytes where they are when they lie in
 * one arena chunk, else of bounce slots standing in for them;
 * DMA_MAPPING_ERROR when no slots are to be had.
 */
dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	unsigned long va = (unsigned long)page_address(page) + offset;

	if (size && lx_va_in_arena(va) && lx_va_in_arena(va + size - 1) &&
	    (va - lx_arena_va) / LX_CHUNK == (va + size - 1 - lx_arena_va) / LX_CHUNK)
		return lx_arena_bus(va);
	return lx_bounce_map((void *)va, size, dir);
}

void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size,
			  enum dma_data_direction dir, unsigned long attrs)
{
	struct lx_bounce_chunk *c;
	struct lx_bounce_rec *r;
	unsigned int s, j;

	r = lx_bounce_find(addr, &c, &s);
	if (!r)
		return;
	/* the direction given here decides, not the one given when mapping */
	if ((dir == DMA_BIDIRECTIONAL || dir == DMA_FROM_DEVICE) && r->orig)
		memcpy(r->orig, c->va + s * LX_BOUNCE_SLOT_BYTES, min_t(size_t, size, r->size));
	lx_flock(&lx_dma_lock);
	for (j = 0; j < r->nslots; j++)
		c->slot_used[s + j] = 0;
	r->used = 0;
	ASAN_POISON_MEMORY_REGION(c->va + s * LX_BOUNCE_SLOT_BYTES, r->nslots * LX_BOUNCE_SLOT_BYTES);
	lx_funlock(&lx_dma_lock);
}

void __dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
			       enum dma_data_direction dir)
{
	struct lx_bounce_chunk *c;
	struct lx_bounce_rec *r;
	unsigned int s;

	if (dir != DMA_BIDIRECTIONAL && dir != DMA_FROM_DEVICE)
		return;
	r = lx_bounce_find(addr, &c, &s);
	if (r && r->orig)
		memcpy(r->orig, c->va + s * LX_BOUNCE_SLOT_BYTES, min_t(size_t, size, r->size));
}

void __dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				  enum dma_data_direction dir)
{
	struct lx_bounce_chunk *c;
	struct lx_bounce_rec *r;
	unsigned int s;

	if (dir != DMA_BIDIRECTIONAL && dir != DMA_TO_DEVICE)
		return;
	r = lx_bounce_find(addr, &c, &s);
	if (r && r->orig)
		memcpy(c->va + s * LX_BOUNCE_SLOT_BYTES, r->orig, min_t(size_t, size, r->size));
}

unsigned int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
			      enum dma_data_direction dir, unsigned long attrs)
{
	struct scatterlist *s = sg;
	int i;

	if (nents <= 0)
		return nents;
	for (i = 0; i < nents && s; i++, s = sg_next(s)) {
		struct page *page = (struct page *)(s->page_link & ~SG_PAGE_LINK_MASK);
		dma_addr_t a = dma_map_page_attrs(dev, page, s->offset, s->length, dir, attrs);

		s->dma_address = a;
		if (a == DMA_MAPPING_ERROR)
			return 0;
		s->dma_length = s->length;
	}
	return nents;
}

void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
			enum dma_data_direction dir, unsigned long attrs)
{
	struct scatterlist *s = sg;
	int i;

	for (i = 0; i < nents && s; i++, s = sg_next(s))
		dma_unmap_page_attrs(dev, s->dma_address, s->dma_length, dir, attrs);
}

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return NULL;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

/**
 * lx_bounce_release() - hand the bounce chunks back to the broker
 * @ranges: counts each chunk freed
 * @kib: adds each chunk's size
 *
 * At the stop, with lx_dma_lock held (lx_dma_release()); the chunks are
 * unreserved and forgotten.
 */
void lx_bounce_release(unsigned long *ranges, unsigned long *kib)
{
	unsigned int i;

	for (i = 0; i < LX_BOUNCE_CHUNKS; i++) {
		struct lx_bounce_chunk *c = &lx_bounce[i];

		if (!c->va)
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)c->va, 0, 0, 0);
		/* the range may come back as someone else's memory */
		ASAN_UNPOISON_MEMORY_REGION(c->va, LX_CHUNK);
		lx_os_unreserve(c->va, LX_CHUNK);
		memset(c, 0, sizeof(*c));
		(*ranges)++;
		*kib += LX_CHUNK / 1024;
	}
}

/* A sync of a direct mapping does nothing and one of a bounced mapping
 * copies: always worth calling. */
bool __dma_need_sync(struct device *dev, dma_addr_t dma_addr)
{
	return true;
}
