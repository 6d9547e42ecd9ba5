// SPDX-License-Identifier: GPL-2.0
/* The device behind the container-side ring fuzzer (tests/fuzz/
 * ring_container_fuzz.cc): attached to qor-vfio's host side with every ring
 * feature, it takes whatever the transmit side hands it and sends it back
 * as a received frame, so that what the host wrote into the TX slots also
 * drives the receive side into the RX slots. */
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "ktest.h"
#include "kt_net.h"

struct net_device *kt_fuzz_ring_up(void);

static int kt_fz_open(struct net_device *dev)
{
	return 0;
}

static netdev_tx_t kt_fz_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct sk_buff *back = netdev_alloc_skb(dev, skb->len);

	if (back && !skb_copy_bits(skb, 0, skb_put(back, skb->len), skb->len))
		netif_rx(back);
	else if (back)
		dev_kfree_skb_any(back);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_fz_ops = {
	.ndo_open = kt_fz_open,
	.ndo_start_xmit = kt_fz_xmit,
};

struct net_device *kt_fuzz_ring_up(void)
{
	static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0xf2, 0x22};
	struct net_device *dev = alloc_etherdev(0);

	if (!dev)
		return NULL;
	dev->netdev_ops = &kt_fz_ops;
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6;
	eth_hw_addr_set(dev, mac);
	tnh_install();
	tnh_use_ring_host(LX_NET_F_WAKE | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_OFFLOADS |
			  LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED);
	if (register_netdev(dev))
		return NULL;
	lx_net_bringup_all();
	return lx_bridged == dev ? dev : NULL;
}
