// SPDX-License-Identifier: GPL-2.0
/* The page arena: 64 MiB reserved once, with real struct page records so
 * that virt_to_page() works, each 256 KiB chunk backed for DMA the first
 * time a page in it is handed out. Its last chunks hold the shared ring.
 * Half pages for socket-buffer data are cut from its pages. */
#include <linux/dma-mapping.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/string.h>

#include <lx_kshim.h>
#include "lx_arena.h"
#include <lx_broker.h>
#include "lx_asan.h"
#include "lx_dma.h"

#define LX_ARENA_CHUNKS (LX_ARENA_PAGES / LX_CHUNK_PAGES)
/* The arena's last chunks hold the shared ring, placed so that its first
 * TX slots start on a chunk: never handed out as pages, backed for DMA as
 * one range when the ring is first asked for. */
#define LX_RING_CHUNKS ((LX_CHUNK - LX_NET_TX_DATA + LX_NET_POSTED_BYTES + LX_CHUNK - 1) / LX_CHUNK)
#define LX_ARENA_FREE_PAGES (LX_ARENA_PAGES - LX_RING_CHUNKS * LX_CHUNK_PAGES)

unsigned long lx_arena_va;
static dma_addr_t lx_arena_chunk_bus[LX_ARENA_CHUNKS];
/* an allocation's order at its first page, LX_NOT_FIRST at the others */
static u8 lx_arena_order[LX_ARENA_PAGES];
#define LX_NOT_FIRST 0xFF
static struct page lx_page_array[LX_ARENA_PAGES];

/* Which pages are taken, a word per chunk (bit i: its page i), and for
 * each order which chunks hold a free run of that many pages aligned to
 * its size. An allocation looks at a few words instead of walking the
 * page table, and still takes the first fit: the lowest aligned run. */
#define LX_ORDER_MAX 6
#define LX_FREE_CHUNKS (LX_ARENA_FREE_PAGES / LX_CHUNK_PAGES)
#define LX_FIT_WORDS ((LX_FREE_CHUNKS + 63) / 64)
static u64 lx_chunk_taken[LX_ARENA_CHUNKS];
static u64 lx_chunk_fits[LX_ORDER_MAX + 1][LX_FIT_WORDS];

/* bit i set: the 2^order pages from page i of the chunk are free, and i
 * is a multiple of 2^order */
static u64 lx_free_runs(u64 taken, unsigned int order)
{
	static const u64 aligned[LX_ORDER_MAX + 1] = {
		~0ULL, 0x5555555555555555ULL, 0x1111111111111111ULL, 0x0101010101010101ULL,
		0x0001000100010001ULL, 0x0000000100000001ULL, 1ULL,
	};
	u64 f = ~taken;
	unsigned int s;

	for (s = 1; s < (1U << order); s <<= 1)
		f &= f >> s;
	return f & aligned[order];
}

/* called with lx_dma_lock held, as is the one below */
static void lx_chunk_refit(unsigned int c)
{
	unsigned int k;

	for (k = 0; k <= LX_ORDER_MAX; k++) {
		if (lx_free_runs(lx_chunk_taken[c], k))
			lx_chunk_fits[k][c / 64] |= 1ULL << (c % 64);
		else
			lx_chunk_fits[k][c / 64] &= ~(1ULL << (c % 64));
	}
}

/* the first page of the lowest free run of 2^order pages, or -1 */
static int lx_run_find(unsigned int order)
{
	unsigned int w, c;

	for (w = 0; w < LX_FIT_WORDS; w++) {
		if (!lx_chunk_fits[order][w])
			continue;
		c = w * 64 + __builtin_ctzll(lx_chunk_fits[order][w]);
		return c * LX_CHUNK_PAGES + __builtin_ctzll(lx_free_runs(lx_chunk_taken[c], order));
	}
	return -1;
}

/* the bits of 2^order pages from pos in their chunk's word */
static u64 lx_run_bits(unsigned int pos, unsigned int order)
{
	u64 n = order == LX_ORDER_MAX ? ~0ULL : (1ULL << (1U << order)) - 1;

	return n << (pos % LX_CHUNK_PAGES);
}

static bool lx_page_taken(unsigned long idx)
{
	return (lx_chunk_taken[idx / LX_CHUNK_PAGES] >> (idx % LX_CHUNK_PAGES)) & 1;
}

static int lx_arena_chunk_back(unsigned int chunk, bool optional);

/**
 * lx_dma_init() - reserve the page arena, once
 *
 * Main thread before the driver loads, or the first page allocation; no
 * lock (the first call is made before any other thread exists). A failed
 * reservation is logged once and tried again by the next call.
 */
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
	for (i = LX_ARENA_FREE_PAGES; i < LX_ARENA_PAGES; i++)
		atomic_set(&lx_page_array[i]._refcount, 1);
	for (i = LX_FREE_CHUNKS; i < LX_ARENA_CHUNKS; i++)
		lx_chunk_taken[i] = ~0ULL;
	ASAN_POISON_MEMORY_REGION((void *)lx_arena_va, LX_ARENA_FREE_PAGES * PAGE_SIZE);
	for (i = 0; i < LX_FREE_CHUNKS; i++)
		lx_chunk_refit(i);
}

/* The ring's chunks are backed for DMA by one DMA_ALLOC, so that a host
 * can check that the whole ring lies in one range it granted: the bus
 * address of the first, 0 until then. */
static dma_addr_t lx_ring_bus;
#define LX_RING_FIRST_CHUNK (LX_ARENA_FREE_PAGES / LX_CHUNK_PAGES)

static void *lx_ring_area(void)
{
	return (void *)(lx_arena_va + LX_ARENA_FREE_PAGES * PAGE_SIZE + LX_CHUNK - LX_NET_TX_DATA);
}

/* called with lx_dma_lock held */
static int lx_ring_back(void)
{
	void *va = (void *)(lx_arena_va + LX_RING_FIRST_CHUNK * LX_CHUNK);
	unsigned int c;
	long bus;

	if (lx_ring_bus)
		return 0;
	/* not counted as a refusal that stops serving: a ring outside the
	 * arena serves a host that does not ask for DMA memory */
	bus = lx_broker_call(LX_BROKER_DMA_ALLOC, (long)va, LX_RING_CHUNKS * LX_CHUNK_PAGES, 32, 0);
	if (bus < 0)
		return -1;
	lx_ring_bus = bus;
	for (c = 0; c < LX_RING_CHUNKS; c++)
		lx_arena_chunk_bus[LX_RING_FIRST_CHUNK + c] = bus + c * LX_CHUNK;
	return 0;
}

/**
 * lx_arena_ring() - the shared ring's place in the arena, backed for DMA
 *
 * Attachment, on the main thread; takes lx_dma_lock.
 *
 * Return: the ring area (LX_NET_POSTED_BYTES at the arena's end, in one
 * range DMA_ALLOC backed), or NULL without an arena or when the broker
 * refuses that range (not counted as a refusal that stops serving).
 */
void *lx_arena_ring(void)
{
	int rc;

	lx_dma_init();
	if (!lx_arena_va)
		return NULL;
	lx_flock(&lx_dma_lock);
	rc = lx_ring_back();
	lx_funlock(&lx_dma_lock);
	if (rc) {
		lx_log("[lx_dma] the broker refused DMA memory for the ring in the arena\n");
		return NULL;
	}
	return lx_ring_area();
}

/**
 * lx_arena_ring_dma() - make part of the ring area DMA-able
 * @off: offset into the ring area
 * @bytes: length, not 0
 *
 * Attachment; takes lx_dma_lock. Chunks lx_arena_ring() backed are not
 * asked for again.
 *
 * Return: 0, or -1 without an arena or when the broker refuses a chunk.
 */
int lx_arena_ring_dma(unsigned long off, unsigned long bytes)
{
	unsigned long start = (unsigned long)lx_ring_area() + off - lx_arena_va;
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

/* ---- page arena ---- */

/**
 * lx_va_in_arena() - whether an address lies in the page arena
 * @va: any address
 *
 * Any context; no lock.
 *
 * Return: true for the arena's pages, the ring's included.
 */
bool lx_va_in_arena(unsigned long va)
{
	return lx_arena_va && va >= lx_arena_va && va - lx_arena_va < LX_ARENA_PAGES * PAGE_SIZE;
}

/**
 * lx_arena_bus() - the bus address of an arena address
 * @va: an address for which lx_va_in_arena() holds, in a backed chunk
 *
 * Any context; no lock (a chunk's bus address never changes once set).
 *
 * Return: the bus address the device reaches @va at.
 */
dma_addr_t lx_arena_bus(unsigned long va)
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

/* A compound page as Linux prepares one: the order in the head, every
 * tail pointing at it, so that virt_to_head_page() of any byte of it and
 * put_page() work on the whole. */
static void lx_arena_compound(struct page *head, unsigned int order)
{
	struct folio *folio = (struct folio *)head;
	unsigned int i;

	__SetPageHead(head);
	for (i = 1; i < 1U << order; i++) {
		head[i].mapping = TAIL_MAPPING;
		set_compound_head(&head[i], head);
	}
	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	folio->_folio_nr_pages = 1U << order;
	atomic_set(&folio->_large_mapcount, -1);
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 0);
	atomic_set(&folio->_pincount, 0);
	if (order > 1)
		INIT_LIST_HEAD(&folio->_deferred_list);
}

/**
 * alloc_pages() - 2^order pages of the arena, DMA-able
 * @gfp: __GFP_ZERO and __GFP_COMP (a compound page) are honoured
 * @order: 0 to 6 (one chunk)
 *
 * Any thread; takes lx_dma_lock, and inside it the broker call that backs
 * the chunk the pages lie in the first time.
 *
 * Return: the first page's record, reference count 1, the run aligned to
 * its size and the lowest free one; NULL above order 6, without an arena,
 * when no run is free (logged) or the broker refuses the chunk.
 */
struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	unsigned int n, i;
	struct page *page;
	int pos;

	if (order > LX_ORDER_MAX)
		return NULL;
	n = 1U << order;
	lx_dma_init();
	if (!lx_arena_va)
		return NULL;
	lx_flock(&lx_dma_lock);
	pos = lx_run_find(order);
	if (pos < 0) {
		lx_funlock(&lx_dma_lock);
		lx_log("[lx_dma] page arena exhausted\n");
		return NULL;
	}
	if (lx_arena_chunk_ready(pos / LX_CHUNK_PAGES)) {
		lx_funlock(&lx_dma_lock);
		return NULL;
	}
	lx_chunk_taken[pos / LX_CHUNK_PAGES] |= lx_run_bits(pos, order);
	lx_chunk_refit(pos / LX_CHUNK_PAGES);
	for (i = 0; i < n; i++) {
		lx_arena_order[pos + i] = LX_NOT_FIRST;
		memset(&lx_page_array[pos + i], 0, sizeof(struct page));
	}
	lx_arena_order[pos] = order;
	page = &lx_page_array[pos];
	atomic_set(&page->_refcount, 1);
	ASAN_UNPOISON_MEMORY_REGION((void *)(lx_arena_va + pos * PAGE_SIZE), n * PAGE_SIZE);
	if (order && (gfp & __GFP_COMP))
		lx_arena_compound(page, order);
	lx_funlock(&lx_dma_lock);
	if (gfp & __GFP_ZERO)
		memset((void *)(lx_arena_va + pos * PAGE_SIZE), 0, n * PAGE_SIZE);
	return page;
}

/* Only the first page of an allocation frees it; the ring's pages, pages
 * not taken and pages inside an allocation are left as they are. */
static void lx_arena_free(struct page *page)
{
	unsigned long idx, n;

	if (page < lx_page_array || page >= lx_page_array + LX_ARENA_FREE_PAGES)
		return;
	idx = page - lx_page_array;
	lx_flock(&lx_dma_lock);
	if (lx_page_taken(idx) && lx_arena_order[idx] != LX_NOT_FIRST) {
		n = 1UL << lx_arena_order[idx];
		lx_chunk_taken[idx / LX_CHUNK_PAGES] &= ~lx_run_bits(idx, lx_arena_order[idx]);
		lx_chunk_refit(idx / LX_CHUNK_PAGES);
		ASAN_POISON_MEMORY_REGION((void *)(lx_arena_va + idx * PAGE_SIZE), n * PAGE_SIZE);
	}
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

/* one node, and no node preference to honour */
struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				  nodemask_t *nodemask)
{
	return alloc_pages_noprof(gfp, order);
}

/* A driver that keeps a bias of references on its receive page drops
 * them all at once when it lets the page go. */
void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (page_ref_sub_and_test(page, count))
		lx_arena_free(page);
}

/* a page fragment's reference, from any byte of it */
void page_frag_free(void *addr)
{
	struct page *page;

	if (WARN_ONCE(!lx_va_in_arena((unsigned long)addr), "page_frag_free: not a page"))
		return;
	page = virt_to_head_page(addr);
	if (put_page_testzero(page))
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

#define LX_HALF_OWNER ((unsigned long)&lx_half_lock)

static volatile unsigned int lx_half_lock;
static void *lx_half_free_list;
unsigned long lx_half_pages;

/**
 * lx_arena_half_alloc() - half a page of the arena for socket-buffer data
 *
 * Any context; takes the half-page lock, and lx_dma_lock when it needs a
 * fresh page.
 *
 * Return: LX_SKB_HALF_PAGE bytes inside one page, or NULL when the arena
 * has no page left.
 */
void *lx_arena_half_alloc(void)
{
	struct page *page;
	void *p;

	lx_flock(&lx_half_lock);
	p = lx_half_free_list;
	if (p) {
		ASAN_UNPOISON_MEMORY_REGION(p, LX_HALF);
		lx_half_free_list = *(void **)p;
	}
	lx_funlock(&lx_half_lock);
	if (p)
		return p;

	page = alloc_pages_noprof(GFP_KERNEL, 0);
	if (!page)
		return NULL;
	/* the owner's word of the page says whose halves these are */
	set_page_private(page, LX_HALF_OWNER);
	p = page_address(page);
	lx_flock(&lx_half_lock);
	lx_half_pages++;
	*(void **)((u8 *)p + LX_HALF) = lx_half_free_list;
	lx_half_free_list = (u8 *)p + LX_HALF;
	ASAN_POISON_MEMORY_REGION((u8 *)p + LX_HALF, LX_HALF);
	lx_funlock(&lx_half_lock);
	return p;
}

/**
 * lx_arena_half_owns() - whether an address lies in one of the half pages
 * @p: any address, e.g. a socket buffer's head
 *
 * Return: true for a half page lx_arena_half_alloc() hands out, false
 * for any other memory, a page of the driver's in the arena included
 */
bool lx_arena_half_owns(const void *p)
{
	return lx_va_in_arena((unsigned long)p) && page_private(virt_to_page(p)) == LX_HALF_OWNER;
}

/**
 * lx_arena_half_free() - give back a half page
 * @p: what lx_arena_half_alloc() returned
 *
 * Any context; takes the half-page lock. The page stays with the halves.
 */
void lx_arena_half_free(void *p)
{
	lx_flock(&lx_half_lock);
	*(void **)p = lx_half_free_list;
	lx_half_free_list = p;
	ASAN_POISON_MEMORY_REGION(p, LX_HALF);
	lx_funlock(&lx_half_lock);
}

/**
 * lx_arena_holds() - whether a pointer lies in the page arena
 * @p: any pointer
 *
 * Any context; no lock.
 *
 * Return: lx_va_in_arena() of @p.
 */
bool lx_arena_holds(const void *p)
{
	return lx_va_in_arena((unsigned long)p);
}

/**
 * lx_arena_release() - hand the arena's backed chunks back to the broker
 * @ranges: counts each range freed
 * @kib: adds each range's size
 *
 * At the stop, with lx_dma_lock held (lx_dma_release()).
 */
void lx_arena_release(unsigned long *ranges, unsigned long *kib)
{
	unsigned int i;

	if (lx_ring_bus) {
		lx_broker_call(LX_BROKER_DMA_FREE, (long)(lx_arena_va + LX_RING_FIRST_CHUNK * LX_CHUNK), 0, 0, 0);
		for (i = 0; i < LX_RING_CHUNKS; i++)
			lx_arena_chunk_bus[LX_RING_FIRST_CHUNK + i] = 0;
		lx_ring_bus = 0;
		(*ranges)++;
		*kib += LX_RING_CHUNKS * LX_CHUNK / 1024;
	}
	for (i = 0; i < LX_ARENA_CHUNKS; i++) {
		if (!lx_arena_chunk_bus[i])
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)(lx_arena_va + i * LX_CHUNK), 0, 0, 0);
		lx_arena_chunk_bus[i] = 0;
		(*ranges)++;
		*kib += LX_CHUNK / 1024;
	}
}
