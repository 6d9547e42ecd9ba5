// SPDX-License-Identifier: GPL-2.0
/* Received TCP segments of one poll merged into super-frames in the RX
 * slots, as Linux's GRO merges them. */
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/tcp.h>
#include <linux/unaligned.h>
#include <net/checksum.h>
#include <net/ip6_checksum.h>
#include <net/tcp.h>

#include "ring.h"

/* ---- merging TCP segments into super-frames ----
 *
 * As Linux's GRO does (net/ipv4/tcp_offload.c): consecutive segments of
 * one flow, checksums verified by the NIC, in order, with the same
 * headers but for the IP length, id and checksum, no flags but ACK (and
 * PSH or FIN on the last), the same options, none longer than the first.
 * The super-frame is built in the ring's slots and published when it ends,
 * at the latest when the poll does. */
struct lx_seg {
	const u8 *f;		/* the frame, link header first, linear */
	unsigned int l4;	/* TCP header offset */
	unsigned int hlen;	/* all headers */
	unsigned int payload;
	bool v6;
};

#define LX_TCP_ENDS (TCPHDR_URG | TCPHDR_PSH | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN)

static bool lx_seg_parse(const struct lx_ring_port *p, const struct sk_buff *skb, struct lx_seg *s)
{
	const u8 *f, *th;
	unsigned int len, ip_len, doff;
	long hdr;

	if (skb->ip_summed != CHECKSUM_UNNECESSARY || skb_is_nonlinear(skb) ||
	    !lx_has(p, LX_NET_F_BIG | LX_NET_F_VNET_HDR))
		return false;
	f = lx_rx_start(skb, &hdr);
	if (hdr != ETH_HLEN)
		return false;
	len = ETH_HLEN + skb->len;
	if (skb->protocol == htons(ETH_P_IP)) {
		const struct iphdr *ip = (const struct iphdr *)(f + ETH_HLEN);

		if (len < ETH_HLEN + 40 || ip->version != 4 || ip->ihl != 5 ||
		    ip->protocol != IPPROTO_TCP || (ip->frag_off & htons(IP_MF | IP_OFFSET)))
			return false;
		ip_len = ntohs(ip->tot_len);
		s->l4 = ETH_HLEN + 20;
		s->v6 = false;
	} else if (skb->protocol == htons(ETH_P_IPV6)) {
		const struct ipv6hdr *ip = (const struct ipv6hdr *)(f + ETH_HLEN);

		if (len < ETH_HLEN + 60 || ip->version != 6 || ip->nexthdr != IPPROTO_TCP)
			return false;
		ip_len = 40 + ntohs(ip->payload_len);
		s->l4 = ETH_HLEN + 40;
		s->v6 = true;
	} else {
		return false;
	}
	th = f + s->l4;
	doff = (th[12] >> 4) * 4;
	s->hlen = s->l4 + doff;
	/* the IP length decides; what follows it is the Ethernet padding */
	if (doff < 20 || ETH_HLEN + ip_len > len || s->hlen > ETH_HLEN + ip_len)
		return false;
	s->f = f;
	s->payload = ETH_HLEN + ip_len - s->hlen;
	return true;
}

static u8 *lx_gro_at(const struct lx_ring_port *p, unsigned int at)
{
	return lx_rx_slot(p, p->rx.gro.prod + at / LX_NET_SLOT_BYTES) + at % LX_NET_SLOT_BYTES;
}

static void lx_gro_write(const struct lx_ring_port *p, unsigned int at, const u8 *src, unsigned int n)
{
	while (n) {
		unsigned int c = min(n, LX_NET_SLOT_BYTES - at % LX_NET_SLOT_BYTES);

		memcpy(lx_gro_at(p, at), src, c);
		at += c, src += c, n -= c;
	}
}

/**
 * lx_gro_flush() - publish the super-frame being merged, if any
 * @p: the ring
 *
 * RX lock held. One segment goes as it came; more get one large frame's
 * headers (IP length and checksum, the TCP pseudo-header sum) and the
 * metadata the host needs to take it as one.
 */
void lx_gro_flush(struct lx_ring_port *p)
{
	struct lx_net_vhdr vh = { 0 };
	unsigned int n = p->rx.gro.segs;
	u8 *f = lx_gro_at(p, p->vhdr_bytes);	/* the headers are in the first slot */
	unsigned int l4len = p->rx.gro.bytes - p->vhdr_bytes - p->rx.gro.l4;
	struct tcphdr *th = (struct tcphdr *)(f + p->rx.gro.l4);

	if (!n)
		return;
	p->rx.gro.segs = 0;
	if (n == 1) {
		vh.flags = LX_NET_VHDR_F_DATA_VALID;
	} else if (!p->rx.gro.v6) {
		struct iphdr *ip = (struct iphdr *)(f + ETH_HLEN);

		ip->tot_len = htons(20 + l4len);
		ip->check = 0;
		ip->check = ip_fast_csum(ip, ip->ihl);
		th->check = ~csum_tcpudp_magic(ip->saddr, ip->daddr, l4len, IPPROTO_TCP, 0);
		vh.gso_type = LX_NET_VHDR_GSO_TCPV4;
	} else {
		struct ipv6hdr *ip = (struct ipv6hdr *)(f + ETH_HLEN);

		ip->payload_len = htons(l4len);
		th->check = ~csum_ipv6_magic(&ip->saddr, &ip->daddr, l4len, IPPROTO_TCP, 0);
		vh.gso_type = LX_NET_VHDR_GSO_TCPV6;
	}
	if (n > 1) {
		vh.flags = LX_NET_VHDR_F_NEEDS_CSUM;
		vh.hdr_len = p->rx.gro.hlen;
		vh.gso_size = p->rx.gro.mss;
		vh.csum_start = p->rx.gro.l4;
		vh.csum_offset = offsetof(struct tcphdr, check);
	}
	lx_gro_write(p, 0, (const u8 *)&vh, sizeof(vh));
	if (p->rx.posted)
		lx_rx_publish_slots(p, p->rx.gro.prod, p->rx.gro.slots);
	else
		lx_rx_publish_bytes(p, p->rx.gro.prod, p->rx.gro.bytes);
	p->count.rx_frames++;
	p->count.rx_segs += n;
	if (lx_bridged)
		lx_bridged->stats.rx_packets += n;
}

/* the pending super-frame's slots with a segment of payload bytes more;
 * past the ring for a chain of references too long */
static unsigned int lx_gro_slots_with(const struct lx_ring_port *p, unsigned int payload)
{
	if (!p->rx.posted)
		return DIV_ROUND_UP(p->rx.gro.bytes + payload, LX_NET_SLOT_BYTES);
	return p->rx.gro.slots < LX_NET_REF_CHAIN_MAX ? p->rx.gro.slots + 1 : UINT_MAX;
}

/* s goes on the pending super-frame */
static bool lx_gro_fits(const struct lx_ring_port *p, const struct lx_seg *s)
{
	const u8 *f0 = lx_gro_at(p, p->vhdr_bytes);
	const u8 *th = s->f + s->l4, *pth = f0 + p->rx.gro.l4;
	u32 word = get_unaligned_be32(th + 12) ^ get_unaligned_be32(pth + 12);
	unsigned int ip_len = p->rx.gro.bytes - p->vhdr_bytes - ETH_HLEN + s->payload;

	/* as Linux's (len - 1) >= mss: no segment longer than the first, and
	 * none without payload (a duplicate ACK must reach TCP as one) */
	if (s->v6 != p->rx.gro.v6 || s->hlen != p->rx.gro.hlen ||
	    !s->payload || s->payload > p->rx.gro.mss ||
	    (th[13] & TCPHDR_CWR) || ip_len > 65535 ||
	    p->vhdr_bytes + ETH_HLEN + ip_len > LX_NET_FRAME_MAX ||
	    lx_gro_slots_with(p, s->payload) > lx_rx_room(p, p->rx.gro.prod))
		return false;
	if (get_unaligned_be32(th + 4) != p->rx.gro.seq ||
	    (word & ~((u32)(TCPHDR_CWR | TCPHDR_FIN | TCPHDR_PSH) << 16)) ||
	    memcmp(th, pth, 4) || memcmp(th + 8, pth + 8, 4) ||
	    memcmp(th + 20, pth + 20, s->hlen - s->l4 - 20) || memcmp(s->f, f0, ETH_HLEN))
		return false;
	if (!s->v6) {
		const u8 *ip = s->f + ETH_HLEN, *pip = f0 + ETH_HLEN;
		u16 off = get_unaligned_be16(ip + 4) - p->rx.gro.id;
		bool df = ip[6] & (IP_DF >> 8);

		/* all but the length, id and checksum. As Linux's inet_gro_flush:
		 * the second segment decides whether the ids count up from the
		 * first or stay with it (DF only), the rest follow */
		if (memcmp(ip, pip, 2) || memcmp(ip + 6, pip + 6, 4) || memcmp(ip + 12, pip + 12, 8))
			return false;
		if (p->rx.gro.segs == 1 ? off != 1 && !(df && !off)
					     : off != (p->rx.gro.fixed_id ? 0 : (u16)p->rx.gro.segs))
			return false;
	} else {
		const u8 *ip = s->f + ETH_HLEN, *pip = f0 + ETH_HLEN;

		if (memcmp(ip, pip, 4) || memcmp(ip + 6, pip + 6, 34))
			return false;
	}
	return true;
}

static void lx_gro_start(struct lx_ring_port *p, const struct lx_seg *s, struct sk_buff *skb)
{
	p->rx.gro.prod = p->ring->rx_prod;
	p->rx.gro.bytes = p->vhdr_bytes + s->hlen + s->payload;
	p->rx.gro.segs = 1;
	p->rx.gro.mss = s->payload;
	p->rx.gro.l4 = s->l4;
	p->rx.gro.hlen = s->hlen;
	p->rx.gro.v6 = s->v6;
	p->rx.gro.seq = get_unaligned_be32(s->f + s->l4 + 4) + s->payload;
	p->rx.gro.id = s->v6 ? 0 : get_unaligned_be16(s->f + ETH_HLEN + 4);
	p->rx.gro.fixed_id = false;
	if (!p->rx.posted) {
		lx_gro_write(p, p->vhdr_bytes, s->f, s->hlen + s->payload);
		return;
	}
	/* the headers in the first slot, where the flush rewrites them */
	lx_gro_write(p, p->vhdr_bytes, s->f, s->hlen);
	WRITE_ONCE(p->rx_lens[p->rx.gro.prod & (p->rx_slots - 1)], p->vhdr_bytes + s->hlen);
	lx_rx_ref(p, p->rx.gro.prod + 1, s->f + s->hlen, s->payload, skb);
	p->rx.gro.slots = 2;
}

/**
 * lx_rx_gro() - a received frame onto the poll's super-frame, as Linux's GRO
 * @skb: the received frame
 *
 * The NAPI poll's thread (napi_gro_receive); takes the RX lock. A TCP
 * segment that fits Linux's merge rules joins the pending super-frame;
 * anything else is delivered as lx_rx_deliver does. Always consumes @skb.
 *
 * Return: true when the segment went through the merge path (merged or
 * placed), false when it was delivered as a frame of its own
 */
bool lx_rx_gro(struct sk_buff *skb)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct lx_ring_port *p = lx_rx_port(skb);
	struct lx_seg s;
	bool ref_ok;
	u8 flags;

	if (!br || !p || skb->dev != br || !lx_seg_parse(p, skb, &s)) {
		lx_rx_deliver(skb);
		return false;
	}
	flags = s.f[s.l4 + 13];
	/* posted: only payload the host can be referred to is merged */
	ref_ok = !p->rx.posted || lx_rx_can_ref(p, s.f + s.hlen, s.payload);
	lx_flock(&p->rx.lock);
	if (p->rx.posted)
		lx_rx_reclaim(p);
	if (p->rx.gro.segs && ref_ok && lx_gro_fits(p, &s)) {
		u8 *pflags = lx_gro_at(p, p->vhdr_bytes + p->rx.gro.l4 + 13);

		if (p->rx.posted)
			lx_rx_ref(p, p->rx.gro.prod + p->rx.gro.slots++, s.f + s.hlen, s.payload, skb);
		else
			lx_gro_write(p, p->rx.gro.bytes, s.f + s.hlen, s.payload);
		p->rx.gro.bytes += s.payload;
		p->rx.gro.seq += s.payload;
		if (!s.v6 && p->rx.gro.segs == 1)
			p->rx.gro.fixed_id = get_unaligned_be16(s.f + ETH_HLEN + 4) == p->rx.gro.id;
		p->rx.gro.segs++;
		*pflags |= flags & (TCPHDR_FIN | TCPHDR_PSH);
		if (s.payload < p->rx.gro.mss || (flags & LX_TCP_ENDS))
			lx_gro_flush(p);
	} else {
		lx_gro_flush(p);
		if (!s.payload || (flags & LX_TCP_ENDS) || !ref_ok ||
		    (p->rx.posted ? 2 : DIV_ROUND_UP(p->vhdr_bytes + s.hlen + s.payload, LX_NET_SLOT_BYTES)) >
			    lx_rx_room(p, p->ring->rx_prod))
			lx_rx_place(p, br, skb);
		else
			lx_gro_start(p, &s, skb);
	}
	lx_funlock(&p->rx.lock);
	consume_skb(skb);
	return true;
}
