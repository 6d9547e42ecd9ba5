// SPDX-License-Identifier: GPL-2.0
/* DMA memory. Nothing in the process is DMA-able until the broker's
 * DMA_ALLOC has backed it, so there are three pools: coherent allocations
 * (one broker call each, lx_dma_coherent.c), the page arena (64 MiB with
 * real struct page records, backed 256 KiB at a time, lx_dma_arena.c) and
 * the bounce pool that stands in for heap buffers mapped for streaming
 * (lx_dma_bounce.c). This file holds what they share and the stop. */

#include <lx_kshim.h>
#include <lx_broker.h>
#include "lx_dma.h"

volatile unsigned int lx_dma_lock;

/* refused DMA_ALLOCs: the container cannot serve without DMA memory */
static unsigned long lx_dma_refused;

/**
 * lx_broker_dma_alloc() - make a reserved range DMA-able, counting refusals
 * @va: page-aligned start of a range the container reserved
 * @pages: its length in pages
 * @bits: address bits the device reaches
 *
 * Any context, lx_dma_lock held or not (the count is atomic).
 *
 * Return: the bus address of @va, or the broker's negative refusal, which
 * lx_dma_refusals() then counts.
 */
long lx_broker_dma_alloc(void *va, unsigned long pages, unsigned int bits)
{
	long bus = lx_broker_call(LX_BROKER_DMA_ALLOC, (long)va, pages, bits, 0);

	if (bus < 0)
		__atomic_add_fetch(&lx_dma_refused, 1, __ATOMIC_RELAXED);
	return bus;
}

/**
 * lx_dma_refusals() - DMA_ALLOCs the broker refused so far
 *
 * Any context; no lock.
 *
 * Return: their number; the container cannot serve when it is not 0.
 */
unsigned long lx_dma_refusals(void)
{
	return __atomic_load_n(&lx_dma_refused, __ATOMIC_RELAXED);
}

/**
 * lx_dma_release() - hand every DMA range back to the broker
 *
 * Main thread, at the stop, once the driver is gone (its remove quiesced
 * the device); takes lx_dma_lock. Logs how many ranges and KiB went back.
 */
void lx_dma_release(void)
{
	unsigned long ranges = 0, kib = 0;

	lx_flock(&lx_dma_lock);
	lx_coh_release(&ranges, &kib);
	lx_arena_release(&ranges, &kib);
	lx_bounce_release(&ranges, &kib);
	lx_ring_release(&ranges, &kib);
	lx_funlock(&lx_dma_lock);

	lx_log("[lx_dma] released ");
	lx_log_u(ranges);
	lx_log(ranges == 1 ? " DMA range (" : " DMA ranges (");
	lx_log_u(kib);
	lx_log(" KiB)\n");
}
