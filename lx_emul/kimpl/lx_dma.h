/* SPDX-License-Identifier: GPL-2.0 */
/* What the three DMA pools (coherent, page arena, bounce) share: their
 * sizes, the one lock and the broker's DMA_ALLOC. Private to lx_dma*.c. */
#ifndef LX_DMA_H
#define LX_DMA_H

#include <linux/types.h>

/* the broker backs pool memory in chunks of 256 KiB */
#define LX_CHUNK (256 * 1024UL)
#define LX_CHUNK_PAGES 64
#define LX_ARENA_PAGES 16384
#define LX_BOUNCE_CHUNKS 32

/* guards the coherent table, the arena tables and the bounce slot maps */
extern volatile unsigned int lx_dma_lock;

/* DMA_ALLOC of pages at va for a device reaching bits address bits:
 * the bus address, or the broker's negative refusal, counted */
long lx_broker_dma_alloc(void *va, unsigned long pages, unsigned int bits);

/* whether va lies in the page arena, and its bus address when it does */
bool lx_va_in_arena(unsigned long va);
dma_addr_t lx_arena_bus(unsigned long va);

/* At the stop, with lx_dma_lock held: each pool hands its ranges back to
 * the broker and adds their count and size to *ranges and *kib. */
void lx_coh_release(unsigned long *ranges, unsigned long *kib);
void lx_arena_release(unsigned long *ranges, unsigned long *kib);
void lx_bounce_release(unsigned long *ranges, unsigned long *kib);
/* ring_attach.c: the areas of the rings after the first */
void lx_ring_release(unsigned long *ranges, unsigned long *kib);

#endif
