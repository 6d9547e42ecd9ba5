// SPDX-License-Identifier: GPL-2.0
/* The driver's own path into snprintf and strscpy. The driver keeps only
 * 8-byte stack alignment, so where its calls land depends on how it was
 * entered: it is entered both ways, so its calls out run both on and off
 * the 16-byte alignment the C library expects. */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include "e1000.h"
#include "ktest.h"

/* fn(a, b) entered with the stack at 16n + 8 (skew 0, the ABI's) or at 16n
 * (skew 8); host-side, so that no kernel-side realignment sits between */
void kt_call2_skewed(void (*fn)(struct net_device *, struct ethtool_drvinfo *),
		     struct net_device *a, struct ethtool_drvinfo *b, unsigned long skew);

struct kt_drvinfo {
	struct net_device *nd;
	struct ethtool_drvinfo info;
};

KTEST_FN(driver_drvinfo_on_either_stack_alignment)
{
	static struct pci_dev pdev;
	struct kt_drvinfo *d = kzalloc(sizeof(*d), GFP_KERNEL);
	struct e1000_adapter *adapter;
	unsigned long skew;

	d->nd = vzalloc(sizeof(struct net_device) + sizeof(struct e1000_adapter));
	d->nd->priv_len = sizeof(struct e1000_adapter);
	adapter = netdev_priv(d->nd);
	pdev.dev.init_name = "0000:00:19.0";
	adapter->pdev = &pdev;
	adapter->netdev = d->nd;
	adapter->eeprom_vers = 0x1234;
	e1000e_set_ethtool_ops(d->nd);
	KT_EXPECT(d->nd->ethtool_ops && d->nd->ethtool_ops->get_drvinfo);

	for (skew = 0; skew <= 8; skew += 8) {
		memset(&d->info, '#', sizeof(d->info));
		kt_call2_skewed(d->nd->ethtool_ops->get_drvinfo, d->nd, &d->info, skew);
		KT_EXPECT(strcmp(d->info.driver, "e1000e") == 0);
		KT_EXPECT(strcmp(d->info.fw_version, "1.35-4") == 0);
		KT_EXPECT(strcmp(d->info.bus_info, "0000:00:19.0") == 0);
	}
	vfree(d->nd);
	kfree(d);
}
