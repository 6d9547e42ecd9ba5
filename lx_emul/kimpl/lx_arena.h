/* SPDX-License-Identifier: GPL-2.0 */
/* The page arena as the rest of the kernel side sees it: half pages for
 * socket-buffer data, the host ring's area at its end, and whether memory
 * lies in it (what the host may be referred to). The arena itself is
 * lx_dma_arena.c. Private to lx_emul/kimpl and its tests. */
#ifndef LX_ARENA_H
#define LX_ARENA_H

#include <linux/types.h>

/* page arena base, 0 until a reservation succeeded */
extern unsigned long lx_arena_va;
/* half pages of the arena for socket-buffer data (NULL when it is full),
 * and the pages taken for them so far */
#define LX_SKB_HALF_PAGE 2048
void *lx_arena_half_alloc(void);
void lx_arena_half_free(void *p);
/* whether p lies in one of those half pages */
bool lx_arena_half_owns(const void *p);
extern unsigned long lx_half_pages;
/* the shared ring's area at the arena's end (NULL without an arena), and
 * DMA backing for bytes [off, off + bytes) of it: 0, or -1 when refused */
void *lx_arena_ring(void);
int lx_arena_ring_dma(unsigned long off, unsigned long bytes);
/* whether p lies in the page arena */
bool lx_arena_holds(const void *p);

#endif
