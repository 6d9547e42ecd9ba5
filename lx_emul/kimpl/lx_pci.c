// SPDX-License-Identifier: GPL-2.0
/* PCI driver binding. */
#include <linux/pci.h>

#include <lx_kshim.h>

struct pci_dev *lx_pci_bound_dev(void)
{
	return NULL;
}
