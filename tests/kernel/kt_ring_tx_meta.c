// SPDX-License-Identifier: GPL-2.0
/* The TX frames a host writes, against the driver they reach: xmit_more
 * said only when the next frame exists. Each case attaches once, so each
 * runs in a child of its own (tests/net_ring_test.cc). */
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/string.h>

#include "ktest.h"
#include <kimpl/ring.h>
#include "kt_net.h"

#define KT_META_MAX 16

static struct {
	struct sk_buff *skb[KT_META_MAX];
	int more[KT_META_MAX];
	volatile unsigned int n;	/* futex word */
} kt_meta;

static netdev_tx_t kt_meta_xmit(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int i = kt_meta.n;

	if (i < KT_META_MAX) {
		kt_meta.skb[i] = skb;
		kt_meta.more[i] = netdev_xmit_more();
	} else {
		consume_skb(skb);
	}
	__atomic_add_fetch(&kt_meta.n, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_meta.n, 1);
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_meta_ops = {
	.ndo_start_xmit = kt_meta_xmit,
};

static struct net_device *kt_meta_up(netdev_features_t features)
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x56 };
	struct net_device *dev = kt_fake_dev(mac, 0);

	dev->netdev_ops = &kt_meta_ops;
	dev->features = features;
	tnh_install();
	tnh_use_ring_host(LX_NET_F_WAKE | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_OFFLOADS);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);
	return dev;
}

/* The driver hears that more follows only when the next frame was built:
 * a batch whose last frame has metadata that cannot be taken ends with
 * the good frame before it, told that nothing follows (else its NIC would
 * not be told to send it). */
KTEST_FN(ring_tx_meta_more_only_when_built)
{
	static u8 good[sizeof(struct lx_net_vhdr) + 60], bad[sizeof(struct lx_net_vhdr) + 60];
	struct net_device *dev = kt_meta_up(NETIF_F_SG | NETIF_F_HW_CSUM);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	struct lx_net_vhdr *h = (struct lx_net_vhdr *)bad;

	memset(good, 0, sizeof(good));
	memset(bad, 0, sizeof(bad));
	h->gso_type = 0x33;	/* no such segmentation */
	h->flags = LX_NET_VHDR_F_NEEDS_CSUM;
	netif_tx_stop_queue(q);
	tnh_host_send(good, sizeof(good));
	tnh_host_send(good, sizeof(good));
	tnh_host_send(bad, sizeof(bad));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_port.ring->tx_prod) == 3, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_port.count.xmit_waits) >= 1, KT_WAIT_MS));
	netif_tx_wake_queue(q);
	KT_EXPECT(kt_wait_word(&kt_meta.n, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_port.count.tx_bad) == 1, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_meta.n, 2);
	KT_EXPECT(kt_meta.more[0] == 1 && kt_meta.more[1] == 0);
	consume_skb(kt_meta.skb[0]);
	consume_skb(kt_meta.skb[1]);
}
