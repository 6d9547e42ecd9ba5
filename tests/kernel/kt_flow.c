// SPDX-License-Identifier: GPL-2.0
/* The transmit queue a frame goes to: its flow hash spread over the
 * device's queues, or the driver's own choice. */
#include <linux/etherdevice.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/unaligned.h>
#include "ktest.h"

/* a frame's addresses and ports; v6 with a flow label when label is set */
struct kt_flow {
	bool v6;
	u8 proto;
	u32 src, dst;		/* IPv4, or the last word of the IPv6 addresses */
	u16 sport, dport;
	u32 label;
	u16 frag;		/* IPv4 fragment offset field (host order) */
	u16 vlan;		/* an 802.1Q tag with this id; 0: none */
};

static struct sk_buff *kt_flow_skb(struct net_device *dev, const struct kt_flow *f)
{
	struct sk_buff *skb = __netdev_alloc_skb(dev, 128, GFP_KERNEL);
	u8 *p = skb_put_zero(skb, 100), *l3;
	unsigned int off = ETH_HLEN;

	p[0] = 0x02;
	p[6] = 0x02;
	if (f->vlan) {
		put_unaligned_be16(ETH_P_8021Q, p + 12);
		put_unaligned_be16(f->vlan, p + 14);
		off += VLAN_HLEN;
	}
	put_unaligned_be16(f->v6 ? ETH_P_IPV6 : ETH_P_IP, p + off - 2);
	l3 = p + off;
	if (!f->v6) {
		l3[0] = 0x45;
		put_unaligned_be16(f->frag, l3 + 6);
		l3[9] = f->proto;
		put_unaligned_be32(f->src, l3 + 12);
		put_unaligned_be32(f->dst, l3 + 16);
		l3 += 20;
	} else {
		put_unaligned_be32((6U << 28) | f->label, l3);
		l3[6] = f->proto;
		l3[8] = 0xfd;
		put_unaligned_be32(f->src, l3 + 20);
		l3[24] = 0xfd;
		put_unaligned_be32(f->dst, l3 + 36);
		l3 += 40;
	}
	put_unaligned_be16(f->sport, l3);
	put_unaligned_be16(f->dport, l3 + 2);
	skb->dev = dev;
	return skb;
}

/* the queue picked for the frame, and its hash */
static unsigned int kt_flow_pick(struct net_device *dev, const struct kt_flow *f, u32 *hash,
				 bool *l4)
{
	struct sk_buff *skb = kt_flow_skb(dev, f);
	struct netdev_queue *q = netdev_core_pick_tx(dev, skb, NULL);
	unsigned int i = skb_get_queue_mapping(skb);

	KT_EXPECT(q == netdev_get_tx_queue(dev, i));
	if (hash)
		*hash = skb->hash;
	if (l4)
		*l4 = skb->l4_hash;
	consume_skb(skb);
	return i;
}

static const struct net_device_ops kt_flow_plain_ops;

/* Frames of one flow take one queue, both ways; many flows take them all. */
KTEST_FN(flow_queue_by_hash)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 4, 4);
	unsigned int seen = 0, i;

	dev->netdev_ops = &kt_flow_plain_ops;
	for (i = 0; i < 64; i++) {
		struct kt_flow tcp = { .proto = IPPROTO_TCP, .src = 0xc0000201, .dst = 0xc0000202,
				       .sport = 40000 + i, .dport = 5201 };
		struct kt_flow back = { .proto = IPPROTO_TCP, .src = tcp.dst, .dst = tcp.src,
					.sport = tcp.dport, .dport = tcp.sport };
		struct kt_flow udp6 = { .v6 = true, .proto = IPPROTO_UDP, .src = 1, .dst = 2,
					.sport = 1000 + i, .dport = 53 };
		unsigned int q = kt_flow_pick(dev, &tcp, NULL, NULL);
		bool l4;

		KT_EXPECT(q < 4);
		seen |= BIT(q);
		KT_EXPECT_EQ(kt_flow_pick(dev, &tcp, NULL, NULL), q);
		KT_EXPECT_EQ(kt_flow_pick(dev, &back, NULL, NULL), q);
		kt_flow_pick(dev, &udp6, NULL, &l4);
		KT_EXPECT(l4);
	}
	KT_EXPECT_EQ(seen, 0xFU);
	/* fewer queues in use: the spread follows */
	KT_EXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
	for (i = 0; i < 64; i++) {
		struct kt_flow tcp = { .proto = IPPROTO_TCP, .src = 0xc0000201, .dst = 0xc0000202,
				       .sport = 40000 + i, .dport = 5201 };

		KT_EXPECT(kt_flow_pick(dev, &tcp, NULL, NULL) < 2);
	}
	/* one queue: queue 0, no hash needed */
	KT_EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
	for (i = 0; i < 8; i++) {
		struct kt_flow tcp = { .proto = IPPROTO_TCP, .sport = i };

		KT_EXPECT_EQ(kt_flow_pick(dev, &tcp, NULL, NULL), 0);
	}
	free_netdev(dev);
}

/* What the hash covers, as Linux's dissector: the ports only where the
 * protocol has them and the frame is no fragment, IPv6's flow label in
 * their place, the VLAN tag. */
KTEST_FN(flow_hash_keys)
{
	static const struct {
		const char *what;
		struct kt_flow a, b;
		bool same, l4;
	} cases[] = {
		{ "TCP, other ports",
		  { .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1, .dport = 2 },
		  { .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 3, .dport = 2 }, false, true },
		{ "TCP, other addresses",
		  { .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1, .dport = 2 },
		  { .proto = IPPROTO_TCP, .src = 1, .dst = 3, .sport = 1, .dport = 2 }, false, true },
		{ "the reverse direction",
		  { .proto = IPPROTO_UDP, .src = 1, .dst = 2, .sport = 7, .dport = 9 },
		  { .proto = IPPROTO_UDP, .src = 2, .dst = 1, .sport = 9, .dport = 7 }, true, true },
		{ "ICMP has no ports",
		  { .proto = IPPROTO_ICMP, .src = 1, .dst = 2, .sport = 1 },
		  { .proto = IPPROTO_ICMP, .src = 1, .dst = 2, .sport = 2 }, true, false },
		{ "a later fragment",
		  { .proto = IPPROTO_UDP, .src = 1, .dst = 2, .sport = 1, .frag = 185 },
		  { .proto = IPPROTO_UDP, .src = 1, .dst = 2, .sport = 2, .frag = 185 }, true, false },
		{ "the first fragment",
		  { .proto = IPPROTO_UDP, .src = 1, .dst = 2, .sport = 1, .frag = 0x2000 },
		  { .proto = IPPROTO_UDP, .src = 1, .dst = 2, .sport = 2, .frag = 0x2000 }, true, false },
		{ "IPv6 ports",
		  { .v6 = true, .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1 },
		  { .v6 = true, .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 2 }, false, true },
		{ "IPv6 flow label stands for the ports",
		  { .v6 = true, .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1, .label = 0x12345 },
		  { .v6 = true, .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 2, .label = 0x12345 }, true, true },
		{ "another VLAN",
		  { .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1, .vlan = 5 },
		  { .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1, .vlan = 6 }, false, true },
	};
	struct net_device *dev = alloc_etherdev_mqs(0, 4, 4);
	unsigned int i;

	dev->netdev_ops = &kt_flow_plain_ops;
	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		u32 ha, hb;
		bool la, lb;

		kt_flow_pick(dev, &cases[i].a, &ha, &la);
		kt_flow_pick(dev, &cases[i].b, &hb, &lb);
		if ((ha == hb) != cases[i].same || la != cases[i].l4 || lb != cases[i].l4 || !ha)
			kt_fail(__FILE__, __LINE__, cases[i].what);
	}
	free_netdev(dev);
}

static u16 kt_flow_choice;

static u16 kt_flow_select(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	return kt_flow_choice;
}

static const struct net_device_ops kt_flow_select_ops = {
	.ndo_select_queue = kt_flow_select,
};

/* A driver's own choice wins, within the queues in use. */
KTEST_FN(flow_driver_selects)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 4, 4);
	struct kt_flow tcp = { .proto = IPPROTO_TCP, .src = 1, .dst = 2, .sport = 1, .dport = 2 };

	dev->netdev_ops = &kt_flow_select_ops;
	kt_flow_choice = 3;
	KT_EXPECT_EQ(kt_flow_pick(dev, &tcp, NULL, NULL), 3);
	kt_flow_choice = 1;
	KT_EXPECT_EQ(kt_flow_pick(dev, &tcp, NULL, NULL), 1);
	/* past the queues in use: queue 0, as netdev_cap_txqueue says */
	kt_flow_choice = 4;
	KT_EXPECT_EQ(kt_flow_pick(dev, &tcp, NULL, NULL), 0);
	free_netdev(dev);
}
