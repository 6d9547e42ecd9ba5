// SPDX-License-Identifier: GPL-2.0
/* Net device calls a driver makes outside the data path: the address
 * lists, the queue counts in use, closing its own device, the strings of
 * its statistics, where its MAC address comes from, registration under
 * RTNL, the transmit lock of the whole device and its address change. */
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/rbtree.h>
#include <linux/rtnetlink.h>
#include <linux/string.h>
#include <linux/sprintf.h>
#include <net/net_failover.h>

#include <lx_kshim.h>
#include "lx_net.h"

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
	list->tree = RB_ROOT;
}

/* an entry's last reference gone: out of the tree and the list */
static void lx_hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha)
{
	if (--ha->refcount)
		return;
	rb_erase(&ha->node, &list->tree);
	list_del_rcu(&ha->list);
	kfree_rcu(ha, rcu_head);
	list->count--;
}

/* A driver's own filter list kept in step with the device's (its
 * ndo_set_rx_mode): addresses only the sync holds are unsynced and go,
 * new ones are synced, each holding one more reference while synced. */
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	int err;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt || ha->refcount != 1)
			continue;
		/* an unsync that fails is tried again next time */
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		lx_hw_addr_del_entry(list, ha);
	}

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_cnt)
			continue;
		err = sync(dev, ha->addr);
		if (err)
			return err;
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		lx_hw_addr_del_entry(list, ha);
	}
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
	/* as Linux deactivates the device: no watchdog looks at it */
	lx_netwatch_down(dev);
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

/* register_netdev takes no RTNL here (nothing else registers), so the
 * form a driver calls with RTNL held is the same registration */
int register_netdevice(struct net_device *dev)
{
	return register_netdev(dev);
}

/* net/sched/sch_generic.c's: every queue frozen under its lock, so that
 * no ndo_start_xmit runs until the unlock; the transmit thread checks the
 * frozen bit under the queue's lock. */
void netif_tx_lock(struct net_device *dev)
{
	unsigned int i;

	spin_lock(&dev->tx_global_lock);
	for (i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *q = netdev_get_tx_queue(dev, i);

		spin_lock(&q->_xmit_lock);
		set_bit(__QUEUE_STATE_FROZEN, &q->state);
		spin_unlock(&q->_xmit_lock);
	}
}

void netif_tx_unlock(struct net_device *dev)
{
	unsigned int i;

	for (i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *q = netdev_get_tx_queue(dev, i);

		clear_bit(__QUEUE_STATE_FROZEN, &q->state);
		netif_schedule_queue(q);
	}
	spin_unlock(&dev->tx_global_lock);
}

/* The frames come from the host, sent from no CPU of the container's:
 * their queue is picked by flow hash (lx_flow.c), so there is no map of
 * CPUs to queues to keep. */
int __netif_set_xps_queue(struct net_device *dev, const unsigned long *mask, u16 index,
			  enum xps_map_type type)
{
	return 0;
}

/* The peers that would hear a gratuitous ARP are the host's: the host
 * interface, not the container, announces itself. */
void netdev_notify_peers(struct net_device *dev)
{
}

/* net/ethernet/eth.c's */
int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	struct sockaddr *addr = p;

	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr(addr->sa_data))
		return -EADDRNOTAVAIL;
	return 0;
}

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	struct sockaddr *addr = p;

	eth_hw_addr_set(dev, addr->sa_data);
}

/* Compiled to realign the stack before the C library's vsnprintf, as the
 * other formatting functions are. */
void ethtool_sprintf(u8 **data, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf((char *)*data, ETH_GSTRING_LEN, fmt, args);
	va_end(args);
	*data += ETH_GSTRING_LEN;
}

/* No device tree and no platform (firmware) address: the driver reads its
 * NIC's own. */
int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr)
{
	return -ENODEV;
}

/* A failover pair exists only with VIRTIO_NET_F_STANDBY, whose
 * net_failover_create traps; removal destroys the none there is. */
void net_failover_destroy(struct failover *failover)
{
	if (failover)
		lx_unimpl("net_failover_destroy of a failover pair");
}
