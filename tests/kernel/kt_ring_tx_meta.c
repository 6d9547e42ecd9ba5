// SPDX-License-Identifier: GPL-2.0
/* The TX metadata a host writes, against the device it reaches: segment
 * sizes and counts bounded, host segmentation marked as untrusted, frames
 * within the MTU, partial checksums the device cannot complete done in
 * software; and xmit_more said only when the next frame exists. Each case
 * attaches once, so each runs in a child of its own (tests/net_ring_test.cc). */
#include <linux/etherdevice.h>
#include <linux/ipv6.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <net/checksum.h>
#include <net/ip6_checksum.h>
#include <net/tcp.h>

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

/* A TCP frame (IPv4, or IPv6 when v6) of payload bytes behind its
 * headers, its metadata in front; the bytes written to buf. */
static unsigned int kt_meta_tcp(u8 *buf, bool v6, unsigned int payload, u8 gso_type, u16 gso_size,
				u16 csum_offset)
{
	struct lx_net_vhdr *h = (struct lx_net_vhdr *)buf;
	unsigned int ip = v6 ? 40 : 20, l4 = ETH_HLEN + ip, len = l4 + 20 + payload, i;
	u8 *f = buf + sizeof(*h);

	memset(h, 0, sizeof(*h));
	h->flags = LX_NET_VHDR_F_NEEDS_CSUM;
	h->gso_type = gso_type;
	h->hdr_len = l4 + 20;
	h->gso_size = gso_size;
	h->csum_start = l4;
	h->csum_offset = csum_offset;
	for (i = 0; i < len; i++)
		f[i] = (u8)(i * 7 + 3);
	memset(f, 0xff, ETH_ALEN);
	if (v6) {
		f[12] = 0x86, f[13] = 0xdd;
		f[14] = 0x60;
		f[18] = (len - l4) >> 8, f[19] = (len - l4) & 0xff;
		f[20] = IPPROTO_TCP;
	} else {
		f[12] = 0x08, f[13] = 0x00;
		f[14] = 0x45;
		f[16] = (len - ETH_HLEN) >> 8, f[17] = (len - ETH_HLEN) & 0xff;
		f[23] = IPPROTO_TCP;
	}
	f[l4 + 12] = 5 << 4;
	return sizeof(*h) + len;
}

/* The next frame the driver takes, or NULL when the host's were all
 * refused (counted as bad); sent after them, a plain frame tells which. */
static struct sk_buff *kt_meta_send(const u8 *buf, unsigned int len)
{
	static u8 plain[sizeof(struct lx_net_vhdr) + 60];
	unsigned int seen = kt_meta.n;
	struct sk_buff *skb;

	memset(plain, 0, sizeof(plain));
	tnh_host_send(buf, len);
	tnh_host_send(plain, sizeof(plain));
	KT_EXPECT(kt_wait_word(&kt_meta.n, seen + 1, KT_WAIT_MS));
	skb = seen < KT_META_MAX ? kt_meta.skb[seen] : NULL;
	if (skb && skb->len == 60) {
		/* the host's frame was refused: this is the plain one */
		consume_skb(skb);
		return NULL;
	}
	KT_EXPECT(kt_wait_word(&kt_meta.n, seen + 2, KT_WAIT_MS));
	if (seen + 1 < KT_META_MAX)
		consume_skb(kt_meta.skb[seen + 1]);
	return skb;
}

/* Segmentation the host asks for, on a device with every offload, a
 * 1500-byte MTU and room for 100 segments: sizes below TCP's least are
 * raised to it (as Linux's virtio_net_hdr_to_skb does), a frame of one
 * segment is no super-frame, every other is marked as untrusted; segments
 * past the MTU, more segments than the device takes, and frames past the
 * MTU or the device's largest super-frame are refused. */
KTEST_FN(ring_tx_meta_gso_bounds)
{
	static const struct {
		unsigned int payload;
		u8 gso_type;
		u16 gso_size;
		bool v6, taken;
		unsigned int want_size, want_segs;	/* 0: not a super-frame */
	} cases[] = {
		{ 3000, LX_NET_VHDR_GSO_TCPV4, 1448, false, true, 1448, 3 },
		{ 3000, LX_NET_VHDR_GSO_TCPV6, 1428, true, true, 1428, 3 },
		{ 400, LX_NET_VHDR_GSO_TCPV4, 1, false, true, TCP_MIN_GSO_SIZE, 50 },
		{ 3000, LX_NET_VHDR_GSO_TCPV4, 1, false, false },	/* 375 segments */
		{ 3000, LX_NET_VHDR_GSO_TCPV4, 1461, false, false },	/* 1501-byte segments */
		{ 1000, LX_NET_VHDR_GSO_TCPV4, 1448, false, true, 0, 0 },
		{ 1500 - 40 + 4, LX_NET_VHDR_GSO_NONE, 0, false, true, 0, 0 },	/* a VLAN tag's room */
		{ 1500 - 40 + 5, LX_NET_VHDR_GSO_NONE, 0, false, false },
		{ 30000, LX_NET_VHDR_GSO_TCPV4, 1448, false, false },	/* past gso_ipv4_max_size */
	};
	static u8 buf[LX_NET_FRAME_MAX];
	struct net_device *dev = kt_meta_up(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6);
	unsigned int c, len, bad;

	dev->gso_max_segs = 100;
	dev->gso_ipv4_max_size = 16384;
	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		struct sk_buff *skb;

		len = kt_meta_tcp(buf, cases[c].v6, cases[c].payload, cases[c].gso_type, cases[c].gso_size,
				  offsetof(struct tcphdr, check));
		bad = READ_ONCE(lx_ports[0].count.tx_bad);
		skb = kt_meta_send(buf, len);
		if (!cases[c].taken) {
			if (skb)
				lx_log("[ktest] this case was taken:\n");
			KT_EXPECT(skb == NULL);
			KT_EXPECT_EQ(READ_ONCE(lx_ports[0].count.tx_bad), bad + 1);
			consume_skb(skb);
			continue;
		}
		KT_EXPECT(skb != NULL);
		if (!skb)
			continue;
		KT_EXPECT_EQ(skb->len, len - sizeof(struct lx_net_vhdr));
		KT_EXPECT_EQ(skb_shinfo(skb)->gso_size, cases[c].want_size);
		KT_EXPECT_EQ(skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 0, cases[c].want_segs);
		KT_EXPECT_EQ(!!(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY), cases[c].want_segs != 0);
		KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
		consume_skb(skb);
	}
}

/* The TCP checksum of the IPv6 frame f, from the bytes up, big-endian,
 * to check the container's against. */
static u16 kt_tcp6_sum(const u8 *f, unsigned int len)
{
	unsigned int l4 = ETH_HLEN + 40, n = len - l4, i;
	u32 s = IPPROTO_TCP + n;

	for (i = 0; i < 32; i += 2)	/* the addresses */
		s += (f[22 + i] << 8) | f[23 + i];
	for (i = 0; i < n; i += 2) {
		if (i == 16)	/* the checksum field itself */
			continue;
		s += (f[l4 + i] << 8) | (i + 1 < n ? f[l4 + i + 1] : 0);
	}
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return ~s & 0xffff ?: 0xffff;
}

/* A device with IPv4 checksums only: those it can do stay partial; an
 * IPv6 one, or another field than TCP's or UDP's, is completed in
 * software, the payload in page fragments included. */
KTEST_FN(ring_tx_meta_csum_fallback)
{
	static const struct {
		bool v6;
		unsigned int payload;
		u16 csum_offset;
		bool partial;
	} cases[] = {
		{ false, 1000, offsetof(struct tcphdr, check), true },
		{ false, 1000, 6, true },	/* UDP's */
		{ false, 1000, 10, false },
		{ true, 1000, offsetof(struct tcphdr, check), false },
		{ true, 1, offsetof(struct tcphdr, check), false },	/* odd */
		{ true, 3000, offsetof(struct tcphdr, check), false },	/* in fragments */
	};
	static u8 buf[LX_NET_FRAME_MAX], got[LX_NET_FRAME_MAX];
	struct net_device *dev = kt_meta_up(NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO);
	unsigned int c, len, l4;

	dev->mtu = 9000;	/* for the frame in fragments */
	KT_EXPECT(lx_ports[0].features & LX_NET_F_CSUM);
	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		struct sk_buff *skb;
		u8 *f = buf + sizeof(struct lx_net_vhdr);

		len = kt_meta_tcp(buf, cases[c].v6, cases[c].payload, LX_NET_VHDR_GSO_NONE, 0,
				  cases[c].csum_offset);
		l4 = ETH_HLEN + (cases[c].v6 ? 40 : 20);
		/* the pseudo-header's sum in the field, as a sender leaves it */
		if (cases[c].v6) {
			__sum16 seed = ~csum_ipv6_magic((const struct in6_addr *)(f + 22),
							(const struct in6_addr *)(f + 38),
							len - sizeof(struct lx_net_vhdr) - l4, IPPROTO_TCP, 0);
			memcpy(f + l4 + 16, &seed, sizeof(seed));
		}
		skb = kt_meta_send(buf, len);
		KT_EXPECT(skb != NULL);
		if (!skb)
			continue;
		KT_EXPECT_EQ(skb->ip_summed, cases[c].partial ? CHECKSUM_PARTIAL : CHECKSUM_NONE);
		if (cases[c].v6 && skb_copy_bits(skb, 0, got, skb->len) == 0)
			KT_EXPECT_EQ((got[l4 + 16] << 8) | got[l4 + 17], kt_tcp6_sum(got, skb->len));
		consume_skb(skb);
	}
	/* a super-frame the device would have to complete is not taken */
	KT_EXPECT(!(lx_ports[0].features & LX_NET_F_TSO6));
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
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_prod) == 3, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_waits) >= 1, KT_WAIT_MS));
	netif_tx_wake_queue(q);
	KT_EXPECT(kt_wait_word(&kt_meta.n, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_bad) == 1, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_meta.n, 2);
	KT_EXPECT(kt_meta.more[0] == 1 && kt_meta.more[1] == 0);
	consume_skb(kt_meta.skb[0]);
	consume_skb(kt_meta.skb[1]);
}
