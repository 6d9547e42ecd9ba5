// SPDX-License-Identifier: GPL-2.0
/* Test-only resets of the PCI records; never part of the container. */
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/string.h>

#include "ktest.h"
#include "kt_pci.h"

extern long lx_pci_refused;

void kt_pci_reset(void)
{
	/* no remove(): a test that bound a driver has torn it down itself */
	lx_bound_drv = NULL;
	while (lx_driver_count)
		pci_unregister_driver(lx_drivers[0]);
	lx_pdev_bdf = LX_BDF_NONE;
	memset(&lx_pdev, 0, sizeof(lx_pdev));
	memset(lx_bars, 0, sizeof(lx_bars));
	memset(lx_irqs, 0, sizeof(lx_irqs));
	lx_doorbell = NULL;
	lx_msix_first = -1;
	lx_msix_n = 0;
	lx_intx_vector = -1;
	lx_pci_refused = 0;
	tb_reset();
}
