// SPDX-License-Identifier: GPL-2.0
/* DMA memory. Nothing in the process is DMA-able until the broker's
 * DMA_ALLOC has backed it, so there are three pools: coherent allocations
 * (one broker call each), the page arena (64 MiB with real struct page
 * records, backed 256 KiB at a time) and the bounce pool that stands in for
 * heap buffers mapped for streaming. */
#include <linux/dma-mapping.h>
#include <asm/barrier.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/scatterlist.h>
#include <linux/string.h>

#include <lx_kshim.h>
#include <lx_test_hooks.h>
#include <lx_broker.h>

#define LX_CHUNK (256 * 1024UL)
#define LX_CHUNK_PAGES 64
#define LX_ARENA_PAGES 16384
#define LX_ARENA_CHUNKS (LX_ARENA_PAGES / LX_CHUNK_PAGES)
/* The arena's last chunks hold the shared ring, placed so that its first
 * TX slots start on a chunk: never handed out as pages, backed for DMA only
 * when the TX slots are to be the NIC's own buffers. */
#define LX_RING_CHUNKS ((LX_CHUNK - LX_NET_TX_DATA + LX_NET_POSTED_BYTES + LX_CHUNK - 1) / LX_CHUNK)
#define LX_ARENA_FREE_PAGES (LX_ARENA_PAGES - LX_RING_CHUNKS * LX_CHUNK_PAGES)
#define LX_COH_MAX 128
#define LX_BOUNCE_CHUNKS 32
/* a bounce chunk is cut into slots of 2 KiB, a mapping takes whole slots */
#define LX_BOUNCE_SLOT_BYTES 2048U
#define LX_BOUNCE_SLOTS (LX_CHUNK / LX_BOUNCE_SLOT_BYTES)

/* guards the coherent table, the arena tables and the bounce slot maps */
static volatile unsigned int lx_dma_lock;

struct lx_coh_entry {
	void *va;
	unsigned long pages;
	dma_addr_t bus;
};
static struct lx_coh_entry lx_coh[LX_COH_MAX];

unsigned long lx_arena_va;
static dma_addr_t lx_arena_chunk_bus[LX_ARENA_CHUNKS];
static u8 lx_arena_used[LX_ARENA_PAGES];
static u8 lx_arena_order[LX_ARENA_PAGES];
static struct page lx_page_array[LX_ARENA_PAGES];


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

static unsigned int lx_mask_bits(u64 mask)
{
	return mask ? 64 - __builtin_clzll(mask) : 32;
}

/* refused DMA_ALLOCs: the container cannot serve without DMA memory */
static unsigned long lx_dma_refused;

static long lx_broker_dma_alloc(void *va, unsigned long pages, unsigned int bits)
{
	long bus = lx_broker_call(LX_BROKER_DMA_ALLOC, (long)va, pages, bits, 0);

	if (bus < 0)
		__atomic_add_fetch(&lx_dma_refused, 1, __ATOMIC_RELAXED);
	return bus;
}

unsigned long lx_dma_refusals(void)
{
	return __atomic_load_n(&lx_dma_refused, __ATOMIC_RELAXED);
}

static int lx_arena_chunk_back(unsigned int chunk, bool optional);

void lx_dma_init(void)
{
	static int logged;
	unsigned int i;
	void *p;

	if (lx_arena_va)
		return;
	p = lx_os_reserve(LX_ARENA_PAGES * PAGE_SIZE + LX_CHUNK);
	if (!p) {
		/* lx_arena_va stays 0: page allocations fail, and the next
		 * one tries the reservation again */
		if (!logged) {
			logged = 1;
			lx_log("[lx_dma] page arena reservation failed - page allocations will fail\n");
		}
		return;
	}
	lx_arena_va = ((unsigned long)p + LX_CHUNK - 1) & ~(LX_CHUNK - 1);
	/* virt_to_page() of an arena address lands on its lx_page_array entry */
	vmemmap_base = (unsigned long)lx_page_array - (lx_arena_va / PAGE_SIZE) * sizeof(struct page);
	/* the ring's pages: taken for good, their one reference never dropped,
	 * so fragments pointing into them count on it and give it back */
	for (i = LX_ARENA_FREE_PAGES; i < LX_ARENA_PAGES; i++) {
		lx_arena_used[i] = 1;
		atomic_set(&lx_page_array[i]._refcount, 1);
	}
}

void *lx_arena_ring(void)
{
	lx_dma_init();
	if (!lx_arena_va)
		return NULL;
	return (void *)(lx_arena_va + LX_ARENA_FREE_PAGES * PAGE_SIZE + LX_CHUNK - LX_NET_TX_DATA);
}

int lx_arena_ring_dma(unsigned long off, unsigned long bytes)
{
	unsigned long start = (unsigned long)lx_arena_ring() + off - lx_arena_va;
	unsigned int c;
	int rc = 0;

	if (!lx_arena_va || !bytes)
		return -1;
	lx_flock(&lx_dma_lock);
	/* the ring's slots can be copied out of instead */
	for (c = start / LX_CHUNK; c <= (start + bytes - 1) / LX_CHUNK && !rc; c++)
		rc = lx_arena_chunk_back(c, true);
	lx_funlock(&lx_dma_lock);
	return rc;
}

/* ---- coherent allocations ---- */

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

/* ---- page arena ---- */

static bool lx_va_in_arena(unsigned long va)
{
	return lx_arena_va && va >= lx_arena_va && va - lx_arena_va < LX_ARENA_PAGES * PAGE_SIZE;
}

static dma_addr_t lx_arena_bus(unsigned long va)
{
	unsigned long off = va - lx_arena_va;

	return lx_arena_chunk_bus[off / LX_CHUNK] + off % LX_CHUNK;
}

/* called with lx_dma_lock held; a refusal of memory the container can do
 * without (optional) is not one that stops it */
static int lx_arena_chunk_back(unsigned int chunk, bool optional)
{
	void *va = (void *)(lx_arena_va + chunk * LX_CHUNK);
	long bus;

	if (lx_arena_chunk_bus[chunk])
		return 0;
	bus = optional ? lx_broker_call(LX_BROKER_DMA_ALLOC, (long)va, LX_CHUNK_PAGES, 32, 0)
		       : lx_broker_dma_alloc(va, LX_CHUNK_PAGES, 32);
	if (bus < 0)
		return -1;
	lx_arena_chunk_bus[chunk] = bus;
	return 0;
}

static int lx_arena_chunk_ready(unsigned int chunk)
{
	return lx_arena_chunk_back(chunk, false);
}

struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	unsigned int n, pos, i;
	struct page *page;

	if (order > 6)
		return NULL;
	n = 1U << order;
	lx_dma_init();
	if (!lx_arena_va)
		return NULL;
	lx_flock(&lx_dma_lock);
	for (pos = 0; pos + n <= LX_ARENA_FREE_PAGES; pos += n) {
		for (i = 0; i < n && !lx_arena_used[pos + i]; i++)
			;
		if (i == n)
			break;
	}
	if (pos + n > LX_ARENA_FREE_PAGES) {
		lx_funlock(&lx_dma_lock);
		lx_log("[lx_dma] page arena exhausted\n");
		return NULL;
	}
	if (lx_arena_chunk_ready(pos / LX_CHUNK_PAGES)) {
		lx_funlock(&lx_dma_lock);
		return NULL;
	}
	for (i = 0; i < n; i++) {
		lx_arena_used[pos + i] = 1;
		memset(&lx_page_array[pos + i], 0, sizeof(struct page));
	}
	lx_arena_order[pos] = order;
	page = &lx_page_array[pos];
	atomic_set(&page->_refcount, 1);
	lx_funlock(&lx_dma_lock);
	if (gfp & __GFP_ZERO)
		memset((void *)(lx_arena_va + pos * PAGE_SIZE), 0, n * PAGE_SIZE);
	return page;
}

static void lx_arena_free(struct page *page)
{
	unsigned long idx, i, n;

	if (page < lx_page_array || page >= lx_page_array + LX_ARENA_PAGES)
		return;
	idx = page - lx_page_array;
	lx_flock(&lx_dma_lock);
	n = 1UL << lx_arena_order[idx];
	for (i = idx; i < idx + n && i < LX_ARENA_PAGES; i++)
		lx_arena_used[i] = 0;
	lx_funlock(&lx_dma_lock);
}

void __free_pages(struct page *page, unsigned int order)
{
	/* a page from anywhere else has no record to count on */
	if (page < lx_page_array || page >= lx_page_array + LX_ARENA_PAGES)
		return;
	if (atomic_dec_and_test(&page->_refcount))
		lx_arena_free(page);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order)
{
	struct page *page = alloc_pages_noprof(gfp, order);

	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page_noprof(gfp_t gfp)
{
	return get_free_pages_noprof(gfp | __GFP_ZERO, 0);
}

/* put_page() of the last reference */
void __folio_put(struct folio *folio)
{
	lx_arena_free(&folio->page);
}

/* ---- half pages for socket buffers ----
 *
 * Socket-buffer data that fits in half a page lives in the arena, so the
 * driver's mappings of it need no bounce copy and each buffer stays
 * inside one page. Halves are kept on a free list once their page was
 * taken; the list threads through the free halves themselves. */
#define LX_HALF LX_SKB_HALF_PAGE

static volatile unsigned int lx_half_lock;
static void *lx_half_free_list;
unsigned long lx_half_pages;

void *lx_arena_half_alloc(void)
{
	struct page *page;
	void *p;

	lx_flock(&lx_half_lock);
	p = lx_half_free_list;
	if (p)
		lx_half_free_list = *(void **)p;
	lx_funlock(&lx_half_lock);
	if (p)
		return p;

	page = alloc_pages_noprof(GFP_KERNEL, 0);
	if (!page)
		return NULL;
	p = page_address(page);
	lx_flock(&lx_half_lock);
	lx_half_pages++;
	*(void **)((u8 *)p + LX_HALF) = lx_half_free_list;
	lx_half_free_list = (u8 *)p + LX_HALF;
	lx_funlock(&lx_half_lock);
	return p;
}

void lx_arena_half_free(void *p)
{
	lx_flock(&lx_half_lock);
	*(void **)p = lx_half_free_list;
	lx_half_free_list = p;
	lx_funlock(&lx_half_lock);
}

bool lx_arena_holds(const void *p)
{
	return lx_va_in_arena((unsigned long)p);
}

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

/* ---- the stop ---- */

/* Hands every range DMA_ALLOC backed back to the broker, once the driver
 * is gone (its remove has quiesced the device). The coherent table holds
 * what the driver did not free itself. */
void lx_dma_release(void)
{
	unsigned long ranges = 0, kib = 0;
	unsigned int i;

	lx_flock(&lx_dma_lock);
	for (i = 0; i < LX_COH_MAX; i++) {
		if (!lx_coh[i].va)
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)lx_coh[i].va, 0, 0, 0);
		lx_os_unreserve(lx_coh[i].va, lx_coh[i].pages * PAGE_SIZE);
		ranges++;
		kib += lx_coh[i].pages * 4;
		lx_coh[i].va = NULL;
	}
	for (i = 0; i < LX_ARENA_CHUNKS; i++) {
		if (!lx_arena_chunk_bus[i])
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)(lx_arena_va + i * LX_CHUNK), 0, 0, 0);
		lx_arena_chunk_bus[i] = 0;
		ranges++;
		kib += LX_CHUNK / 1024;
	}
	for (i = 0; i < LX_BOUNCE_CHUNKS; i++) {
		struct lx_bounce_chunk *c = &lx_bounce[i];

		if (!c->va)
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)c->va, 0, 0, 0);
		lx_os_unreserve(c->va, LX_CHUNK);
		memset(c, 0, sizeof(*c));
		ranges++;
		kib += LX_CHUNK / 1024;
	}
	lx_funlock(&lx_dma_lock);

	lx_log("[lx_dma] released ");
	lx_log_u(ranges);
	lx_log(ranges == 1 ? " DMA range (" : " DMA ranges (");
	lx_log_u(kib);
	lx_log(" KiB)\n");
}
