// SPDX-License-Identifier: GPL-2.0
/* The ID allocator: each ida's IDs in one growing bitmap, hung where the
 * xarray keeps its head (NULL while no ID is taken, as ida_is_empty reads
 * it). The smallest free ID of the range is handed out, as lib/idr.c
 * does. */
#include <linux/bitmap.h>
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/idr.h>
#include <linux/limits.h>
#include <linux/slab.h>

#include <lx_kshim.h>

struct lx_ida_map {
	unsigned long nbits;
	unsigned long bits[];
};

/* one lock for every ida: IDs are taken on probe and remove paths only */
static volatile unsigned int lx_ida_lock;

/* the map of ida grown to hold bit `id`; NULL when memory ran out */
static struct lx_ida_map *lx_ida_grow(struct ida *ida, unsigned long id)
{
	struct lx_ida_map *m = ida->xa.xa_head, *n;
	unsigned long nbits = m ? m->nbits : 0, want = BITS_PER_LONG;

	if (id < nbits)
		return m;
	while (want <= id)
		want *= 2;
	n = krealloc(m, sizeof(*n) + BITS_TO_LONGS(want) * sizeof(long), GFP_KERNEL);
	if (!n)
		return NULL;
	bitmap_zero(n->bits + BITS_TO_LONGS(nbits), want - BITS_TO_LONGS(nbits) * BITS_PER_LONG);
	n->nbits = want;
	ida->xa.xa_head = n;
	return n;
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	struct lx_ida_map *m;
	unsigned long id;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;
	if (min > max)
		return -ENOSPC;
	lx_flock(&lx_ida_lock);
	m = ida->xa.xa_head;
	id = m ? find_next_zero_bit(m->bits, m->nbits, min) : min;
	if (m && id >= m->nbits)
		id = max_t(unsigned long, m->nbits, min);
	if (id > max) {
		lx_funlock(&lx_ida_lock);
		return -ENOSPC;
	}
	m = lx_ida_grow(ida, id);
	if (!m) {
		lx_funlock(&lx_ida_lock);
		return -ENOMEM;
	}
	__set_bit(id, m->bits);
	lx_funlock(&lx_ida_lock);
	return (int)id;
}

void ida_free(struct ida *ida, unsigned int id)
{
	struct lx_ida_map *m;

	lx_flock(&lx_ida_lock);
	m = ida->xa.xa_head;
	if (!m || id >= m->nbits || !test_bit(id, m->bits)) {
		lx_funlock(&lx_ida_lock);
		lx_log("[lx_device] ida_free of an ID that is not allocated\n");
		return;
	}
	__clear_bit(id, m->bits);
	if (bitmap_empty(m->bits, m->nbits)) {
		ida->xa.xa_head = NULL;
		kfree(m);
	}
	lx_funlock(&lx_ida_lock);
}

void ida_destroy(struct ida *ida)
{
	struct lx_ida_map *m;

	lx_flock(&lx_ida_lock);
	m = ida->xa.xa_head;
	ida->xa.xa_head = NULL;
	lx_funlock(&lx_ida_lock);
	kfree(m);
}
