// SPDX-License-Identifier: GPL-2.0
/* Which transmit queue a frame goes to, as Linux's net/core/dev.c picks it
 * for a device of several: the driver's ndo_select_queue, else the flow
 * hash spread over the queues. The flow hash is the one
 * net/core/flow_dissector.c computes (siphash over the flow keys, with
 * a secret of the process), the keys dissected here for the frames a host
 * hands over: Ethernet, one VLAN tag, IPv4 and IPv6, the ports of the
 * protocols that have them. Frames the host sends come with no socket
 * and no CPU of their own, so neither a socket's queue nor XPS applies. */
#include <linux/if_ether.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/netdevice.h>
#include <linux/siphash.h>
#include <linux/skbuff.h>
#include <net/flow_dissector.h>
#include <net/ip.h>
#include <net/ipv6.h>

#include <lx_kshim.h>

static siphash_aligned_key_t lx_flow_secret;
static bool lx_flow_secret_set;
static volatile unsigned int lx_flow_secret_lock;

static void lx_flow_secret_init(void)
{
	if (__atomic_load_n(&lx_flow_secret_set, __ATOMIC_ACQUIRE))
		return;
	lx_flock(&lx_flow_secret_lock);
	if (!lx_flow_secret_set) {
		lx_os_random(&lx_flow_secret, sizeof(lx_flow_secret));
		__atomic_store_n(&lx_flow_secret_set, true, __ATOMIC_RELEASE);
	}
	lx_funlock(&lx_flow_secret_lock);
}

/* the ports of a transport header at off, for the protocols that have them */
static void lx_flow_ports(const struct sk_buff *skb, int off, u8 proto, struct flow_keys *k)
{
	int poff = proto_ports_offset(proto);
	__be32 buf;
	const __be32 *p;

	if (poff < 0)
		return;
	p = skb_header_pointer(skb, off + poff, sizeof(buf), &buf);
	if (p)
		k->ports.ports = *p;
}

/* The keys of the frame at skb->data (its link header), as
 * __skb_flow_dissect fills them for flow_keys_dissector with
 * FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL. */
static void lx_flow_dissect(const struct sk_buff *skb, struct flow_keys *k)
{
	struct vlan_hdr vbuf;
	const struct vlan_hdr *vh;
	__be16 proto;
	int off = ETH_HLEN;

	if (skb_headlen(skb) < ETH_HLEN)
		return;
	proto = ((const struct ethhdr *)skb->data)->h_proto;
	if (eth_type_vlan(proto)) {
		vh = skb_header_pointer(skb, off, sizeof(vbuf), &vbuf);
		if (!vh)
			return;
		k->vlan.vlan_id = ntohs(vh->h_vlan_TCI) & VLAN_VID_MASK;
		k->vlan.vlan_priority = (ntohs(vh->h_vlan_TCI) & VLAN_PRIO_MASK) >> VLAN_PRIO_SHIFT;
		k->vlan.vlan_tpid = proto;
		proto = vh->h_vlan_encapsulated_proto;
		k->vlan.vlan_eth_type = proto;
		off += VLAN_HLEN;
	}
	k->basic.n_proto = proto;
	if (proto == htons(ETH_P_IP)) {
		struct iphdr buf;
		const struct iphdr *ip = skb_header_pointer(skb, off, sizeof(buf), &buf);

		if (!ip || ip->ihl < 5)
			return;
		k->basic.ip_proto = ip->protocol;
		k->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		k->addrs.v4addrs.src = ip->saddr;
		k->addrs.v4addrs.dst = ip->daddr;
		k->control.thoff = off + ip->ihl * 4;
		if (ip_is_fragment(ip)) {
			k->control.flags |= FLOW_DIS_IS_FRAGMENT;
			/* even the first fragment's ports are not parsed */
			if (!(ip->frag_off & htons(IP_OFFSET)))
				k->control.flags |= FLOW_DIS_FIRST_FRAG;
			return;
		}
		lx_flow_ports(skb, k->control.thoff, ip->protocol, k);
	} else if (proto == htons(ETH_P_IPV6)) {
		struct ipv6hdr buf;
		const struct ipv6hdr *ip = skb_header_pointer(skb, off, sizeof(buf), &buf);
		__be32 label;

		if (!ip)
			return;
		k->basic.ip_proto = ip->nexthdr;
		k->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		k->addrs.v6addrs.src = ip->saddr;
		k->addrs.v6addrs.dst = ip->daddr;
		k->control.thoff = off + sizeof(*ip);
		label = ip6_flowlabel(ip);
		if (label) {
			/* the label stands for the flow: the dissection stops */
			k->tags.flow_label = ntohl(label);
			return;
		}
		lx_flow_ports(skb, k->control.thoff, ip->nexthdr, k);
	}
}

/* flow_dissector.c's: the addresses and ports in order, so that both
 * directions of a flow hash alike */
static void lx_flow_consistentify(struct flow_keys *k)
{
	int i;

	switch (k->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		if ((__force u32)k->addrs.v4addrs.dst < (__force u32)k->addrs.v4addrs.src)
			swap(k->addrs.v4addrs.src, k->addrs.v4addrs.dst);
		if ((__force u16)k->ports.dst < (__force u16)k->ports.src)
			swap(k->ports.src, k->ports.dst);
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		if (memcmp(&k->addrs.v6addrs.dst, &k->addrs.v6addrs.src, sizeof(k->addrs.v6addrs.dst)) < 0)
			for (i = 0; i < 4; i++)
				swap(k->addrs.v6addrs.src.s6_addr32[i], k->addrs.v6addrs.dst.s6_addr32[i]);
		if ((__force u16)k->ports.dst < (__force u16)k->ports.src)
			swap(k->ports.src, k->ports.dst);
		break;
	}
}

/* flow_dissector.c's: siphash from the basic keys to the end of the
 * addresses the frame has */
static u32 lx_flow_hash(struct flow_keys *k)
{
	size_t start = offsetof(struct flow_keys, FLOW_KEYS_HASH_START_FIELD);
	size_t end = offsetof(struct flow_keys, addrs);
	u32 hash;

	switch (k->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		end += sizeof(k->addrs.v4addrs);
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		end += sizeof(k->addrs.v6addrs);
		break;
	}
	lx_flow_consistentify(k);
	lx_flow_secret_init();
	hash = siphash((const u8 *)k + start, end - start, &lx_flow_secret);
	return hash ? hash : 1;
}

/**
 * __skb_get_hash_net() - the flow hash of a frame, as skb_get_hash() asks for it
 * @net: unused: there is one namespace
 * @skb: the frame, data at its link header
 *
 * Any thread. Sets skb->hash (never 0) and skb->l4_hash when the hash
 * covers the ports (or IPv6's flow label).
 */
void __skb_get_hash_net(const struct net *net, struct sk_buff *skb)
{
	struct flow_keys k;

	memset(&k, 0, sizeof(k));
	lx_flow_dissect(skb, &k);
	__skb_set_sw_hash(skb, lx_flow_hash(&k), flow_keys_have_l4(&k));
}

/* dev.c's skb_tx_hash without traffic classes (none is ever set up) */
static u16 lx_skb_tx_hash(const struct net_device *dev, struct sk_buff *skb)
{
	u16 qcount = dev->real_num_tx_queues;
	u32 q;

	if (skb_rx_queue_recorded(skb)) {
		q = skb_get_rx_queue(skb);
		while (q >= qcount)
			q -= qcount;
		return q;
	}
	return (u16)reciprocal_scale(skb_get_hash(skb), qcount);
}

/* dev.c's, for a frame with no socket and no XPS map */
u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	return lx_skb_tx_hash(dev, skb);
}

/**
 * netdev_core_pick_tx() - the transmit queue a frame goes to
 * @dev: the device
 * @skb: the frame; its queue_mapping is set
 * @sb_dev: unused: no subordinate devices
 *
 * The transmit thread, before it takes the queue's lock. Queue 0 on a
 * device of one queue; else the driver's ndo_select_queue, or the flow
 * hash spread over the queues.
 *
 * Return: the queue
 */
struct netdev_queue *netdev_core_pick_tx(struct net_device *dev, struct sk_buff *skb,
					 struct net_device *sb_dev)
{
	int q = 0;

	if (dev->real_num_tx_queues != 1) {
		const struct net_device_ops *ops = dev->netdev_ops;

		if (ops->ndo_select_queue)
			q = ops->ndo_select_queue(dev, skb, sb_dev);
		else
			q = netdev_pick_tx(dev, skb, sb_dev);
		q = netdev_cap_txqueue(dev, q);
	}
	skb_set_queue_mapping(skb, q);
	return netdev_get_tx_queue(dev, q);
}
