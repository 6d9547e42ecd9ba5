// SPDX-License-Identifier: GPL-2.0
/* The device behind the container-side ring fuzzer (tests/fuzz/
 * ring_container_fuzz.cc): attached to qor-vfio's host side with every ring
 * feature (posted slots or not), it takes whatever the transmit side hands
 * it and receives it back, so that what the host wrote into the TX slots
 * also drives the receive side into the RX slots. As a NIC does, it receives in a NAPI
 * poll with its checksums verified, so TCP segments of one batch meet the
 * ring's merging; a batch ends with the transmit side's last frame (no
 * xmit_more). */
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>

#include "ktest.h"
#include "kt_net.h"

struct net_device *kt_fuzz_ring_up(int posted);
int kt_fuzz_ring_settled(void);

static struct napi_struct kt_fz_napi;
/* a second poll, behind the device's in the NAPI thread's order: when it
 * runs, the device's poll before it and the ring's end of that poll are
 * done */
static struct napi_struct kt_fz_fence;
static volatile unsigned int kt_fz_fences;
static int kt_fz_idle;
static struct sk_buff_head kt_fz_back;	/* received, for the next poll */
static DEFINE_SPINLOCK(kt_fz_lock);

static int kt_fz_open(struct net_device *dev)
{
	napi_enable(&kt_fz_napi);
	napi_enable(&kt_fz_fence);
	return 0;
}

static netdev_tx_t kt_fz_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct sk_buff *back = netdev_alloc_skb(dev, skb->len);

	if (back && !skb_copy_bits(skb, 0, skb_put(back, skb->len), skb->len)) {
		back->protocol = eth_type_trans(back, dev);
		back->ip_summed = CHECKSUM_UNNECESSARY;
		spin_lock(&kt_fz_lock);
		__skb_queue_tail(&kt_fz_back, back);
		spin_unlock(&kt_fz_lock);
	} else if (back) {
		dev_kfree_skb_any(back);
	}
	/* before the frame is let go (with posted slots that moves tx_cons):
	 * a host that saw tx_cons pass it finds the poll scheduled */
	if (!netdev_xmit_more())
		napi_schedule(&kt_fz_napi);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static int kt_fz_poll(struct napi_struct *n, int budget)
{
	struct sk_buff *skb = NULL;
	int done = 0;

	while (done < budget) {
		spin_lock(&kt_fz_lock);
		skb = __skb_dequeue(&kt_fz_back);
		spin_unlock(&kt_fz_lock);
		if (!skb)
			break;
		napi_gro_receive(n, skb);
		done++;
	}
	if (done < budget)
		napi_complete_done(n, done);
	return done;
}

static int kt_fz_fence_poll(struct napi_struct *n, int budget)
{
	spin_lock(&kt_fz_lock);
	if (test_bit(NAPI_STATE_SCHED, &kt_fz_napi.state))
		kt_fz_idle = 0;
	else
		kt_fz_idle = skb_queue_empty(&kt_fz_back) ? 1 : -1;
	spin_unlock(&kt_fz_lock);
	napi_complete_done(n, 0);
	__atomic_add_fetch(&kt_fz_fences, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_fz_fences, 0x7fffffff);
	return 0;
}

/* Waits until everything the device was handed went through its poll and
 * the ring's end of it (merged frames published, the host kicked): 1, or
 * 0 after about 2 s. Called once the transmit side is done: -1 when frames
 * wait with no poll to come, the last handed over with xmit_more (a NIC
 * would not have been told to send them). */
int kt_fuzz_ring_settled(void)
{
	int i;

	for (i = 0; i < 100; i++) {
		unsigned int seen = __atomic_load_n(&kt_fz_fences, __ATOMIC_SEQ_CST);

		napi_schedule(&kt_fz_fence);
		if (!kt_wait_word(&kt_fz_fences, seen + 1, 2000))
			return 0;
		if (kt_fz_idle)
			return kt_fz_idle;
	}
	return 0;
}

static const struct net_device_ops kt_fz_ops = {
	.ndo_open = kt_fz_open,
	.ndo_start_xmit = kt_fz_xmit,
};

/* posted: the TX and RX slots may be the NIC's buffers; else frames are
 * copied both ways (where merged segments are copied too). */
struct net_device *kt_fuzz_ring_up(int posted)
{
	static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0xf2, 0x22};
	struct net_device *dev = alloc_etherdev(0);

	if (!dev)
		return NULL;
	dev->netdev_ops = &kt_fz_ops;
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6;
	/* jumbo frames: chained slots without segmentation reach it too */
	dev->mtu = 9000;
	eth_hw_addr_set(dev, mac);
	__skb_queue_head_init(&kt_fz_back);
	netif_napi_add_weight(dev, &kt_fz_napi, kt_fz_poll, 64);
	netif_napi_add_weight(dev, &kt_fz_fence, kt_fz_fence_poll, 64);
	tnh_install();
	tnh_use_ring_host(LX_NET_F_WAKE | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_OFFLOADS |
			  (posted ? LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED : 0));
	if (register_netdev(dev))
		return NULL;
	lx_net_bringup_all();
	return lx_bridged == dev ? dev : NULL;
}
