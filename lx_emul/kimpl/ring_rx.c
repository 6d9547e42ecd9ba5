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
 * state are under the ring's RX lock (uncontended for a single-queue NIC). */

/**
 * lx_rx_room() - RX slots the host has room for
 * @p: the ring
 * @prod: the container's next producer index
 *
 * Any thread with the RX lock held, or the attachment.
 *
 * Return: the free slots from @prod on; 0 when the host's rx_cons claims
 * more than the ring holds
 */
unsigned int lx_rx_room(const struct lx_ring_port *p, unsigned int prod)
{
	unsigned int used = prod - __atomic_load_n(&p->ring->rx_cons, __ATOMIC_ACQUIRE);

	/* a host index that claims more than the ring holds counts as full */
	return used > p->rx_slots ? 0 : p->rx_slots - used;
}

/**
 * lx_rx_publish_bytes() - publish n stream bytes copied into the slots from @prod on
 * @p: the ring
 * @prod: the first slot's index
 * @n: the stream bytes, metadata included
 *
 * RX lock held. Writes each slot's length (LX_NET_LEN_MORE on all but the
 * last), then moves rx_prod past them with release order, and marks a
 * NET_RX_KICK due.
 */
void lx_rx_publish_bytes(struct lx_ring_port *p, unsigned int prod, unsigned int n)
{
	unsigned int need = DIV_ROUND_UP(n, LX_NET_SLOT_BYTES), i;

	for (i = 0; i < need; i++) {
		unsigned int c = min(n - i * LX_NET_SLOT_BYTES, LX_NET_SLOT_BYTES);

		WRITE_ONCE(p->rx_lens[(prod + i) & (p->rx_slots - 1)],
			   c | (i + 1 < need ? LX_NET_LEN_MORE : 0));
	}
	__atomic_store_n(&p->ring->rx_prod, prod + need, __ATOMIC_RELEASE);
	__atomic_store_n(&p->rx.pending, 1, __ATOMIC_RELEASE);
}

static void lx_rx_drop(struct lx_ring_port *p, unsigned int segs)
{
	WRITE_ONCE(p->ring->rx_drops, READ_ONCE(p->ring->rx_drops) + segs);
	p->count.rx_dropped += segs;
}

/* ---- posted RX (LX_NET_F_RX_POSTED) ----
 *
 * A frame whose bytes are in the arena goes to the host as a reference to
 * them instead of a copy; the buffer is held on its slot until rx_cons
 * passes it. Short frames are copied: cheaper than a hold. Under
 * the ring's RX lock. */

#define LX_RX_COPY_MAX 256U

/**
 * lx_rx_can_ref() - whether n bytes at b may go to the host as an RX reference
 * @p: the ring
 * @b: the first byte
 * @n: the byte count
 *
 * Any context.
 *
 * Return: true with posted RX when the bytes lie in the page arena, which
 * the host may read
 */
bool lx_rx_can_ref(const struct lx_ring_port *p, const u8 *b, unsigned int n)
{
	return p->rx.posted && n && n <= LX_NET_LEN_MASK && lx_arena_holds(b) &&
	       lx_arena_holds(b + n - 1);
}

/**
 * lx_rx_reclaim() - let go of the buffers posted RX slots refer to once rx_cons passed them
 * @p: the ring
 *
 * RX lock held. An rx_cons behind what was freed or past what was
 * published frees nothing.
 */
void lx_rx_reclaim(struct lx_ring_port *p)
{
	const struct lx_net_ring *r = p->ring;
	unsigned int cons = __atomic_load_n(&r->rx_cons, __ATOMIC_ACQUIRE), prod = r->rx_prod;

	/* only what the host passed since the last look: an index behind what
	 * was freed, or past what was published, frees nothing */
	if (cons - p->rx.freed > prod - p->rx.freed)
		return;
	for (; p->rx.freed != cons; p->rx.freed++) {
		struct sk_buff **h = &p->rx.held[p->rx.freed & (p->rx_slots - 1)];

		if (*h) {
			consume_skb(*h);
			*h = NULL;
		}
	}
}

/**
 * lx_rx_ref() - make RX slot @i refer to n bytes at @b, held by @skb
 * @p: the ring
 * @i: the slot's index
 * @b: the bytes, inside the arena
 * @n: their count
 * @skb: the buffer that holds them
 *
 * RX lock held. Takes a reference on @skb until rx_cons passes the slot;
 * the slot is not published.
 */
void lx_rx_ref(struct lx_ring_port *p, unsigned int i, const u8 *b, unsigned int n, struct sk_buff *skb)
{
	struct sk_buff **h = &p->rx.held[i & (p->rx_slots - 1)];

	if (*h)
		consume_skb(*h);
	*h = skb_get(skb);
	p->count.rx_refs++;
	put_unaligned((u64)(unsigned long)b, (u64 *)lx_rx_slot(p, i));
	WRITE_ONCE(p->rx_lens[i & (p->rx_slots - 1)], n | LX_NET_LEN_REF);
}

/**
 * lx_rx_publish_slots() - publish n slots from @prod on whose lengths are written
 * @p: the ring
 * @prod: the first slot's index
 * @n: the slot count
 *
 * RX lock held. Sets LX_NET_LEN_MORE on all but the last, then moves
 * rx_prod with release order and marks a NET_RX_KICK due.
 */
void lx_rx_publish_slots(struct lx_ring_port *p, unsigned int prod, unsigned int n)
{
	unsigned int i;

	for (i = 0; i + 1 < n; i++) {
		unsigned short *l = &p->rx_lens[(prod + i) & (p->rx_slots - 1)];

		WRITE_ONCE(*l, *l | LX_NET_LEN_MORE);
	}
	__atomic_store_n(&p->ring->rx_prod, prod + n, __ATOMIC_RELEASE);
	__atomic_store_n(&p->rx.pending, 1, __ATOMIC_RELEASE);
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
 * @p: the ring
 * @br: the attached device, whose rx_packets count it
 * @skb: the frame
 *
 * RX lock held (the NAPI poll's thread). Copies the frame, or with posted
 * RX refers to it where it lies; a frame that does not fit is dropped and
 * counted. The buffer is not consumed.
 */
void lx_rx_place(struct lx_ring_port *p, struct net_device *br, struct sk_buff *skb)
{
	unsigned int prod, total, need, max, i;
	struct lx_net_vhdr vh;
	const u8 *start;
	long hdr;

	start = lx_rx_start(skb, &hdr);
	total = p->vhdr_bytes + hdr + skb->len;
	max = lx_has(p, LX_NET_F_BIG) ? LX_NET_FRAME_MAX : LX_NET_SLOT_BYTES;
	need = DIV_ROUND_UP(total, LX_NET_SLOT_BYTES);

	prod = p->ring->rx_prod;
	/* a frame in the arena with headroom for its metadata: one reference */
	if (total > LX_RX_COPY_MAX && !skb_is_nonlinear(skb) && start - skb->head >= p->vhdr_bytes &&
	    lx_rx_can_ref(p, start - p->vhdr_bytes, total)) {
		if (!lx_rx_room(p, prod)) {
			lx_rx_drop(p, 1);
			return;
		}
		if (p->vhdr_bytes) {
			lx_rx_vhdr(skb, start, &vh);
			memcpy((u8 *)start - p->vhdr_bytes, &vh, p->vhdr_bytes);
		}
		lx_rx_ref(p, prod, start - p->vhdr_bytes, total, skb);
		lx_rx_publish_slots(p, prod, 1);
		p->count.rx_frames++;
		p->count.rx_segs += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
		br->stats.rx_packets++;
		return;
	}
	if (total > max || lx_rx_room(p, prod) < need) {
		lx_rx_drop(p, 1);
		return;
	}

	if (p->vhdr_bytes)
		lx_rx_vhdr(skb, start, &vh);
	for (i = 0; i < need; i++) {
		unsigned int at = i * LX_NET_SLOT_BYTES;

		if (lx_rx_stream(skb, (const u8 *)&vh, p->vhdr_bytes, start, hdr, at,
				 lx_rx_slot(p, prod + i), min(total - at, LX_NET_SLOT_BYTES)))
			return;
	}
	lx_rx_publish_bytes(p, prod, total);
	p->count.rx_frames++;
	p->count.rx_segs += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
	br->stats.rx_packets++;
}

/* The rings this thread placed frames in since its last lx_rx_flush:
 * their super-frames and posted buffers are its to finish. */
static __thread unsigned long lx_rx_touched;
/* ... and those whose kick's answer left TX frames for lx_xmit_here */
static __thread unsigned long lx_tx_placed;

/**
 * lx_rx_port() - the ring a received frame goes to
 * @skb: the frame
 *
 * Any context. With a ring per queue pair, the ring of the RX queue the
 * driver recorded (skb_record_rx_queue), else the first.
 *
 * Return: the ring, once the rings are attached; else NULL
 */
struct lx_ring_port *lx_rx_port(const struct sk_buff *skb)
{
	unsigned int n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE), q = 0;

	if (!n)
		return NULL;
	if (n > 1 && skb_rx_queue_recorded(skb))
		q = skb_get_rx_queue(skb) % n;
	lx_rx_touched |= 1UL << q;
	return &lx_ports[q];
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
	struct lx_ring_port *p = lx_rx_port(skb);

	if (br && p && skb->dev == br) {
		lx_flock(&p->rx.lock);
		if (p->rx.posted)
			lx_rx_reclaim(p);
		/* what was merged before it goes first */
		lx_gro_flush(p);
		lx_rx_place(p, br, skb);
		lx_funlock(&p->rx.lock);
	}
	consume_skb(skb);
}

/* The end of a poll for one ring; true when the kick's answer left TX
 * frames for the caller. */
static bool lx_rx_flush_port(struct lx_ring_port *p)
{
	struct lx_net_ring *r = __atomic_load_n(&p->ring, __ATOMIC_ACQUIRE);
	bool placed = false;

	/* the poll is over: so is its super-frame */
	if (r && READ_ONCE(p->rx.gro.segs)) {
		lx_flock(&p->rx.lock);
		lx_gro_flush(p);
		lx_funlock(&p->rx.lock);
	}
	if (__atomic_exchange_n(&p->rx.pending, 0, __ATOMIC_ACQ_REL))
		placed = lx_host_notify(p) != 0;
	/* a host that drained in the kick is done with what it was referred to */
	if (r && p->rx.posted) {
		lx_flock(&p->rx.lock);
		lx_rx_reclaim(p);
		lx_funlock(&p->rx.lock);
	}
	return placed;
}

/**
 * lx_rx_flush() - the end of a poll for the rings
 *
 * The NAPI or interrupt thread after each poll; takes the RX locks. The
 * super-frames this thread was merging go out, the host hears NET_RX_KICK
 * once for each ring frames were placed in since the last, and posted
 * buffers the host has passed are let go.
 *
 * Return: true when a kick's answer says the host placed TX frames for
 * the caller to send (lx_xmit_here, or lx_xmit_wake where it cannot)
 */
bool lx_rx_flush(void)
{
	unsigned int n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE), i;
	/* one ring: whoever flushes finishes it, as before there were more */
	unsigned long mine = n == 1 ? 1 : lx_rx_touched, placed = 0;

	lx_rx_touched = 0;
	for (i = 0; i < n; i++) {
		struct lx_ring_port *p = &lx_ports[i];

		/* another thread's ring is that thread's to finish; its kick
		 * is whoever's sees the frames first */
		if ((mine & (1UL << i)) ? lx_rx_flush_port(p)
					: __atomic_exchange_n(&p->rx.pending, 0, __ATOMIC_ACQ_REL) &&
					  lx_host_notify(p))
			placed |= 1UL << i;
	}
	lx_tx_placed |= placed;
	return placed != 0;
}

/**
 * lx_tx_placed_take() - the rings whose kick left TX frames for this thread
 *
 * The thread that called lx_rx_flush.
 *
 * Return: their mask (bit i: ring i); cleared
 */
unsigned long lx_tx_placed_take(void)
{
	unsigned long m = lx_tx_placed;

	lx_tx_placed = 0;
	return m;
}
