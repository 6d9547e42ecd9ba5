// SPDX-License-Identifier: GPL-2.0
/* The driver's own path into snprintf and strscpy, entered the way the
 * driver's code may enter it: with the stack off the ABI's alignment. */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include "e1000.h"
#include "ktest.h"

struct kt_drvinfo {
	struct net_device *nd;
	struct ethtool_drvinfo info;
};

static void kt_get_drvinfo(void *arg)
{
	struct kt_drvinfo *d = arg;

	d->nd->ethtool_ops->get_drvinfo(d->nd, &d->info);
}

KTEST_FN(driver_drvinfo_from_misaligned_stack)
{
	static struct pci_dev pdev;
	struct kt_drvinfo *d = kzalloc(sizeof(*d), GFP_KERNEL);
	struct e1000_adapter *adapter;
	int misaligned;

	d->nd = vzalloc(sizeof(struct net_device) + sizeof(struct e1000_adapter));
	d->nd->priv_len = sizeof(struct e1000_adapter);
	adapter = netdev_priv(d->nd);
	pdev.dev.init_name = "0000:00:19.0";
	adapter->pdev = &pdev;
	adapter->netdev = d->nd;
	adapter->eeprom_vers = 0x1234;
	e1000e_set_ethtool_ops(d->nd);
	KT_EXPECT(d->nd->ethtool_ops && d->nd->ethtool_ops->get_drvinfo);

	for (misaligned = 0; misaligned < 2; misaligned++) {
		memset(&d->info, '#', sizeof(d->info));
		if (misaligned)
			kt_call_misaligned(kt_get_drvinfo, d);
		else
			kt_get_drvinfo(d);
		KT_EXPECT(strcmp(d->info.driver, "e1000e") == 0);
		KT_EXPECT(strcmp(d->info.fw_version, "1.35-4") == 0);
		KT_EXPECT(strcmp(d->info.bus_info, "0000:00:19.0") == 0);
	}
	vfree(d->nd);
	kfree(d);
}
