// SPDX-License-Identifier: GPL-2.0
/* Network devices: allocation, registration, carrier and queue state, and
 * statistics. There is no network stack: received frames go straight into
 * the host ring (ring_rx.c), and the transmit queue is fed by the
 * transmit thread instead of a queueing discipline. */
#include <linux/bitops.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <net/netdev_rx_queue.h>
#include <net/xdp.h>

#include "lx_net.h"

static_assert(sizeof(struct rtnl_link_stats64) == 200, "rtnl_link_stats64 layout");
static_assert(sizeof(struct net_device_stats) == 23 * sizeof(unsigned long),
	      "net_device_stats layout");

/* The byte-queue-limit library comes with the driver; images built without
 * a driver (no net device is ever allocated there) leave it out. */
void dql_init(struct dql *dql, unsigned int hold_time) __attribute__((weak));

/* ---- device registry ---- */

struct net_device *lx_netdevs[LX_MAX_NETDEVS];
int lx_netdev_count;

/* the device attached to the host ring, and its attachment's listener */
struct net_device *lx_bridged;
static const struct lx_bridge_ops *lx_bridge_ops;

void lx_net_bridge(struct net_device *dev, const struct lx_bridge_ops *ops)
{
	__atomic_store_n(&lx_bridge_ops, ops, __ATOMIC_RELEASE);
	__atomic_store_n(&lx_bridged, dev, __ATOMIC_RELEASE);
}

/* the listener when dev is the bridged device, else NULL */
static const struct lx_bridge_ops *lx_bridge_of(const struct net_device *dev)
{
	return lx_is_bridged(dev) ? __atomic_load_n(&lx_bridge_ops, __ATOMIC_ACQUIRE) : NULL;
}

/* queue: the transmit queue that may move, -1 for all of them */
static void lx_net_xmit_wake(struct net_device *dev, int queue)
{
	const struct lx_bridge_ops *ops = lx_bridge_of(dev);

	if (ops)
		ops->xmit_wake(dev, queue);
}

/* ---- device life cycle ---- */

static void lx_ether_setup(struct net_device *dev)
{
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = ETH_MIN_MTU;
	dev->max_mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;
	memset(dev->broadcast, 0xff, ETH_ALEN);
}

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
				    unsigned char name_assign_type,
				    void (*setup)(struct net_device *),
				    unsigned int txqs, unsigned int rxqs)
{
	unsigned long bytes = sizeof(struct net_device) + sizeof_priv;
	struct net_device *dev;
	unsigned int i;

	dev = lx_os_aligned_alloc(64, bytes);
	if (!dev)
		return NULL;
	memset(dev, 0, bytes);
	dev->priv_len = sizeof_priv;

	if (!txqs)
		txqs = 1;
	if (!rxqs)
		rxqs = 1;
	dev->_tx = kcalloc(txqs, sizeof(struct netdev_queue), GFP_KERNEL);
	dev->_rx = kcalloc(rxqs, sizeof(struct netdev_rx_queue), GFP_KERNEL);
	dev->dev_addr = kzalloc(MAX_ADDR_LEN, GFP_KERNEL);
	if (!dev->_tx || !dev->_rx || !dev->dev_addr) {
		kfree(dev->_tx);
		kfree(dev->_rx);
		kfree(dev->dev_addr);
		lx_os_free(dev);
		return NULL;
	}
	/* the address lists the driver walks for its filters: empty */
	__hw_addr_init(&dev->uc);
	__hw_addr_init(&dev->mc);

	dev->num_tx_queues = txqs;
	dev->real_num_tx_queues = txqs;
	for (i = 0; i < txqs; i++) {
		struct netdev_queue *q = &dev->_tx[i];

		q->dev = dev;
		spin_lock_init(&q->_xmit_lock);
		q->xmit_lock_owner = -1;
		if (!dql_init)
			lx_unimpl("dql_init");
		dql_init(&q->dql, HZ);
	}
	dev->num_rx_queues = rxqs;
	dev->real_num_rx_queues = rxqs;
	for (i = 0; i < rxqs; i++) {
		dev->_rx[i].dev = dev;
		xdp_rxq_info_reg(&dev->_rx[i].xdp_rxq, dev, i, 0);
	}

	INIT_LIST_HEAD(&dev->napi_list);
	sized_strscpy(dev->name, name ? name : "eth%d", sizeof(dev->name));
	dev->state = BIT(__LINK_STATE_PRESENT);
	dev->gso_max_size = GSO_LEGACY_MAX_SIZE;
	dev->gso_ipv4_max_size = GSO_LEGACY_MAX_SIZE;
	dev->gso_max_segs = GSO_MAX_SEGS;

	if (setup)
		setup(dev);
	return dev;
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, lx_ether_setup, txqs, rxqs);
}

int register_netdev(struct net_device *dev)
{
	char mac[18];
	int i;

	if (lx_netdev_count >= LX_MAX_NETDEVS)
		return -ENOSPC;

	for (i = 0; i < IFNAMSIZ - 1 && dev->name[i]; i++) {
		if (dev->name[i] == '%') {
			dev->name[i] = '0' + lx_netdev_count;
			dev->name[i + 1] = 0;
			break;
		}
	}

	if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
		int rc = dev->netdev_ops->ndo_init(dev);

		if (rc)
			return rc;
	}

	dev->reg_state = NETREG_REGISTERED;
	lx_netdevs[lx_netdev_count++] = dev;

	lx_fmt_mac(mac, dev->dev_addr);
	lx_log("[lx_net] register_netdev ");
	lx_log(dev->name);
	lx_log(" mac ");
	lx_log_line(mac);
	return 0;
}

int lx_net_open(struct net_device *dev)
{
	int rc = 0;

	lx_log("[lx_net] opening ");
	lx_log(dev->name);
	lx_log(" (ndo_open)\n");

	rtnl_lock();
	set_bit(__LINK_STATE_START, &dev->state);
	if (dev->netdev_ops && dev->netdev_ops->ndo_open)
		rc = dev->netdev_ops->ndo_open(dev);
	if (rc)
		clear_bit(__LINK_STATE_START, &dev->state);
	else
		dev->flags |= IFF_UP;
	rtnl_unlock();
	if (!rc)
		lx_netwatch_up(dev);

	lx_log("[lx_net] ndo_open returned ");
	lx_log_d(rc);
	lx_log("\n");
	return rc;
}

void unregister_netdev(struct net_device *dev)
{
	const struct lx_bridge_ops *ops = lx_bridge_of(dev);
	int i;

	/* The device may be freed next: end every use of it. Its attachment
	 * stops transmitting first, so that no ndo_start_xmit runs while or
	 * after the driver stops and frees its rings. */
	if (ops)
		ops->stop_xmit(dev);

	lx_netwatch_down(dev);
	rtnl_lock();
	if (test_and_clear_bit(__LINK_STATE_START, &dev->state) &&
	    dev->netdev_ops && dev->netdev_ops->ndo_stop)
		dev->netdev_ops->ndo_stop(dev);
	rtnl_unlock();

	if (ops) {
		ops->carrier(dev, false);
		__atomic_store_n(&lx_bridged, NULL, __ATOMIC_RELEASE);
	}

	dev->reg_state = NETREG_UNREGISTERED;
	for (i = 0; i < lx_netdev_count; i++) {
		if (lx_netdevs[i] == dev) {
			lx_netdevs[i] = lx_netdevs[lx_netdev_count - 1];
			lx_netdevs[--lx_netdev_count] = NULL;
			break;
		}
	}
}

void free_netdev(struct net_device *dev)
{
	if (!dev)
		return;
	kfree(dev->_tx);
	kfree(dev->_rx);
	kfree(dev->dev_addr);
	lx_os_free(dev);
}

void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len)
{
	memcpy((u8 *)dev->dev_addr + offset, addr, len);
	memcpy(dev->dev_addr_shadow + offset, addr, len);
}

/* ---- carrier, presence, queues ---- */

void netif_carrier_on(struct net_device *dev)
{
	const struct lx_bridge_ops *ops;

	if (!test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state))
		return;
	lx_log("[lx_net] ");
	lx_log(dev->name);
	lx_log(": carrier on\n");
	ops = lx_bridge_of(dev);
	if (ops) {
		ops->carrier(dev, true);
		/* Linux's link watch makes the device ready for the next frame
		 * once the link is back; a driver's reset restarts its queues
		 * with netif_tx_start_all_queues, which wakes nobody, and the
		 * transmit thread may sleep on frames it could not send before */
		ops->xmit_wake(dev, -1);
	}
}

void netif_carrier_off(struct net_device *dev)
{
	const struct lx_bridge_ops *ops;

	if (test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state))
		return;
	ops = lx_bridge_of(dev);
	if (ops)
		ops->carrier(dev, false);
}

/* Stopped under each queue's lock, as netif_tx_disable stops them: a
 * driver that stops its queues to clean its rings (igb_down) relies on a
 * transmit in progress ending within the short sleep it takes next, as one
 * with bottom halves off does in Linux; a transmit thread here can be held
 * off far longer and would then write into a ring already cleaned. The
 * transmit thread checks the stopped bit under that lock. */
void netif_tx_stop_all_queues(struct net_device *dev)
{
	unsigned int i;

	for (i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *q = netdev_get_tx_queue(dev, i);

		spin_lock(&q->_xmit_lock);
		WRITE_ONCE(q->trans_start, jiffies);
		set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
		spin_unlock(&q->_xmit_lock);
	}
}

/* The wake is what tells the transmit thread, so it is never skipped: a
 * driver may start the queue with the inline netif_tx_start_queue first
 * and wake it after (vmxnet3's activation does), when the bit is clear
 * already. A wake for a queue that never stopped costs one look at the
 * ring. */
void netif_tx_wake_queue(struct netdev_queue *q)
{
	clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
	lx_net_xmit_wake(q->dev, (int)(q - q->dev->_tx));
}

void netif_schedule_queue(struct netdev_queue *q)
{
	if (!(READ_ONCE(q->state) & (BIT(__QUEUE_STATE_DRV_XOFF) | BIT(__QUEUE_STATE_STACK_XOFF))))
		lx_net_xmit_wake(q->dev, (int)(q - q->dev->_tx));
}

void netif_device_detach(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netif_tx_stop_all_queues(dev);
}

void netif_device_attach(struct net_device *dev)
{
	unsigned int i;

	if (test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) || !netif_running(dev))
		return;
	for (i = 0; i < dev->num_tx_queues; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
	lx_net_xmit_wake(dev, -1);
}

unsigned long dev_trans_start(struct net_device *dev)
{
	unsigned long res = READ_ONCE(netdev_get_tx_queue(dev, 0)->trans_start);
	unsigned int i;

	for (i = 1; i < dev->num_tx_queues; i++) {
		unsigned long v = READ_ONCE(netdev_get_tx_queue(dev, i)->trans_start);

		if (v && time_after(v, res))
			res = v;
	}
	return res;
}

netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev,
					  netdev_features_t features)
{
	return features;
}

/* ---- statistics and RSS ---- */

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64,
			     const struct net_device_stats *netdev_stats)
{
	const unsigned long *src = (const unsigned long *)netdev_stats;
	u64 *dst = (u64 *)stats64;
	size_t i;

	for (i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++)
		dst[i] = READ_ONCE(src[i]);
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	memset(storage, 0, sizeof(*storage));
	if (dev->netdev_ops && dev->netdev_ops->ndo_get_stats64)
		dev->netdev_ops->ndo_get_stats64(dev, storage);
	else
		netdev_stats_to_stats64(storage, &dev->stats);
	return storage;
}

static u8 lx_rss_key[NETDEV_RSS_KEY_LEN];
static bool lx_rss_key_filled;

void netdev_rss_key_fill(void *buffer, size_t len)
{
	if (!lx_rss_key_filled) {
		lx_os_random(lx_rss_key, sizeof(lx_rss_key));
		lx_rss_key_filled = true;
	}
	memcpy(buffer, lx_rss_key, min(len, sizeof(lx_rss_key)));
}

