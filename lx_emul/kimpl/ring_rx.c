// SPDX-License-Identifier: GPL-2.0
/* The receive hand-over: a frame the driver received goes into the next RX
 * slots, copied, or with posted RX as a reference to its buffer, which is
 * held until rx_cons passes it. */
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/unaligned.h>

#include "ring.h"
#include "lx_arena.h"

/* The frame's metadata for the host: the NIC's checksum verdict. start:
 * the frame's first byte as the host sees it. A virtual NIC hands over a
 * local sender's frames with their checksum still to be filled in
 * (CHECKSUM_PARTIAL), which the host is asked to do in turn. */
static void lx_rx_vhdr(const struct sk_buff *skb, const u8 *start, struct lx_net_vhdr *h)
{
	long cs;

	memset(h, 0, sizeof(*h));
	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		h->flags = LX_NET_VHDR_F_DATA_VALID;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		cs = skb_checksum_start(skb) - start;
		if (cs >= 0 && cs + skb->csum_offset + 2 <= U16_MAX) {
			h->flags = LX_NET_VHDR_F_NEEDS_CSUM;
			h->csum_start = cs;
			h->csum_offset = skb->csum_offset;
		}
	}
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

/**
 * lx_rx_room() - RX slots the host has room for
 * @r: the shared header
 * @prod: the container's next producer index
 *
 * Any thread with the RX lock held, or the attachment.
 *
 * Return: the free slots from @prod on; 0 when the host's rx_cons claims
 * more than the ring holds
 */
unsigned int lx_rx_room(const struct lx_net_ring *r, unsigned int prod)
{
	unsigned int used = prod - __atomic_load_n(&r->rx_cons, __ATOMIC_ACQUIRE);

	/* a host index that claims more than the ring holds counts as full */
	return used > lx_port.rx_slots ? 0 : lx_port.rx_slots - used;
}

/**
 * lx_rx_publish_bytes() - publish n stream bytes copied into the slots from @prod on
 * @r: the shared header
 * @prod: the first slot's index
 * @n: the stream bytes, metadata included
 *
 * RX lock held. Writes each slot's length (LX_NET_LEN_MORE on all but the
 * last), then moves rx_prod past them with release order, and marks a
 * NET_RX_KICK due.
 */
void lx_rx_publish_bytes(struct lx_net_ring *r, unsigned int prod, unsigned int n)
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

/**
 * lx_rx_can_ref() - whether n bytes at p may go to the host as an RX reference
 * @p: the first byte
 * @n: the byte count
 *
 * Any context.
 *
 * Return: true with posted RX when the bytes lie in the page arena, which
 * the host may read
 */
bool lx_rx_can_ref(const u8 *p, unsigned int n)
{
	return lx_port.rx.posted && n && n <= LX_NET_LEN_MASK && lx_arena_holds(p) &&
	       lx_arena_holds(p + n - 1);
}

/**
 * lx_rx_reclaim() - let go of the buffers posted RX slots refer to once rx_cons passed them
 * @r: the shared header
 *
 * RX lock held. An rx_cons behind what was freed or past what was
 * published frees nothing.
 */
void lx_rx_reclaim(const struct lx_net_ring *r)
{
	unsigned int cons = __atomic_load_n(&r->rx_cons, __ATOMIC_ACQUIRE), prod = r->rx_prod;

	/* only what the host passed since the last look: an index behind what
	 * was freed, or past what was published, frees nothing */
	if (cons - lx_port.rx.freed > prod - lx_port.rx.freed)
		return;
	for (; lx_port.rx.freed != cons; lx_port.rx.freed++) {
		struct sk_buff **h = &lx_port.rx.held[lx_port.rx.freed & (lx_port.rx_slots - 1)];

		if (*h) {
			consume_skb(*h);
			*h = NULL;
		}
	}
}

/**
 * lx_rx_ref() - make RX slot @i refer to n bytes at @p, held by @skb
 * @i: the slot's index
 * @p: the bytes, inside the arena
 * @n: their count
 * @skb: the buffer that holds them
 *
 * RX lock held. Takes a reference on @skb until rx_cons passes the slot;
 * the slot is not published.
 */
void lx_rx_ref(unsigned int i, const u8 *p, unsigned int n, struct sk_buff *skb)
{
	struct sk_buff **h = &lx_port.rx.held[i & (lx_port.rx_slots - 1)];

	if (*h)
		consume_skb(*h);
	*h = skb_get(skb);
	lx_port.count.rx_refs++;
	put_unaligned((u64)(unsigned long)p, (u64 *)lx_rx_slot(i));
	WRITE_ONCE(lx_port.rx_lens[i & (lx_port.rx_slots - 1)], n | LX_NET_LEN_REF);
}

/**
 * lx_rx_publish_slots() - publish n slots from @prod on whose lengths are written
 * @r: the shared header
 * @prod: the first slot's index
 * @n: the slot count
 *
 * RX lock held. Sets LX_NET_LEN_MORE on all but the last, then moves
 * rx_prod with release order and marks a NET_RX_KICK due.
 */
void lx_rx_publish_slots(struct lx_net_ring *r, unsigned int prod, unsigned int n)
{
	unsigned int i;

	for (i = 0; i + 1 < n; i++) {
		unsigned short *l = &lx_port.rx_lens[(prod + i) & (lx_port.rx_slots - 1)];

		WRITE_ONCE(*l, *l | LX_NET_LEN_MORE);
	}
	__atomic_store_n(&r->rx_prod, prod + n, __ATOMIC_RELEASE);
	__atomic_store_n(&lx_port.rx.pending, 1, __ATOMIC_RELEASE);
}

/**
 * lx_rx_start() - where a received frame starts as the host sees it
 * @skb: the received buffer
 * @hdr: set to the bytes between the start and skb->data
 *
 * Any context.
 *
 * Return: the frame's first byte (its link header when the driver pulled
 * it); skb->data with *@hdr 0 when the header offset is past the data.
 */
const u8 *lx_rx_start(const struct sk_buff *skb, long *hdr)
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

/**
 * lx_rx_place() - put one received frame into the next RX slots
 * @r: the shared header
 * @br: the attached device, whose rx_packets count it
 * @skb: the frame
 *
 * RX lock held (the NAPI poll's thread). Copies the frame, or with posted
 * RX refers to it where it lies; a frame that does not fit is dropped and
 * counted. The buffer is not consumed.
 */
void lx_rx_place(struct lx_net_ring *r, struct net_device *br, struct sk_buff *skb)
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
			lx_rx_vhdr(skb, start, &vh);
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
		lx_rx_vhdr(skb, start, &vh);
	for (i = 0; i < need; i++) {
		unsigned int at = i * LX_NET_SLOT_BYTES;

		if (lx_rx_stream(skb, (const u8 *)&vh, lx_port.vhdr_bytes, start, hdr, at,
				 lx_rx_slot(prod + i), min(total - at, LX_NET_SLOT_BYTES)))
			return;
	}
	lx_rx_publish_bytes(r, prod, total);
	lx_port.count.rx_frames++;
	lx_port.count.rx_segs += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
	br->stats.rx_packets++;
}

/**
 * lx_rx_deliver() - the receive hand-over: a frame the driver received to the host
 * @skb: the received frame
 *
 * The NAPI poll's thread (napi_gro_receive, netif_receive_skb, netif_rx);
 * takes the RX lock. A super-frame being merged goes out first. Frames of
 * another device, or before attachment, are only freed. Always consumes
 * @skb.
 */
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
		lx_rx_place(r, br, skb);
		lx_funlock(&lx_port.rx.lock);
	}
	consume_skb(skb);
}

/**
 * lx_rx_flush() - the end of a poll for the ring
 *
 * The NAPI or interrupt thread after each poll; takes the RX lock. The
 * super-frame being merged goes out, the host hears NET_RX_KICK once if
 * frames were placed since the last, and posted buffers the host has
 * passed are let go.
 *
 * Return: true when the kick's answer says the host placed TX frames for
 * the caller to send (lx_xmit_here, or lx_xmit_wake where it cannot)
 */
bool lx_rx_flush(void)
{
	struct lx_net_ring *r = __atomic_load_n(&lx_port.ring, __ATOMIC_ACQUIRE);
	bool placed = false;

	/* the poll is over: so is its super-frame */
	if (r && READ_ONCE(lx_port.rx.gro.segs)) {
		lx_flock(&lx_port.rx.lock);
		lx_gro_flush(r);
		lx_funlock(&lx_port.rx.lock);
	}
	if (__atomic_exchange_n(&lx_port.rx.pending, 0, __ATOMIC_ACQ_REL))
		placed = lx_host_notify() != 0;
	/* a host that drained in the kick is done with what it was referred to */
	if (r && lx_port.rx.posted) {
		lx_flock(&lx_port.rx.lock);
		lx_rx_reclaim(r);
		lx_funlock(&lx_port.rx.lock);
	}
	return placed;
}
