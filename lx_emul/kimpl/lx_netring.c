// SPDX-License-Identifier: GPL-2.0
/* The attachment of the driver's interface to the host's eth0 through the
 * shared ring: bring-up, the receive hand-over with its merging of TCP
 * segments, the transmit thread, the carrier reports and the traffic line.
 * The ring's layout and its negotiated features are in lx_broker.h. */
#include <linux/bitops.h>
#include <linux/etherdevice.h>
#include <linux/err.h>
#include <linux/gfp.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/tcp.h>
#include <linux/timer.h>
#include <linux/unaligned.h>
#include <net/checksum.h>
#include <net/ip6_checksum.h>
#include <net/tcp.h>

#include "ring.h"
#include "ring_conf.h"
#include <lx_test_hooks.h>

/* ---- host attachment state ---- */

struct net_device *lx_bridged;

struct lx_ring_port lx_port = {
	.tx_slots = LX_NET_TX_SLOTS,
	.rx_slots = LX_NET_RX_SLOTS,
	.tx.chain_max = 1,
};

/* The carrier state the host is to show. A refused NET_LINK is sent again
 * every 10 ms until the host takes it: the carrier is reported only on a
 * change, so one lost call would leave the host's link wrong for good. */

#define LX_LINK_RETRY_MS 10

static bool lx_link_send_locked(void)
{
	if (lx_net_broker(LX_BROKER_NET_LINK, lx_port.link.want) >= 0) {
		if (lx_port.link.retrying)
			lx_log("[lx_net] broker NET_LINK taken again\n");
		lx_port.link.retrying = false;
		return true;
	}
	if (!lx_port.link.retrying)
		lx_log("[lx_net] broker NET_LINK refused; sending it again every 10 ms\n");
	lx_port.link.retrying = true;
	return false;
}

static void lx_link_retry(struct timer_list *t)
{
	bool again;

	lx_flock(&lx_port.link.lock);
	again = lx_port.link.retrying && !lx_link_send_locked();
	lx_funlock(&lx_port.link.lock);
	if (again)
		mod_timer(t, jiffies + msecs_to_jiffies(LX_LINK_RETRY_MS));
}

void lx_net_link(int up)
{
	bool again;

	if (up)
		lx_conf_link();
	lx_flock(&lx_port.link.lock);
	lx_port.link.want = up;
	again = !lx_link_send_locked();
	lx_funlock(&lx_port.link.lock);
	if (again) {
		if (!lx_port.link.timer.function)
			timer_setup(&lx_port.link.timer, lx_link_retry, 0);
		lx_jiffies_update();
		mod_timer(&lx_port.link.timer, jiffies + msecs_to_jiffies(LX_LINK_RETRY_MS));
	}
}

/* ---- host attachment ---- */

static bool lx_has(unsigned int f)
{
	return (lx_port.features & f) == f;
}

static u8 *lx_tx_slot(unsigned int i)
{
	return lx_port.tx_data + (i & (lx_port.tx_slots - 1)) * LX_NET_SLOT_BYTES;
}

static u8 *lx_rx_slot(unsigned int i)
{
	return lx_port.rx_data + (i & (lx_port.rx_slots - 1)) * LX_NET_SLOT_BYTES;
}

/* The frame's metadata for the host: the NIC's checksum verdict. */
static void lx_rx_vhdr(const struct sk_buff *skb, struct lx_net_vhdr *h)
{
	memset(h, 0, sizeof(*h));
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		h->flags = LX_NET_VHDR_F_DATA_VALID;
}

/* Copies bytes [at, at + n) of the outgoing stream (metadata, link header,
 * then the buffer's data) to dst. */
static int lx_rx_stream(const struct sk_buff *skb, const u8 *meta, unsigned int mlen,
			const u8 *link, unsigned int hdr, unsigned int at, u8 *dst, unsigned int n)
{
	while (n && at < mlen) {
		unsigned int c = min(n, mlen - at);

		memcpy(dst, meta + at, c);
		at += c, dst += c, n -= c;
	}
	while (n && at < mlen + hdr) {
		unsigned int c = min(n, mlen + hdr - at);

		memcpy(dst, link + (at - mlen), c);
		at += c, dst += c, n -= c;
	}
	return n ? skb_copy_bits(skb, at - mlen - hdr, dst, n) : 0;
}

/* Receive hand-over. Polls of different NAPI instances may run on
 * different interrupt threads, so the ring's producer side and the merge
 * state are under lx_port.rx.lock (uncontended for a single-queue NIC). */

static unsigned int lx_rx_room(const struct lx_net_ring *r, unsigned int prod)
{
	unsigned int used = prod - __atomic_load_n(&r->rx_cons, __ATOMIC_ACQUIRE);

	/* a host index that claims more than the ring holds counts as full */
	return used > lx_port.rx_slots ? 0 : lx_port.rx_slots - used;
}

/* Slot lengths of the n stream bytes from prod on, then rx_prod past them
 * (the lengths and data are visible before the index moves). */
static void lx_rx_publish(struct lx_net_ring *r, unsigned int prod, unsigned int n)
{
	unsigned int need = DIV_ROUND_UP(n, LX_NET_SLOT_BYTES), i;

	for (i = 0; i < need; i++) {
		unsigned int c = min(n - i * LX_NET_SLOT_BYTES, LX_NET_SLOT_BYTES);

		WRITE_ONCE(lx_port.rx_lens[(prod + i) & (lx_port.rx_slots - 1)],
			   c | (i + 1 < need ? LX_NET_LEN_MORE : 0));
	}
	__atomic_store_n(&r->rx_prod, prod + need, __ATOMIC_RELEASE);
	__atomic_store_n(&lx_port.rx.pending, 1, __ATOMIC_RELEASE);
}

static void lx_rx_drop(struct lx_net_ring *r, unsigned int segs)
{
	WRITE_ONCE(r->rx_drops, READ_ONCE(r->rx_drops) + segs);
	lx_port.count.rx_dropped += segs;
}

/* ---- posted RX (LX_NET_F_RX_POSTED) ----
 *
 * A frame whose bytes are in the arena goes to the host as a reference to
 * them instead of a copy; the buffer is held on its slot until rx_cons
 * passes it. Short frames are copied: cheaper than a hold. Under
 * lx_port.rx.lock. */

#define LX_RX_COPY_MAX 256U

static bool lx_rx_can_ref(const u8 *p, unsigned int n)
{
	return lx_port.rx.posted && n && n <= LX_NET_LEN_MASK && lx_arena_holds(p) &&
	       lx_arena_holds(p + n - 1);
}

/* buffers the host is done with go */
static void lx_rx_reclaim(const struct lx_net_ring *r)
{
	unsigned int cons = __atomic_load_n(&r->rx_cons, __ATOMIC_ACQUIRE), prod = r->rx_prod;

	/* never past what was published, whatever the host's index says */
	if (cons - lx_port.rx.freed > prod - lx_port.rx.freed)
		cons = prod;
	for (; lx_port.rx.freed != cons; lx_port.rx.freed++) {
		struct sk_buff **h = &lx_port.rx.held[lx_port.rx.freed & (lx_port.rx_slots - 1)];

		if (*h) {
			consume_skb(*h);
			*h = NULL;
		}
	}
}

/* slot i refers to n bytes at p, which skb holds */
static void lx_rx_ref(unsigned int i, const u8 *p, unsigned int n, struct sk_buff *skb)
{
	struct sk_buff **h = &lx_port.rx.held[i & (lx_port.rx_slots - 1)];

	if (*h)
		consume_skb(*h);
	*h = skb_get(skb);
	lx_port.count.rx_refs++;
	put_unaligned((u64)(unsigned long)p, (u64 *)lx_rx_slot(i));
	WRITE_ONCE(lx_port.rx_lens[i & (lx_port.rx_slots - 1)], n | LX_NET_LEN_REF);
}

/* rx_prod past the n slots from prod on, whose lengths are written: all
 * but the last go on in the next */
static void lx_rx_publish_slots(struct lx_net_ring *r, unsigned int prod, unsigned int n)
{
	unsigned int i;

	for (i = 0; i + 1 < n; i++) {
		unsigned short *l = &lx_port.rx_lens[(prod + i) & (lx_port.rx_slots - 1)];

		WRITE_ONCE(*l, *l | LX_NET_LEN_MORE);
	}
	__atomic_store_n(&r->rx_prod, prod + n, __ATOMIC_RELEASE);
	__atomic_store_n(&lx_port.rx.pending, 1, __ATOMIC_RELEASE);
}

/* The frame as the host sees it, from its link header on. */
static const u8 *lx_rx_start(const struct sk_buff *skb, long *hdr)
{
	const u8 *start = skb_mac_header_was_set(skb) ? skb->head + skb->mac_header : skb->data;

	*hdr = skb->data - start;
	if (*hdr < 0) {
		/* header offset ahead of the data: only the data is a frame */
		*hdr = 0;
		return skb->data;
	}
	return start;
}

/* one frame, with lx_port.rx.lock held; consumes nothing */
static void lx_rx_put(struct lx_net_ring *r, struct net_device *br, struct sk_buff *skb)
{
	unsigned int prod, total, need, max, i;
	struct lx_net_vhdr vh;
	const u8 *start;
	long hdr;

	start = lx_rx_start(skb, &hdr);
	total = lx_port.vhdr_bytes + hdr + skb->len;
	max = lx_has(LX_NET_F_BIG) ? LX_NET_FRAME_MAX : LX_NET_SLOT_BYTES;
	need = DIV_ROUND_UP(total, LX_NET_SLOT_BYTES);

	prod = r->rx_prod;
	/* a frame in the arena with headroom for its metadata: one reference */
	if (total > LX_RX_COPY_MAX && !skb_is_nonlinear(skb) && start - skb->head >= lx_port.vhdr_bytes &&
	    lx_rx_can_ref(start - lx_port.vhdr_bytes, total)) {
		if (!lx_rx_room(r, prod)) {
			lx_rx_drop(r, 1);
			return;
		}
		if (lx_port.vhdr_bytes) {
			lx_rx_vhdr(skb, &vh);
			memcpy((u8 *)start - lx_port.vhdr_bytes, &vh, lx_port.vhdr_bytes);
		}
		lx_rx_ref(prod, start - lx_port.vhdr_bytes, total, skb);
		lx_rx_publish_slots(r, prod, 1);
		lx_port.count.rx_frames++;
		lx_port.count.rx_segs += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
		br->stats.rx_packets++;
		return;
	}
	if (total > max || lx_rx_room(r, prod) < need) {
		lx_rx_drop(r, 1);
		return;
	}

	if (lx_port.vhdr_bytes)
		lx_rx_vhdr(skb, &vh);
	for (i = 0; i < need; i++) {
		unsigned int at = i * LX_NET_SLOT_BYTES;

		if (lx_rx_stream(skb, (const u8 *)&vh, lx_port.vhdr_bytes, start, hdr, at,
				 lx_rx_slot(prod + i), min(total - at, LX_NET_SLOT_BYTES)))
			return;
	}
	lx_rx_publish(r, prod, total);
	lx_port.count.rx_frames++;
	lx_port.count.rx_segs += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
	br->stats.rx_packets++;
}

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

static bool lx_seg_parse(const struct sk_buff *skb, struct lx_seg *s)
{
	const u8 *f, *th;
	unsigned int len, ip_len, doff;
	long hdr;

	if (skb->ip_summed != CHECKSUM_UNNECESSARY || skb_is_nonlinear(skb) ||
	    !lx_has(LX_NET_F_BIG | LX_NET_F_VNET_HDR))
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

static u8 *lx_gro_at(unsigned int at)
{
	return lx_rx_slot(lx_port.rx.gro.prod + at / LX_NET_SLOT_BYTES) + at % LX_NET_SLOT_BYTES;
}

static void lx_gro_write(unsigned int at, const u8 *src, unsigned int n)
{
	while (n) {
		unsigned int c = min(n, LX_NET_SLOT_BYTES - at % LX_NET_SLOT_BYTES);

		memcpy(lx_gro_at(at), src, c);
		at += c, src += c, n -= c;
	}
}

/* Publishes the super-frame: one segment goes as it came; more get the
 * headers of one large frame and the metadata the host needs to take it
 * as one (checksum to complete, segmentation size). */
static void lx_gro_flush(struct lx_net_ring *r)
{
	struct lx_net_vhdr vh = { 0 };
	unsigned int n = lx_port.rx.gro.segs;
	u8 *f = lx_gro_at(lx_port.vhdr_bytes);	/* the headers are in the first slot */
	unsigned int l4len = lx_port.rx.gro.bytes - lx_port.vhdr_bytes - lx_port.rx.gro.l4;
	struct tcphdr *th = (struct tcphdr *)(f + lx_port.rx.gro.l4);

	if (!n)
		return;
	lx_port.rx.gro.segs = 0;
	if (n == 1) {
		vh.flags = LX_NET_VHDR_F_DATA_VALID;
	} else if (!lx_port.rx.gro.v6) {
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
		vh.hdr_len = lx_port.rx.gro.hlen;
		vh.gso_size = lx_port.rx.gro.mss;
		vh.csum_start = lx_port.rx.gro.l4;
		vh.csum_offset = offsetof(struct tcphdr, check);
	}
	lx_gro_write(0, (const u8 *)&vh, sizeof(vh));
	if (lx_port.rx.posted)
		lx_rx_publish_slots(r, lx_port.rx.gro.prod, lx_port.rx.gro.slots);
	else
		lx_rx_publish(r, lx_port.rx.gro.prod, lx_port.rx.gro.bytes);
	lx_port.count.rx_frames++;
	lx_port.count.rx_segs += n;
	if (lx_bridged)
		lx_bridged->stats.rx_packets += n;
}

/* the pending super-frame's slots with a segment of payload bytes more;
 * past the ring for a chain of references too long */
static unsigned int lx_gro_slots_with(unsigned int payload)
{
	if (!lx_port.rx.posted)
		return DIV_ROUND_UP(lx_port.rx.gro.bytes + payload, LX_NET_SLOT_BYTES);
	return lx_port.rx.gro.slots < LX_NET_REF_CHAIN_MAX ? lx_port.rx.gro.slots + 1 : UINT_MAX;
}

/* s goes on the pending super-frame */
static bool lx_gro_fits(const struct lx_net_ring *r, const struct lx_seg *s)
{
	const u8 *p = lx_gro_at(lx_port.vhdr_bytes);
	const u8 *th = s->f + s->l4, *pth = p + lx_port.rx.gro.l4;
	u32 word = get_unaligned_be32(th + 12) ^ get_unaligned_be32(pth + 12);
	unsigned int ip_len = lx_port.rx.gro.bytes - lx_port.vhdr_bytes - ETH_HLEN + s->payload;

	if (s->v6 != lx_port.rx.gro.v6 || s->hlen != lx_port.rx.gro.hlen || s->payload > lx_port.rx.gro.mss ||
	    (th[13] & TCPHDR_CWR) || ip_len > 65535 ||
	    lx_port.vhdr_bytes + ETH_HLEN + ip_len > LX_NET_FRAME_MAX ||
	    lx_gro_slots_with(s->payload) > lx_rx_room(r, lx_port.rx.gro.prod))
		return false;
	if (get_unaligned_be32(th + 4) != lx_port.rx.gro.seq ||
	    (word & ~((u32)(TCPHDR_CWR | TCPHDR_FIN | TCPHDR_PSH) << 16)) ||
	    memcmp(th, pth, 4) || memcmp(th + 8, pth + 8, 4) ||
	    memcmp(th + 20, pth + 20, s->hlen - s->l4 - 20) || memcmp(s->f, p, ETH_HLEN))
		return false;
	if (!s->v6) {
		const u8 *ip = s->f + ETH_HLEN, *pip = p + ETH_HLEN;
		u16 id = get_unaligned_be16(ip + 4);
		bool df = ip[6] & (IP_DF >> 8);

		/* all but the length, id and checksum; ids count up, or stay with DF */
		if (memcmp(ip, pip, 2) || memcmp(ip + 6, pip + 6, 4) || memcmp(ip + 12, pip + 12, 8) ||
		    (id != (u16)(lx_port.rx.gro.id + 1) && !(df && id == lx_port.rx.gro.id)))
			return false;
	} else {
		const u8 *ip = s->f + ETH_HLEN, *pip = p + ETH_HLEN;

		if (memcmp(ip, pip, 4) || memcmp(ip + 6, pip + 6, 34))
			return false;
	}
	return true;
}

static void lx_gro_start(struct lx_net_ring *r, const struct lx_seg *s, struct sk_buff *skb)
{
	lx_port.rx.gro.prod = r->rx_prod;
	lx_port.rx.gro.bytes = lx_port.vhdr_bytes + s->hlen + s->payload;
	lx_port.rx.gro.segs = 1;
	lx_port.rx.gro.mss = s->payload;
	lx_port.rx.gro.l4 = s->l4;
	lx_port.rx.gro.hlen = s->hlen;
	lx_port.rx.gro.v6 = s->v6;
	lx_port.rx.gro.seq = get_unaligned_be32(s->f + s->l4 + 4) + s->payload;
	lx_port.rx.gro.id = s->v6 ? 0 : get_unaligned_be16(s->f + ETH_HLEN + 4);
	if (!lx_port.rx.posted) {
		lx_gro_write(lx_port.vhdr_bytes, s->f, s->hlen + s->payload);
		return;
	}
	/* the headers in the first slot, where the flush rewrites them */
	lx_gro_write(lx_port.vhdr_bytes, s->f, s->hlen);
	WRITE_ONCE(lx_port.rx_lens[lx_port.rx.gro.prod & (lx_port.rx_slots - 1)], lx_port.vhdr_bytes + s->hlen);
	lx_rx_ref(lx_port.rx.gro.prod + 1, s->f + s->hlen, s->payload, skb);
	lx_port.rx.gro.slots = 2;
}

/* 1 when the buffer was taken into a super-frame (and freed) */
bool lx_rx_gro(struct sk_buff *skb)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct lx_net_ring *r = lx_port.ring;
	struct lx_seg s;
	bool ref_ok;
	u8 flags;

	if (!br || !r || skb->dev != br || !lx_seg_parse(skb, &s)) {
		lx_rx_deliver(skb);
		return false;
	}
	flags = s.f[s.l4 + 13];
	/* posted: only payload the host can be referred to is merged */
	ref_ok = !lx_port.rx.posted || lx_rx_can_ref(s.f + s.hlen, s.payload);
	lx_flock(&lx_port.rx.lock);
	if (lx_port.rx.posted)
		lx_rx_reclaim(r);
	if (lx_port.rx.gro.segs && ref_ok && lx_gro_fits(r, &s)) {
		u8 *pflags = lx_gro_at(lx_port.vhdr_bytes + lx_port.rx.gro.l4 + 13);

		if (lx_port.rx.posted)
			lx_rx_ref(lx_port.rx.gro.prod + lx_port.rx.gro.slots++, s.f + s.hlen, s.payload, skb);
		else
			lx_gro_write(lx_port.rx.gro.bytes, s.f + s.hlen, s.payload);
		lx_port.rx.gro.bytes += s.payload;
		lx_port.rx.gro.seq += s.payload;
		if (!s.v6)
			lx_port.rx.gro.id = get_unaligned_be16(s.f + ETH_HLEN + 4);
		lx_port.rx.gro.segs++;
		*pflags |= flags & (TCPHDR_FIN | TCPHDR_PSH);
		if (s.payload < lx_port.rx.gro.mss || (flags & LX_TCP_ENDS))
			lx_gro_flush(r);
	} else {
		lx_gro_flush(r);
		if (!s.payload || (flags & LX_TCP_ENDS) || !ref_ok ||
		    (lx_port.rx.posted ? 2 : DIV_ROUND_UP(lx_port.vhdr_bytes + s.hlen + s.payload, LX_NET_SLOT_BYTES)) >
			    lx_rx_room(r, r->rx_prod))
			lx_rx_put(r, br, skb);
		else
			lx_gro_start(r, &s, skb);
	}
	lx_funlock(&lx_port.rx.lock);
	consume_skb(skb);
	return true;
}

void lx_rx_deliver(struct sk_buff *skb)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct lx_net_ring *r = lx_port.ring;

	if (br && r && skb->dev == br) {
		lx_flock(&lx_port.rx.lock);
		if (lx_port.rx.posted)
			lx_rx_reclaim(r);
		/* what was merged before it goes first */
		lx_gro_flush(r);
		lx_rx_put(r, br, skb);
		lx_funlock(&lx_port.rx.lock);
	}
	consume_skb(skb);
}

/* NET_RX_KICK, sent again every 10 ms while the host refuses it: a host
 * woken only on demand would otherwise leave frames in the ring, or wait
 * for room, until the next kick that may never come. */

static void lx_host_kick(void);

static void lx_kick_retry(struct timer_list *t)
{
	__atomic_store_n(&lx_port.kick.retrying, 0, __ATOMIC_RELEASE);
	lx_host_kick();
}

static void lx_host_kick(void)
{
	if (lx_net_broker(LX_BROKER_NET_RX_KICK, 0) >= 0)
		return;
	if (__atomic_exchange_n(&lx_port.kick.retrying, 1, __ATOMIC_ACQ_REL))
		return;	/* a retry is on its way */
	lx_jiffies_update();
	mod_timer(&lx_port.kick.timer, jiffies + msecs_to_jiffies(LX_LINK_RETRY_MS));
}

void lx_rx_kick(void)
{
	struct lx_net_ring *r = __atomic_load_n(&lx_port.ring, __ATOMIC_ACQUIRE);

	/* the poll is over: so is its super-frame */
	if (r && READ_ONCE(lx_port.rx.gro.segs)) {
		lx_flock(&lx_port.rx.lock);
		lx_gro_flush(r);
		lx_funlock(&lx_port.rx.lock);
	}
	if (__atomic_exchange_n(&lx_port.rx.pending, 0, __ATOMIC_ACQ_REL))
		lx_host_kick();
	/* a host that drained in the kick is done with what it was referred to */
	if (r && lx_port.rx.posted) {
		lx_flock(&lx_port.rx.lock);
		lx_rx_reclaim(r);
		lx_funlock(&lx_port.rx.lock);
	}
}

#define LX_XMIT_ON_BELL 1
#define LX_XMIT_IN_HOST 2

/* With LX_NET_F_WAKE the transmit thread says when it sleeps, and only
 * then is the futex woken: a wake-up nobody waits for is a system call
 * saved per queue wake. */
void lx_xmit_kick(void)
{
	struct lx_net_ring *r = __atomic_load_n(&lx_port.ring, __ATOMIC_ACQUIRE);

	if (!r)
		return;
	__atomic_add_fetch(&r->tx_doorbell, 1, __ATOMIC_SEQ_CST);
	if (lx_port.wake_ext) {
		unsigned int where = __atomic_load_n(&lx_port.wake_ext->xmit_sleeping, __ATOMIC_SEQ_CST);

		if (!where)
			return;
		if (where == LX_XMIT_IN_HOST) {
			lx_net_broker(LX_BROKER_NET_TX_WAKE, 0);
			return;
		}
	}
	lx_os_futex_wake(&r->tx_doorbell, 1);
}

/* The frame at index cons (avail > 0 slots are published): its slot count.
 * *bytes is its length with the metadata; *bad is set when its slots are
 * to be skipped. */
static unsigned int lx_tx_frame(unsigned int cons, unsigned int avail, unsigned int *bytes,
				bool *bad)
{
	unsigned int n = 0, total = 0, w, len, max;

	*bad = false;
	if (!lx_has(LX_NET_F_BIG)) {
		len = READ_ONCE(lx_port.tx_lens[cons & (lx_port.tx_slots - 1)]);
		*bytes = len;
		*bad = len < lx_port.vhdr_bytes + ETH_HLEN || len > LX_NET_SLOT_BYTES;
		return 1;
	}
	max = DIV_ROUND_UP(LX_NET_FRAME_MAX, LX_NET_SLOT_BYTES);
	do {
		if (n == avail || n == max) {
			/* a chain the host never ended: drop what was seen */
			*bad = true;
			return n;
		}
		w = READ_ONCE(lx_port.tx_lens[(cons + n) & (lx_port.tx_slots - 1)]);
		len = w & LX_NET_LEN_MASK;
		if (!len || len > LX_NET_SLOT_BYTES)
			*bad = true;
		total += len;
		n++;
	} while (w & LX_NET_LEN_MORE);
	*bytes = total;
	if (total < lx_port.vhdr_bytes + ETH_HLEN || total > LX_NET_FRAME_MAX ||
	    READ_ONCE(lx_port.tx_lens[cons & (lx_port.tx_slots - 1)]) < lx_port.vhdr_bytes + ETH_HLEN)
		*bad = true;
	return n;
}

/* Copies bytes [at, at + n) of the chain that starts at slot index cons. */
static void lx_tx_read(unsigned int cons, unsigned int at, u8 *dst, unsigned int n)
{
	while (n) {
		unsigned int i = at / LX_NET_SLOT_BYTES, off = at % LX_NET_SLOT_BYTES;
		unsigned int c = min(n, LX_NET_SLOT_BYTES - off);

		memcpy(dst, lx_tx_slot(cons + i) + off, c);
		at += c, dst += c, n -= c;
	}
}

/* Up to this many bytes a frame is one linear buffer; a longer one keeps
 * its headers there and its payload in whole arena pages, one DMA buffer
 * per page. */
#define LX_TX_LINEAR_MAX 1664U
#define LX_TX_HEAD_BYTES 256U

/* Offloads from the frame's metadata: false when it asks for one that was
 * not negotiated or does not fit the frame. */
static bool lx_tx_offloads(struct sk_buff *skb, const struct lx_net_vhdr *h)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int start = h->csum_start, off = h->csum_offset, thoff;

	if (h->gso_type != LX_NET_VHDR_GSO_NONE && !(h->flags & LX_NET_VHDR_F_NEEDS_CSUM))
		return false;
	if (h->flags & LX_NET_VHDR_F_NEEDS_CSUM) {
		if (!lx_has(LX_NET_F_CSUM) || start < ETH_HLEN ||
		    start + off + sizeof(__sum16) > skb_headlen(skb))
			return false;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = skb_headroom(skb) + start;
		skb->csum_offset = off;
		skb_set_transport_header(skb, start);
	}
	if (h->gso_type == LX_NET_VHDR_GSO_NONE)
		return true;
	switch (h->gso_type) {
	case LX_NET_VHDR_GSO_TCPV4:
		if (!lx_has(LX_NET_F_TSO4) || skb->protocol != htons(ETH_P_IP))
			return false;
		sh->gso_type = SKB_GSO_TCPV4;
		break;
	case LX_NET_VHDR_GSO_TCPV6:
		if (!lx_has(LX_NET_F_TSO6) || skb->protocol != htons(ETH_P_IPV6))
			return false;
		sh->gso_type = SKB_GSO_TCPV6;
		break;
	default:
		return false;
	}
	if (!h->gso_size || off != offsetof(struct tcphdr, check) ||
	    start + sizeof(struct tcphdr) > skb_headlen(skb))
		return false;
	thoff = start + tcp_hdrlen(skb);
	if (thoff > skb_headlen(skb) || thoff >= skb->len)
		return false;
	sh->gso_size = h->gso_size;
	sh->gso_segs = DIV_ROUND_UP(skb->len - thoff, h->gso_size);
	return true;
}

static void lx_tx_add_frag(struct sk_buff *skb, struct page *page, unsigned int off,
			   unsigned int c, unsigned int truesize)
{
	skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, page, off, c);
	skb->len += c;
	skb->data_len += c;
	skb->truesize += truesize;
}

/* A frame's buffer fields, link header first: no offloads but those its
 * metadata asks for; false when they do not fit the frame. */
static bool lx_tx_fields(struct sk_buff *skb, const u8 *frame, const struct lx_net_vhdr *h)
{
	skb->mac_header = skb->data - skb->head;
	skb->network_header = skb->mac_header + ETH_HLEN;
	memcpy(&skb->protocol, frame + 12, sizeof(skb->protocol));
	skb->ip_summed = CHECKSUM_NONE;
	skb->queue_mapping = 0;
	return !h || lx_tx_offloads(skb, h);
}

/* The frame in slots cons.. as a buffer for the driver; NULL when memory
 * is short (the frame is tried again), ERR_PTR(-EINVAL) when it is bad. */
static struct sk_buff *lx_tx_build(struct net_device *dev, unsigned int cons, unsigned int bytes)
{
	unsigned int vh = lx_port.vhdr_bytes, len = bytes - vh, head, at;
	struct lx_net_vhdr h;
	struct sk_buff *skb;
	u8 *frame;

	head = len <= LX_TX_LINEAR_MAX ? len : LX_TX_HEAD_BYTES;
	skb = __netdev_alloc_skb(dev, head, GFP_KERNEL);
	if (!skb)
		return NULL;
	frame = skb_put(skb, head);
	lx_tx_read(cons, vh, frame, head);
	for (at = head; at < len;) {
		unsigned int c = min_t(unsigned int, len - at, PAGE_SIZE);
		int i = skb_shinfo(skb)->nr_frags;
		struct page *page;

		if (i == MAX_SKB_FRAGS) {
			consume_skb(skb);
			return ERR_PTR(-EINVAL);
		}
		page = alloc_page(GFP_KERNEL);
		if (!page) {
			consume_skb(skb);
			return NULL;
		}
		lx_tx_read(cons, vh + at, page_address(page), c);
		lx_tx_add_frag(skb, page, 0, c, PAGE_SIZE);
		at += c;
	}

	if (vh)
		lx_tx_read(cons, 0, (u8 *)&h, sizeof(h));
	if (!lx_tx_fields(skb, frame, vh ? &h : NULL)) {
		consume_skb(skb);
		return ERR_PTR(-EINVAL);
	}
	return skb;
}

static bool lx_xmit_blocked(struct net_device *dev, struct netdev_queue *q)
{
	return (READ_ONCE(q->state) & LX_TXQ_STOPPED) || !netif_running(dev);
}


/* where the transmit thread reads: tx_cons, or ahead of it with posted slots */
static unsigned int lx_tx_read_at(const struct lx_net_ring *r)
{
	return lx_port.tx.posted ? lx_port.tx.next : r->tx_cons;
}

static bool lx_tx_host_room(const struct lx_net_ring *r);

/* Sleeps on tx_doorbell unless it moved since bell was read. With
 * LX_NET_F_WAKE the flag goes up first and the ring is looked at once more:
 * a producer that saw the flag down saw the frame it published counted
 * here. */
static void lx_xmit_sleep(struct net_device *dev, struct netdev_queue *q, unsigned int bell)
{
	struct lx_net_ring *r = lx_port.ring;
	struct lx_net_ring_ext *x = lx_port.wake_ext;
	bool in_host, wait_room;

	lx_port.count.xmit_waits++;
	if (!x) {
		lx_os_futex_wait(&r->tx_doorbell, bell, -1);
		return;
	}
	/* with an empty ring and a running queue, the host fills the ring
	 * while we wait there (LX_NET_F_TX_PULL) */
	in_host = lx_has(LX_NET_F_TX_PULL) && !lx_xmit_blocked(dev, q);
	/* posted slots still with the NIC can leave the host no room: then
	 * wait for the buffers' release, which rings the bell */
	wait_room = in_host && lx_port.tx.posted && !lx_tx_host_room(r);
	in_host &= !wait_room;
	__atomic_store_n(&x->xmit_sleeping, in_host ? LX_XMIT_IN_HOST : LX_XMIT_ON_BELL, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&r->tx_prod, __ATOMIC_SEQ_CST) == lx_tx_read_at(r) || lx_xmit_blocked(dev, q)) {
		if (wait_room && lx_tx_host_room(r))
			;	/* released meanwhile */
		else if (!in_host)
			lx_os_futex_wait(&r->tx_doorbell, bell, -1);
		else if (lx_net_broker(LX_BROKER_NET_TX_WAIT, bell) < 0)
			/* a host that took the feature and then refuses: do not spin */
			lx_os_futex_wait(&r->tx_doorbell, bell, 10000000);
	}
	__atomic_store_n(&x->xmit_sleeping, 0, __ATOMIC_SEQ_CST);
}

/* Room in the TX ring is news only for a host that said it waits for it;
 * it hears at the end of a batch, or once a quarter of the ring was freed
 * so that it refills while the batch goes on. */
static void lx_xmit_room(unsigned int *freed, bool batch_end)
{
	struct lx_net_ring_ext *x = lx_port.wake_ext;

	if (!x || !*freed || (!batch_end && *freed < lx_port.tx_slots / 4))
		return;
	if (__atomic_load_n(&x->host_waiting, __ATOMIC_SEQ_CST)) {
		lx_host_kick();
		*freed = 0;
	} else if (batch_end) {
		*freed = 0;
	}
}

/* ---- posted TX slots (LX_NET_F_TX_POSTED) ----
 *
 * The driver maps a frame's payload where the host put it: its slots'
 * pages are the buffer's fragments, and the slots stay the container's
 * until the buffer is freed, which the driver does once the NIC has sent
 * it. Buffers may be freed out of order (a drop, a second queue), so each
 * slot is marked done and tx_cons moves over the done ones only. The
 * transmit thread reads ahead of tx_cons, at lx_port.tx.next. */

struct lx_tx_hold {
	unsigned int first, n;
};

/* the host can place the largest frame */
static bool lx_tx_host_room(const struct lx_net_ring *r)
{
	unsigned int used = __atomic_load_n(&r->tx_prod, __ATOMIC_SEQ_CST) -
			    __atomic_load_n(&r->tx_cons, __ATOMIC_SEQ_CST);

	return used <= lx_port.tx_slots && lx_port.tx_slots - used >= lx_port.tx.chain_max;
}

static void lx_tx_release(unsigned int first, unsigned int n)
{
	struct lx_net_ring *r = lx_port.ring;
	struct lx_net_ring_ext *x = lx_port.wake_ext;
	unsigned int cons, i, freed = 0;

	lx_flock(&lx_port.tx.lock);
	for (i = 0; i < n; i++)
		lx_port.tx.done[(first + i) & (lx_port.tx_slots - 1)] = 1;
	cons = r->tx_cons;
	while (freed < lx_port.tx_slots && lx_port.tx.done[cons & (lx_port.tx_slots - 1)]) {
		lx_port.tx.done[cons & (lx_port.tx_slots - 1)] = 0;
		cons++, freed++;
	}
	if (freed)
		__atomic_store_n(&r->tx_cons, cons, __ATOMIC_SEQ_CST);
	lx_funlock(&lx_port.tx.lock);
	if (!freed || !x)
		return;
	/* a transmit thread that waits for the host to have room (TX pull) */
	if (__atomic_load_n(&x->xmit_sleeping, __ATOMIC_SEQ_CST) == LX_XMIT_ON_BELL) {
		__atomic_add_fetch(&r->tx_doorbell, 1, __ATOMIC_SEQ_CST);
		lx_os_futex_wake(&r->tx_doorbell, 1);
	}
	/* a host reader that waits for room: once a quarter is free, or all */
	if (__atomic_load_n(&x->host_waiting, __ATOMIC_SEQ_CST) &&
	    (lx_port.tx_slots - (r->tx_prod - cons) >= lx_port.tx_slots / 4 ||
	     cons == __atomic_load_n(&lx_port.tx.next, __ATOMIC_ACQUIRE)))
		lx_host_kick();
}

static void lx_tx_held_done(struct sk_buff *skb)
{
	struct lx_tx_hold *h = (struct lx_tx_hold *)skb->cb;

	skb->destructor = NULL;
	lx_tx_release(h->first, h->n);
}

/* a buffer that goes back unsent: its slots are offered again */
static void lx_tx_unsent(struct sk_buff *skb)
{
	skb->destructor = NULL;
	consume_skb(skb);
}

/* Bytes of a posted frame copied to the linear part: what the driver
 * parses (enough for any headers, more where the metadata says they are
 * longer), all of a short frame. A little payload goes with the headers:
 * e1000e pulls some into the linear part of a TSO frame that has none. */
#define LX_TX_COPY_ALL 256U
#define LX_TX_HDR_MIN 128U

static unsigned int lx_tx_posted_head(const struct lx_net_vhdr *h, unsigned int len)
{
	unsigned int need = 0;

	if (len <= LX_TX_COPY_ALL)
		return len;
	if (h && h->gso_type != LX_NET_VHDR_GSO_NONE)
		need = h->hdr_len;
	if (h && (h->flags & LX_NET_VHDR_F_NEEDS_CSUM))
		need = max_t(unsigned int, need, h->csum_start + h->csum_offset + sizeof(__sum16));
	return clamp(need + 8, LX_TX_HDR_MIN, LX_TX_COPY_ALL);
}

/* The frame in slots cons.. as a buffer whose payload fragments are the
 * slots' pages (each inside its page; two slots of a page are one
 * fragment). NULL when memory is short, ERR_PTR(-EINVAL) when bad, and
 * the copying build when the fragments would be too many. */
static struct sk_buff *lx_tx_build_posted(struct net_device *dev, unsigned int cons,
					  unsigned int n, unsigned int bytes)
{
	unsigned int vh = lx_port.vhdr_bytes, len = bytes - vh, head, at;
	struct lx_net_vhdr h;
	struct lx_tx_hold *hold;
	struct sk_buff *skb;
	u8 *frame;

	if (vh)
		lx_tx_read(cons, 0, (u8 *)&h, sizeof(h));
	head = lx_tx_posted_head(vh ? &h : NULL, len);
	skb = __netdev_alloc_skb(dev, head, GFP_KERNEL);
	if (!skb)
		return NULL;
	frame = skb_put(skb, head);
	lx_tx_read(cons, vh, frame, head);
	for (at = vh + head; at < bytes;) {
		unsigned int idx = (cons + at / LX_NET_SLOT_BYTES) & (lx_port.tx_slots - 1);
		u8 *p = lx_port.tx_data + idx * LX_NET_SLOT_BYTES + at % LX_NET_SLOT_BYTES;
		unsigned int in_page = offset_in_page(p);
		/* an even slot's page goes on with the next slot of the chain */
		unsigned int c = min(bytes - at, (unsigned int)PAGE_SIZE - in_page);
		struct page *page = virt_to_page(p);

		if (skb_shinfo(skb)->nr_frags == MAX_SKB_FRAGS) {
			consume_skb(skb);
			return lx_tx_build(dev, cons, bytes);
		}
		get_page(page);
		lx_tx_add_frag(skb, page, in_page, c, c);
		at += c;
	}

	if (!lx_tx_fields(skb, frame, vh ? &h : NULL)) {
		consume_skb(skb);
		return ERR_PTR(-EINVAL);
	}
	if (skb->data_len) {
		hold = (struct lx_tx_hold *)skb->cb;
		hold->first = cons;
		hold->n = n;
		skb->destructor = lx_tx_held_done;
	}
	return skb;
}

/* Slots cons.. (n) are done with at once: the frame was copied or bad. */
static void lx_tx_consumed(unsigned int cons, unsigned int n, unsigned int *freed)
{
	if (lx_port.tx.posted) {
		__atomic_store_n(&lx_port.tx.next, cons + n, __ATOMIC_RELEASE);
		lx_tx_release(cons, n);
		return;
	}
	__atomic_store_n(&lx_port.ring->tx_cons, cons + n, __ATOMIC_RELEASE);
	*freed += n;
	lx_xmit_room(freed, false);
}

/* The ring's transmit side and the only caller of ndo_start_xmit. It sends
 * everything the ring holds as one batch, telling the driver that more
 * follows (xmit_more) for all frames but the last, so the NIC's tail
 * register is written once per batch; then it sleeps on tx_doorbell, which
 * the host and the queue wake-ups add to. */
static int lx_xmit_thread(void *arg)
{
	struct net_device *dev = arg;
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	struct lx_net_ring *r = lx_port.ring;
	unsigned int freed = 0;
	bool sent = false;
	/* the frame looked at ahead for xmit_more: taken as it is next time */
	unsigned int ahead = 0, ahead_n = 0, ahead_bytes = 0;

	for (;;) {
		unsigned int bell, cons, prod, n, bytes, segs;
		struct sk_buff *skb = NULL;
		netdev_tx_t rc;
		bool bad, held;

		lx_port.count.xmit_loops++;
		bell = __atomic_load_n(&r->tx_doorbell, __ATOMIC_ACQUIRE);
		if (__atomic_load_n(&lx_port.tx.stop, __ATOMIC_ACQUIRE))
			return 0;
		lx_conf_check();
		cons = lx_tx_read_at(r);
		prod = __atomic_load_n(&r->tx_prod, __ATOMIC_ACQUIRE);

		if (cons == prod || lx_xmit_blocked(dev, q)) {
			if (!lx_port.tx.posted)
				lx_xmit_room(&freed, true);
			sent = false;
			lx_xmit_sleep(dev, q, bell);
			continue;
		}
		/* fresh at the start of a batch, and now and then in a long one */
		if (!sent || !(lx_port.count.xmit_loops % 64))
			lx_jiffies_update();

		/* a host publishes whole frames: a chain that runs past tx_prod
		 * is as bad as one with a bad length */
		if (ahead_n && ahead == cons) {
			n = ahead_n;
			bytes = ahead_bytes;
			bad = false;
		} else {
			n = lx_tx_frame(cons, prod - cons, &bytes, &bad);
		}
		ahead_n = 0;
		if (!bad)
			skb = lx_port.tx.posted ? lx_tx_build_posted(dev, cons, n, bytes)
					   : lx_tx_build(dev, cons, bytes);
		if (bad || IS_ERR(skb)) {
			lx_tx_consumed(cons, n, &freed);
			lx_port.count.tx_bad++;
			continue;
		}
		if (!skb) {
			lx_os_sleep_ns(1000000);
			continue;
		}

		segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
		/* more follows when the next frame is whole and good */
		if (cons + n != prod) {
			bool next_bad;
			unsigned int next_n = lx_tx_frame(cons + n, prod - cons - n, &ahead_bytes, &next_bad);

			ahead = cons + n;
			ahead_n = next_bad ? 0 : next_n;
		}
		__this_cpu_write(softnet_data.xmit.more, ahead_n != 0);

		spin_lock(&q->_xmit_lock);
		WRITE_ONCE(q->xmit_lock_owner, 0);
		if (READ_ONCE(q->state) & LX_TXQ_STOPPED) {
			WRITE_ONCE(q->xmit_lock_owner, -1);
			spin_unlock(&q->_xmit_lock);
			lx_tx_unsent(skb);
			lx_port.count.tx_busy++;
			continue;
		}
		/* a held buffer may be released by the NIC's completion before
		 * ndo_start_xmit returns: it must not outlive its slots' use */
		held = skb->destructor == lx_tx_held_done;
		rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
		WRITE_ONCE(q->xmit_lock_owner, -1);
		spin_unlock(&q->_xmit_lock);
		__this_cpu_write(softnet_data.xmit.more, 0);

		if (rc == NETDEV_TX_OK) {
			/* the buffer is the driver's now */
			if (READ_ONCE(q->trans_start) != jiffies)
				WRITE_ONCE(q->trans_start, jiffies);
			lx_port.count.tx_frames++;
			lx_port.count.tx_segs += segs;
			sent = true;
			if (held) {
				__atomic_store_n(&lx_port.tx.next, cons + n, __ATOMIC_RELEASE);
				lx_port.count.tx_posted_frames++;
			}
			else
				lx_tx_consumed(cons, n, &freed);
		} else {
			/* still ours; the same slot is offered again */
			lx_tx_unsent(skb);
			lx_port.count.tx_busy++;
		}
	}
}

/* A word of its own that nobody wakes: the futex wait is the timed sleep. */
static volatile unsigned int lx_tick_word;

static int lx_net_tick_thread(void *arg)
{
	for (;;) {
		unsigned long long end = lx_os_now_ns() + 10000000ULL;
		unsigned long long now;

		while ((now = lx_os_now_ns()) < end)
			lx_os_futex_wait(&lx_tick_word, 0, (long long)(end - now));
		lx_net_broker(LX_BROKER_NET_TICK, 0);
	}
	return 0;
}

static int lx_net_open(struct net_device *dev)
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

static void lx_net_spawn(const char *name, int (*fn)(void *), void *arg, struct lx_task **out)
{
	struct lx_task *t = lx_task_spawn(name, fn, arg);

	if (!t) {
		lx_log("[lx_net] WARNING: cannot start ");
		lx_log_line(name);
	}
	if (out)
		*out = t;
}

/* The ring features this device can back: offloads only where its own
 * features do them, large frames only with scatter-gather, since their
 * payload travels in page fragments. */
static unsigned int lx_net_offer(const struct net_device *dev)
{
	unsigned int f = LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_VNET_HDR | LX_NET_F_CONF;
	netdev_features_t nf = dev->features;

	if (nf & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM))
		f |= LX_NET_F_CSUM;
	/* payload from the TX slots goes to the driver as page fragments */
	if (nf & NETIF_F_SG)
		f |= LX_NET_F_TX_POSTED;
	if ((f & LX_NET_F_CSUM) && (nf & NETIF_F_SG)) {
		f |= LX_NET_F_BIG | LX_NET_F_RX_POSTED;
		if (nf & NETIF_F_TSO)
			f |= LX_NET_F_TSO4;
		if ((nf & NETIF_F_TSO6) && (nf & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)))
			f |= LX_NET_F_TSO6;
	}
	return f;
}

/* The host's answer to the offer; 0 from a host that wrote none. */
static unsigned int lx_net_accepted(u8 *area, unsigned int offer)
{
	struct lx_net_ring_ext *x = (struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET);
	if (!offer || READ_ONCE(x->magic) != LX_NET_EXT_MAGIC)
		return 0;
	return lx_net_features_coherent(READ_ONCE(x->features) & offer);
}

static void lx_net_geometry(u8 *area, unsigned int f)
{
	struct lx_net_ring *r = (struct lx_net_ring *)area;
	struct lx_net_ring_ext *x = (struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET);

	lx_port.features = f;
	lx_port.ext = f ? x : NULL;
	lx_port.wake_ext = (f & LX_NET_F_WAKE) ? x : NULL;
	lx_port.vhdr_bytes = (f & LX_NET_F_VNET_HDR) ? sizeof(struct lx_net_vhdr) : 0;
	lx_port.tx_data = area + LX_NET_TX_DATA;
	lx_port.tx.chain_max = (f & LX_NET_F_BIG) ? DIV_ROUND_UP(LX_NET_FRAME_MAX, LX_NET_SLOT_BYTES) : 1;
	if (f & LX_NET_F_BIG) {
		lx_port.tx_slots = LX_NET_BIG_TX_SLOTS;
		lx_port.rx_slots = LX_NET_BIG_RX_SLOTS;
		lx_port.tx_lens = x->tx_len;
		lx_port.rx_lens = x->rx_len;
		lx_port.rx_data = area + LX_NET_BIG_RX_DATA;
	} else {
		lx_port.tx_slots = LX_NET_TX_SLOTS;
		lx_port.rx_slots = LX_NET_RX_SLOTS;
		lx_port.tx_lens = r->tx_len;
		lx_port.rx_lens = r->rx_len;
		lx_port.rx_data = area + LX_NET_RX_DATA;
	}
	if (f & LX_NET_F_TX_POSTED) {
		lx_port.tx_slots = LX_NET_POSTED_TX_SLOTS;
		lx_port.tx_lens = (unsigned short *)(area + LX_NET_POSTED_TX_LEN);
		lx_port.tx_data = area + LX_NET_POSTED_TX_DATA;
	}
}

/* why bring-up left no device attached; read once nothing is */
static const char *lx_net_why = "no network device registered";

/* null when a device is attached to the ring and open, else why not */
const char *lx_net_unattached_why(void)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);

	if (br && netif_running(br))
		return NULL;
	return br ? "the attached device is not running" : lx_net_why;
}

static void lx_net_attach(struct net_device *dev)
{
	const u8 *a = dev->dev_addr;
	unsigned int offer = lx_net_offer(dev);
	unsigned long lo, hi;
	bool in_arena;
	u8 *area;

	/* room for the largest ring (a host that takes less uses the start of
	 * it), at the arena's end, where its TX slots can be DMA memory */
	area = lx_arena_ring();
	in_arena = area != NULL;
	if (!area)
		area = lx_os_reserve(LX_NET_POSTED_BYTES);
	if (!area) {
		lx_net_why = "the ring area could not be reserved";
		return;
	}
	if (!in_arena)
		offer &= ~LX_NET_F_TX_POSTED;
	lo = a[0] | (a[1] << 8) | (a[2] << 16) | ((unsigned long)a[3] << 24);
	hi = a[4] | (a[5] << 8);
	if (lx_broker_call(LX_BROKER_NET_ATTACH, (long)area, lo, hi, offer) < 0) {
		/* a host that refuses features may still take the plain ring */
		offer = 0;
		if (lx_broker_call(LX_BROKER_NET_ATTACH, (long)area, lo, hi, 0) < 0) {
			lx_log("[lx_net] broker NET_ATTACH failed\n");
			lx_net_why = "the broker refused NET_ATTACH";
			if (!in_arena)
				lx_os_unreserve(area, LX_NET_POSTED_BYTES);
			return;
		}
	}

	lx_net_geometry(area, lx_net_accepted(area, offer));
	lx_port.rx.posted = lx_has(LX_NET_F_RX_POSTED);
	if (lx_has(LX_NET_F_TX_POSTED)) {
		lx_port.tx.posted = !lx_arena_ring_dma(LX_NET_POSTED_TX_DATA, lx_port.tx_slots * LX_NET_SLOT_BYTES);
		if (!lx_port.tx.posted)
			lx_log("[lx_net] TX slots not backed for DMA; frames are copied out of them\n");
		else
			/* what the NIC has in flight leaves the host half the slots */
			netdev_get_tx_queue(dev, 0)->dql.max_limit = lx_port.tx_slots * LX_NET_SLOT_BYTES / 2;
	}
	lx_conf_attach(dev, area, lx_port.features, lx_has(LX_NET_F_BIG) ? LX_NET_FRAME_MAX : LX_NET_SLOT_BYTES);
	timer_setup(&lx_port.kick.timer, lx_kick_retry, 0);
	__atomic_store_n(&lx_port.ring, (struct lx_net_ring *)area, __ATOMIC_RELEASE);
	if (READ_ONCE(lx_port.ring->magic) != LX_NET_RING_MAGIC)
		lx_log("[lx_net] WARNING: ring magic mismatch\n");

	/* published before the threads start */
	__atomic_store_n(&lx_bridged, dev, __ATOMIC_RELEASE);
	lx_net_spawn("qor-xmit", lx_xmit_thread, dev, &lx_port.tx.task);
	/* a host woken on demand needs no periodic call */
	if (!lx_port.wake_ext)
		lx_net_spawn("qor-nettick", lx_net_tick_thread, NULL, &lx_port.tick_task);

	lx_log("[lx_net] ");
	lx_log(dev->name);
	lx_log(" attached to Tavrin eth0\n");
	if (lx_port.features) {
		lx_log("[lx_net] ring features ");
		lx_log_hex(lx_port.features);
		lx_log("\n");
	}

	if (!test_bit(__LINK_STATE_NOCARRIER, &dev->state))
		lx_net_link(1);
}

void lx_net_bringup_all(void)
{
	int i;

	for (i = 0; i < lx_netdev_count; i++) {
		struct net_device *dev = lx_netdevs[i];

		if (lx_net_open(dev)) {
			lx_net_why = "ndo_open failed";
			continue;
		}
		if (lx_bridged)
			continue;
		lx_net_attach(dev);
	}
}

void lx_net_stats_log(void)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct lx_net_ring *r = __atomic_load_n(&lx_port.ring, __ATOMIC_ACQUIRE);

	lx_log("[lx_net] rx frames ");
	lx_log_u(lx_port.count.rx_frames);
	lx_log(" rx dropped ");
	lx_log_u(lx_port.count.rx_dropped);
	lx_log(" tx frames ");
	lx_log_u(lx_port.count.tx_frames);
	lx_log(" tx busy ");
	lx_log_u(lx_port.count.tx_busy);
	if (br && r) {
		struct netdev_queue *q = netdev_get_tx_queue(br, 0);

		lx_log(" | txq state ");
		lx_log_hex(READ_ONCE(q->state));
		lx_log(" dql queued ");
		lx_log_u(READ_ONCE(q->dql.num_queued));
		lx_log(" completed ");
		lx_log_u(READ_ONCE(q->dql.num_completed));
		lx_log(" limit ");
		lx_log_u(READ_ONCE(q->dql.limit));
		lx_log(" ring prod ");
		lx_log_u(READ_ONCE(r->tx_prod));
		lx_log(" cons ");
		lx_log_u(READ_ONCE(r->tx_cons));
		lx_log(" kdrops ");
		lx_log_u(READ_ONCE(r->tx_drops));
		lx_log(" xmit loops ");
		lx_log_u(READ_ONCE(lx_port.count.xmit_loops));
		lx_log(" waits ");
		lx_log_u(READ_ONCE(lx_port.count.xmit_waits));
		if (lx_port.features) {
			/* a super-frame is one ring frame but many on the wire */
			lx_log(" | features ");
			lx_log_hex(lx_port.features);
			lx_log(" tx segs ");
			lx_log_u(READ_ONCE(lx_port.count.tx_segs));
			lx_log(" rx segs ");
			lx_log_u(READ_ONCE(lx_port.count.rx_segs));
			lx_log(" tx bad ");
			lx_log_u(READ_ONCE(lx_port.count.tx_bad));
		}
		if (lx_port.tx.posted || lx_port.rx.posted) {
			/* frames sent from their own slots, RX slots that referred */
			lx_log(" | posted tx ");
			lx_log_u(READ_ONCE(lx_port.count.tx_posted_frames));
			lx_log(" rx ");
			lx_log_u(READ_ONCE(lx_port.count.rx_refs));
		}
		if (READ_ONCE(lx_tx_timeouts)) {
			lx_log(" | tx timeouts ");
			lx_log_u(READ_ONCE(lx_tx_timeouts));
		}
	}
	lx_log("\n");
}
