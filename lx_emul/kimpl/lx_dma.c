// SPDX-License-Identifier: GPL-2.0
/* DMA memory. */
#include <linux/kernel.h>

#include <lx_kshim.h>

void lx_dma_init(void)
{
}
