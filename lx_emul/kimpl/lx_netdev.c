// SPDX-License-Identifier: GPL-2.0
/* Net device calls a driver makes outside the data path: the address
 * lists, the queue counts in use, closing its own device, and the strings
 * of its statistics. */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/rbtree.h>
#include <linux/rtnetlink.h>
#include <linux/string.h>

#include <lx_kshim.h>

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
	list->tree = RB_ROOT;
}

/* There is no queueing discipline to resize: the count is all there is. */
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	dev->real_num_tx_queues = txq;
	return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	dev->real_num_rx_queues = rxq;
	return 0;
}

/* A driver closes its device itself when a reconfiguration failed. The
 * transmit thread checks the queue under its lock, so once every queue is
 * stopped under it no ndo_start_xmit runs into ndo_stop; it sleeps while
 * the device is not running. The caller holds RTNL, as in Linux. */
void dev_close(struct net_device *dev)
{
	if (!test_and_clear_bit(__LINK_STATE_START, &dev->state))
		return;
	netif_tx_disable(dev);
	if (dev->netdev_ops && dev->netdev_ops->ndo_stop)
		dev->netdev_ops->ndo_stop(dev);
	dev->flags &= ~IFF_UP;
}

void ethtool_puts(u8 **data, const char *str)
{
	strscpy(*data, str, ETH_GSTRING_LEN);
	*data += ETH_GSTRING_LEN;
}
