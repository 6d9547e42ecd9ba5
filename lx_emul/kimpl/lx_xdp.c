// SPDX-License-Identifier: GPL-2.0
/* What a driver with XDP support sets up whether or not a program is ever
 * attached: the receive queues' XDP records, their memory models and page
 * pools. Running a program, redirects and frames from a pool stay traps:
 * nothing here attaches a program, so no pool ever hands out a page. */
#include <linux/err.h>
#include <linux/refcount.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <net/page_pool/types.h>
#include <net/xdp.h>

#include <lx_kshim.h>

/* ---- receive queue records (net/core/xdp.c) ---- */

/* the record's states, Linux's numbers */
#define REG_STATE_NEW		0x0
#define REG_STATE_REGISTERED	0x1
#define REG_STATE_UNREGISTERED	0x2
#define REG_STATE_UNUSED	0x3

int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index,
		       unsigned int napi_id, u32 frag_size)
{
	if (!dev)
		return -ENODEV;
	if (xdp_rxq->reg_state == REG_STATE_UNUSED)
		return -EINVAL;
	if (xdp_rxq->reg_state == REG_STATE_REGISTERED)
		xdp_rxq_info_unreg(xdp_rxq);
	memset(xdp_rxq, 0, sizeof(*xdp_rxq));
	xdp_rxq->dev = dev;
	xdp_rxq->queue_index = queue_index;
	xdp_rxq->napi_id = napi_id;
	xdp_rxq->frag_size = frag_size;
	xdp_rxq->reg_state = REG_STATE_REGISTERED;
	return 0;
}

bool xdp_rxq_info_is_reg(struct xdp_rxq_info *xdp_rxq)
{
	return xdp_rxq->reg_state == REG_STATE_REGISTERED;
}

void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq)
{
	xdp_rxq->reg_state = REG_STATE_UNUSED;
}

/* Memory models by id (0 is none): a page pool registered as one is held
 * by it until the queue lets it go. Set up and torn down on the threads
 * that open and close a device; the lock keeps two devices apart. */
#define LX_XDP_MEM_IDS 16

static void *lx_xdp_mem[LX_XDP_MEM_IDS];
static volatile unsigned int lx_xdp_mem_lock;

int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *xdp_rxq, enum xdp_mem_type type, void *allocator)
{
	int id;

	if (xdp_rxq->reg_state != REG_STATE_REGISTERED)
		return -EFAULT;
	if (type >= MEM_TYPE_MAX || type == MEM_TYPE_XSK_BUFF_POOL)
		return -EOPNOTSUPP;
	xdp_rxq->mem.type = type;
	if (!allocator)
		return type == MEM_TYPE_PAGE_POOL ? -EINVAL : 0;

	lx_flock(&lx_xdp_mem_lock);
	for (id = 1; id < LX_XDP_MEM_IDS && lx_xdp_mem[id]; id++)
		;
	if (id < LX_XDP_MEM_IDS)
		lx_xdp_mem[id] = allocator;
	lx_funlock(&lx_xdp_mem_lock);
	if (id == LX_XDP_MEM_IDS)
		return -ENOSPC;
	xdp_rxq->mem.id = id;
	if (type == MEM_TYPE_PAGE_POOL) {
		struct page_pool *pool = allocator;

		refcount_inc(&pool->user_cnt);
		pool->xdp_mem_id = id;
	}
	return 0;
}

void xdp_unreg_mem_model(struct xdp_mem_info *mem)
{
	unsigned int id = mem->id, type = mem->type;
	void *allocator;

	mem->id = 0;
	mem->type = 0;
	if (id == 0 || id >= LX_XDP_MEM_IDS)
		return;
	lx_flock(&lx_xdp_mem_lock);
	allocator = lx_xdp_mem[id];
	lx_xdp_mem[id] = NULL;
	lx_funlock(&lx_xdp_mem_lock);
	if (type == MEM_TYPE_PAGE_POOL)
		page_pool_destroy(allocator);
}

void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *xdp_rxq)
{
	if (xdp_rxq->reg_state == REG_STATE_REGISTERED)
		xdp_unreg_mem_model(&xdp_rxq->mem);
}

void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq)
{
	/* as Linux: "unused" may be let go, for simple cleanup paths */
	if (xdp_rxq->reg_state == REG_STATE_UNUSED)
		return;
	xdp_rxq_info_unreg_mem_model(xdp_rxq);
	xdp_rxq->reg_state = REG_STATE_UNREGISTERED;
	xdp_rxq->dev = NULL;
}

/* Transmit completion flushes the XDP frames it gathered, every time; only
 * xdp_return_frame_bulk (a trap: frames come from a program) gathers any. */
void xdp_flush_frame_bulk(struct xdp_frame_bulk *bq)
{
	if (!bq->xa || !bq->count)
		return;
	lx_unimpl("xdp_flush_frame_bulk of XDP frames");
}

/* ---- page pools (net/core/page_pool.c) ---- */

/* built with the pools, as Linux builds them (without, the headers make
 * them inline no-ops) */
#ifdef CONFIG_PAGE_POOL

/* The pool's record, checked as Linux checks it. Its pages would come from
 * page_pool_alloc_pages, which only an XDP program's buffers use. */
struct page_pool *page_pool_create(const struct page_pool_params *params)
{
	struct page_pool *pool;

	if (params->order > MAX_PAGE_ORDER)
		return ERR_PTR(-EINVAL);
	if (params->flags & ~PP_FLAG_ALL)
		return ERR_PTR(-EINVAL);
	if ((params->flags & PP_FLAG_DMA_MAP) && params->dma_dir != DMA_FROM_DEVICE &&
	    params->dma_dir != DMA_BIDIRECTIONAL)
		return ERR_PTR(-EINVAL);
	if ((params->flags & PP_FLAG_DMA_SYNC_DEV) && !(params->flags & PP_FLAG_DMA_MAP))
		return ERR_PTR(-EINVAL);
	pool = kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return ERR_PTR(-ENOMEM);
	memcpy(&pool->p, &params->fast, sizeof(pool->p));
	memcpy(&pool->slow, &params->slow, sizeof(pool->slow));
	pool->cpuid = -1;
	pool->dma_map = !!(params->flags & PP_FLAG_DMA_MAP);
	pool->dma_sync = !!(params->flags & PP_FLAG_DMA_SYNC_DEV);
	pool->dma_sync_for_cpu = true;
	refcount_set(&pool->user_cnt, 1);
	return pool;
}

/* The last user frees it: the driver, and an XDP memory model it was
 * registered as, each hold one. */
void page_pool_destroy(struct page_pool *pool)
{
	if (!pool || !refcount_dec_and_test(&pool->user_cnt))
		return;
	kfree(pool);
}
#endif
