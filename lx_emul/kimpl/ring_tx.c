// SPDX-License-Identifier: GPL-2.0
/* The ring's transmit side: the frames the host placed in the TX slots
 * are built into buffers and handed to ndo_start_xmit by the transmit
 * thread, or by a thread the host told it placed frames for, one of them
 * at a time; the transmit thread sleeps on tx_doorbell when there is
 * nothing to do. */
#include <linux/err.h>
#include <linux/gfp.h>
#include <linux/if_vlan.h>
#include <linux/ipv6.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <net/tcp.h>

#include "ring.h"
#include "ring_conf.h"

/**
 * lx_port_xmit_wake() - wake a ring's transmit thread: a queue may move again
 * @p: the ring
 *
 * Any thread (queue wakes through the attachment's ops). Adds to
 * tx_doorbell; with LX_NET_F_WAKE it wakes only a thread that said it
 * sleeps, in the host with NET_TX_WAKE.
 */
void lx_port_xmit_wake(struct lx_ring_port *p)
{
	struct lx_net_ring *r = __atomic_load_n(&p->ring, __ATOMIC_ACQUIRE);

	if (!r)
		return;
	__atomic_add_fetch(&r->tx_doorbell, 1, __ATOMIC_SEQ_CST);
	if (p->wake_ext) {
		unsigned int where = __atomic_load_n(&p->wake_ext->xmit_sleeping, __ATOMIC_SEQ_CST);

		/* running, unless it waits on the bell for the NIC to let go
		 * of posted slots before a resync */
		if (!where && !__atomic_load_n(&p->tx.resyncing, __ATOMIC_SEQ_CST))
			return;
		if (where == LX_NET_XMIT_IN_HOST) {
			lx_net_broker(LX_BROKER_NET_TX_WAKE, p->index);
			return;
		}
	}
	lx_os_futex_wake(&r->tx_doorbell, 1);
}

/**
 * lx_xmit_wake() - wake the transmit threads: a queue may move again
 *
 * Any thread; see lx_port_xmit_wake().
 */
void lx_xmit_wake(void)
{
	unsigned int i, n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE);

	for (i = 0; i < n; i++)
		lx_port_xmit_wake(&lx_ports[i]);
}

/* The frame at index cons (avail > 0 slots are published): its slot count.
 * *bytes is its length with the metadata; *bad is set when its slots are
 * to be skipped. */
static unsigned int lx_tx_frame(const struct lx_ring_port *p, unsigned int cons, unsigned int avail, unsigned int *bytes,
				bool *bad)
{
	unsigned int n = 0, total = 0, first = 0, w, len, max;

	*bad = false;
	if (!lx_has(p, LX_NET_F_BIG)) {
		len = READ_ONCE(p->tx_lens[cons & (p->tx_slots - 1)]);
		*bytes = len;
		*bad = len < p->vhdr_bytes + ETH_HLEN || len > LX_NET_SLOT_BYTES;
		return 1;
	}
	max = DIV_ROUND_UP(LX_NET_FRAME_MAX, LX_NET_SLOT_BYTES);
	do {
		if (n == avail || n == max) {
			/* a chain the host never ended: drop what was seen */
			*bad = true;
			return n;
		}
		w = READ_ONCE(p->tx_lens[(cons + n) & (p->tx_slots - 1)]);
		len = w & LX_NET_LEN_MASK;
		/* the frame is read as full slots but the last (lx_broker.h) */
		if (!len || len > LX_NET_SLOT_BYTES || ((w & LX_NET_LEN_MORE) && len != LX_NET_SLOT_BYTES))
			*bad = true;
		if (!n)
			first = len;
		total += len;
		n++;
	} while (w & LX_NET_LEN_MORE);
	*bytes = total;
	/* the headers are in the first slot */
	if (total < p->vhdr_bytes + ETH_HLEN || total > LX_NET_FRAME_MAX ||
	    first < p->vhdr_bytes + ETH_HLEN)
		*bad = true;
	return n;
}

/**
 * lx_tx_read() - copy bytes of the TX chain that starts at @cons
 * @p: the ring
 * @cons: the chain's first slot index
 * @at: the first stream byte, metadata included
 * @dst: where to copy to
 * @n: the byte count
 *
 * The transmit thread.
 */
void lx_tx_read(const struct lx_ring_port *p, unsigned int cons, unsigned int at, u8 *dst, unsigned int n)
{
	while (n) {
		unsigned int i = at / LX_NET_SLOT_BYTES, off = at % LX_NET_SLOT_BYTES;
		unsigned int c = min(n, LX_NET_SLOT_BYTES - off);

		memcpy(dst, lx_tx_slot(p, cons + i) + off, c);
		at += c, dst += c, n -= c;
	}
}

/* Up to this many bytes a frame is one linear buffer; a longer one keeps
 * its headers there and its payload in whole arena pages, one DMA buffer
 * per page. */
#define LX_TX_LINEAR_MAX 1664U
#define LX_TX_HEAD_BYTES 256U

/* Whether the device completes skb's partial checksum itself, as Linux's
 * validate_xmit_skb decides (can_checksum_protocol, skb_csum_hwoffload_help):
 * any with NETIF_F_HW_CSUM; with IP_CSUM or IPV6_CSUM only TCP's and UDP's,
 * of its own IP version, without IPv6 extension headers. */
static bool lx_tx_dev_csums(const struct sk_buff *skb, netdev_features_t nf)
{
	if (nf & NETIF_F_HW_CSUM)
		return true;
	if (!can_checksum_protocol(nf, skb->protocol))
		return false;
	if (skb->csum_offset != offsetof(struct tcphdr, check) &&
	    skb->csum_offset != offsetof(struct udphdr, check))
		return false;
	return skb->protocol != htons(ETH_P_IPV6) ||
	       skb_transport_offset(skb) == skb_network_offset(skb) + (int)sizeof(struct ipv6hdr);
}

/* Offloads from the frame's metadata, taken as Linux takes them from a
 * virtio-net header (virtio_net_hdr_to_skb) and checked against the device
 * as its transmit path checks them: false when the metadata asks for one
 * that was not negotiated or does not fit the frame, or for segments the
 * device cannot make (too many, too large, the whole too long: there is no
 * software segmentation here). A checksum the device cannot complete is
 * completed here (skb_checksum_help). */
static bool lx_tx_offloads(const struct lx_ring_port *p, struct sk_buff *skb, const struct lx_net_vhdr *h)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int start = h->csum_start, off = h->csum_offset, thoff, gso_size;
	struct net_device *dev = skb->dev;

	if (h->gso_type != LX_NET_VHDR_GSO_NONE && !(h->flags & LX_NET_VHDR_F_NEEDS_CSUM))
		return false;
	if (h->flags & LX_NET_VHDR_F_NEEDS_CSUM) {
		if (!lx_has(p, LX_NET_F_CSUM) || start < ETH_HLEN ||
		    start + off + sizeof(__sum16) > skb_headlen(skb))
			return false;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = skb_headroom(skb) + start;
		skb->csum_offset = off;
		skb_set_transport_header(skb, start);
	}
	if (h->gso_type == LX_NET_VHDR_GSO_NONE)
		goto csum;
	switch (h->gso_type) {
	case LX_NET_VHDR_GSO_TCPV4:
		if (!lx_has(p, LX_NET_F_TSO4) || skb->protocol != htons(ETH_P_IP))
			return false;
		sh->gso_type = SKB_GSO_TCPV4;
		break;
	case LX_NET_VHDR_GSO_TCPV6:
		if (!lx_has(p, LX_NET_F_TSO6) || skb->protocol != htons(ETH_P_IPV6))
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
	/* as Linux: no segment smaller than TCP ever makes, and a frame that
	 * is one segment is not a super-frame */
	gso_size = max_t(unsigned int, h->gso_size, TCP_MIN_GSO_SIZE);
	if (skb->len - thoff <= gso_size) {
		sh->gso_type = 0;
		goto csum;
	}
	/* each segment within the MTU, their count and the whole within what
	 * the device takes (gso_features_check) */
	if (thoff - ETH_HLEN + gso_size > dev->mtu ||
	    DIV_ROUND_UP(skb->len - thoff, gso_size) > READ_ONCE(dev->gso_max_segs) ||
	    skb->len >= netif_get_gso_max_size(dev, skb))
		return false;
	sh->gso_size = gso_size;
	sh->gso_segs = DIV_ROUND_UP(skb->len - thoff, gso_size);
	/* from the host: its headers are for the driver to check */
	sh->gso_type |= SKB_GSO_DODGY;
	return true;
csum:
	/* one frame: within the MTU, as Linux forwards one (is_skb_forwardable) */
	if (skb->len > dev->mtu + dev->hard_header_len + VLAN_HLEN)
		return false;
	return skb->ip_summed != CHECKSUM_PARTIAL || lx_tx_dev_csums(skb, dev->features) ||
	       !skb_checksum_help(skb);
}

/**
 * lx_tx_add_frag() - append a page fragment to a TX buffer
 * @skb: the buffer
 * @page: the fragment's page
 * @off: its offset in the page
 * @c: its bytes
 * @truesize: what it adds to the buffer's truesize
 *
 * The transmit thread.
 */
void lx_tx_add_frag(struct sk_buff *skb, struct page *page, unsigned int off,
			   unsigned int c, unsigned int truesize)
{
	skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, page, off, c);
	skb->len += c;
	skb->data_len += c;
	skb->truesize += truesize;
}

/**
 * lx_tx_fields() - set a TX buffer's header offsets, protocol and offloads
 * @p: the ring
 * @skb: the buffer, data at the link header
 * @frame: its first bytes
 * @h: the frame's metadata, or NULL without it
 *
 * The transmit thread. Offloads only as the frame's metadata asks and the
 * ring negotiated.
 *
 * Return: false when the metadata asks for an offload that was not
 * negotiated or does not fit the frame
 */
bool lx_tx_fields(const struct lx_ring_port *p, struct sk_buff *skb, const u8 *frame,
		  const struct lx_net_vhdr *h)
{
	skb->mac_header = skb->data - skb->head;
	skb->network_header = skb->mac_header + ETH_HLEN;
	memcpy(&skb->protocol, frame + 12, sizeof(skb->protocol));
	skb->ip_summed = CHECKSUM_NONE;
	skb->queue_mapping = 0;
	return !h || lx_tx_offloads(p, skb, h);
}

/**
 * lx_tx_build() - copy the frame in the TX slots from @cons into a new buffer
 * @p: the ring
 * @cons: the frame's first slot index
 * @bytes: its length, metadata included
 *
 * The transmit thread (GFP_KERNEL). Headers linear, the rest of a large
 * frame in arena pages.
 *
 * Return: the buffer; NULL when memory is short (the frame is tried
 * again); ERR_PTR(-EINVAL) for a bad frame
 */
struct sk_buff *lx_tx_build(struct lx_ring_port *p, unsigned int cons, unsigned int bytes)
{
	unsigned int vh = p->vhdr_bytes, len = bytes - vh, head, at;
	struct lx_net_vhdr h;
	struct sk_buff *skb;
	u8 *frame;

	head = len <= LX_TX_LINEAR_MAX ? len : LX_TX_HEAD_BYTES;
	skb = __netdev_alloc_skb(p->dev, head, GFP_KERNEL);
	if (!skb)
		return NULL;
	frame = skb_put(skb, head);
	lx_tx_read(p, cons, vh, frame, head);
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
		lx_tx_read(p, cons, vh + at, page_address(page), c);
		lx_tx_add_frag(skb, page, 0, c, PAGE_SIZE);
		at += c;
	}

	if (vh)
		lx_tx_read(p, cons, 0, (u8 *)&h, sizeof(h));
	if (!lx_tx_fields(p, skb, frame, vh ? &h : NULL)) {
		consume_skb(skb);
		return ERR_PTR(-EINVAL);
	}
	return skb;
}

/* Closed for the host's down: what the host sends is dropped, as Linux
 * drops what reaches a device that is down, rather than kept for the
 * open. */
static bool lx_xmit_dropping(struct net_device *dev)
{
	return !netif_running(dev) && lx_conf_closed();
}

/* q: the queue of the next frame, NULL while it is not known */
static bool lx_xmit_blocked(struct net_device *dev, struct netdev_queue *q)
{
	if (lx_xmit_dropping(dev))
		return false;
	return (q && (READ_ONCE(q->state) & LX_TXQ_STOPPED)) || !netif_running(dev);
}

/* The queue the frame at cons goes to: with a ring per queue pair the
 * ring's, queue 0 of a device of one, else the one picked when it was
 * built (the frame built ahead), else not known until it is built. */
static struct netdev_queue *lx_xmit_queue_at(const struct lx_ring_port *p, struct net_device *dev,
					     unsigned int cons, struct sk_buff *ahead_skb, unsigned int ahead)
{
	if (lx_port_count > 1)
		return netdev_get_tx_queue(dev, p->index);
	if (dev->real_num_tx_queues == 1)
		return netdev_get_tx_queue(dev, 0);
	if (ahead_skb && ahead == cons)
		return skb_get_tx_queue(dev, ahead_skb);
	return NULL;
}


/* where the transmit thread reads: tx_cons, or ahead of it with posted slots */
static unsigned int lx_tx_read_at(const struct lx_ring_port *p)
{
	const struct lx_net_ring *r = p->ring;

	return p->tx.posted ? p->tx.next : r->tx_cons;
}

/* Sleeps on tx_doorbell unless it moved since bell was read. With
 * LX_NET_F_WAKE the flag goes up first and the ring is looked at once more:
 * a producer that saw the flag down saw the frame it published counted
 * here. */
static void lx_xmit_sleep(struct lx_ring_port *p, struct net_device *dev, struct netdev_queue *q, unsigned int bell)
{
	struct lx_net_ring *r = p->ring;
	struct lx_net_ring_ext *x = p->wake_ext;
	bool in_host, wait_room;

	p->count.xmit_waits++;
	if (!x) {
		lx_os_futex_wait(&r->tx_doorbell, bell, -1);
		return;
	}
	/* with an empty ring and a running queue, the host fills the ring
	 * while we wait there (LX_NET_F_TX_PULL) */
	in_host = lx_has(p, LX_NET_F_TX_PULL) && !lx_xmit_blocked(dev, q);
	/* posted slots still with the NIC can leave the host no room: then
	 * wait for the buffers' release, which rings the bell */
	wait_room = in_host && p->tx.posted && !lx_tx_host_room(p);
	in_host &= !wait_room;
	__atomic_store_n(&x->xmit_sleeping, in_host ? LX_NET_XMIT_IN_HOST : LX_NET_XMIT_ON_BELL, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&r->tx_prod, __ATOMIC_SEQ_CST) == lx_tx_read_at(p) || lx_xmit_blocked(dev, q)) {
		if (wait_room && lx_tx_host_room(p))
			;	/* released meanwhile */
		else if (!in_host)
			lx_os_futex_wait(&r->tx_doorbell, bell, -1);
		else if (lx_broker_call(LX_BROKER_NET_TX_WAIT, bell, p->index, 0, 0) < 0)
			/* a host that took the feature and then refuses: do not spin */
			lx_os_futex_wait(&r->tx_doorbell, bell, 10000000);
	}
	__atomic_store_n(&x->xmit_sleeping, LX_NET_XMIT_RUNNING, __ATOMIC_SEQ_CST);
}

/* Room in the TX ring is news only for a host that said it waits for it;
 * it hears at the end of a batch, or once a quarter of the ring was freed
 * so that it refills while the batch goes on. */
static void lx_xmit_room(struct lx_ring_port *p, unsigned int *freed, bool batch_end)
{
	struct lx_net_ring_ext *x = p->wake_ext;

	if (!x || !*freed || (!batch_end && *freed < p->tx_slots / 4))
		return;
	if (__atomic_load_n(&x->host_waiting, __ATOMIC_SEQ_CST)) {
		/* TX frames it answers with are the batch's next */
		lx_host_notify(p);
		*freed = 0;
	} else if (batch_end) {
		*freed = 0;
	}
}

/* a buffer that goes back unsent: its slots are offered again */
static void lx_tx_unsent(struct sk_buff *skb)
{
	skb->destructor = NULL;
	consume_skb(skb);
}

/* The frame in slots cons.. (n, bytes long) as a buffer for the driver,
 * its transmit queue picked: NULL when memory is short, an error pointer
 * when it is bad. */
static struct sk_buff *lx_tx_build_at(struct lx_ring_port *p, unsigned int cons, unsigned int n,
				      unsigned int bytes)
{
	struct sk_buff *skb;

	skb = p->tx.posted ? lx_tx_build_posted(p, cons, n, bytes) : lx_tx_build(p, cons, bytes);
	/* with a ring per queue pair the ring is the queue, as a queue of
	 * Linux's multi-queue TAP is; else the flow picks it */
	if (IS_ERR_OR_NULL(skb))
		;
	else if (lx_port_count > 1)
		skb_set_queue_mapping(skb, p->index);
	else
		netdev_core_pick_tx(p->dev, skb, NULL);
	return skb;
}

/* the frame built ahead goes back unsent: its slots are read again */
static void lx_tx_drop_ahead(struct sk_buff **ahead)
{
	if (*ahead)
		lx_tx_unsent(*ahead);
	*ahead = NULL;
}

/* Slots cons.. (n) are done with at once: the frame was copied or bad. */
static void lx_tx_consumed(struct lx_ring_port *p, unsigned int cons, unsigned int n, unsigned int *freed)
{
	if (p->tx.posted) {
		__atomic_store_n(&p->tx.next, cons + n, __ATOMIC_RELEASE);
		lx_tx_release(p, cons, n);
		return;
	}
	__atomic_store_n(&p->ring->tx_cons, cons + n, __ATOMIC_RELEASE);
	*freed += n;
	lx_xmit_room(p, freed, false);
}

/* A tx_prod more than the ring ahead of tx_cons, or behind where the
 * thread reads or over a frame it built ahead, counts no frames (a host
 * fault, a lap lost, a host that moved it back to tx_cons): sending from
 * it would hand the driver stale slots and, with posted slots, ones the
 * NIC still reads. It is logged once and counted, and the consumer side
 * starts again at it: at once when no posted slot is in flight, else once
 * the NIC has let go of them (their release rings the bell). False while
 * that wait lasts. */
static bool lx_tx_resync(struct lx_ring_port *p, unsigned int prod)
{
	struct lx_net_ring *r = p->ring;
	bool idle = true;

	if (!p->tx.resyncing) {
		if (!p->count.tx_resyncs)
			lx_log("[lx_net] WARNING: host's tx_prod is more than the ring ahead of tx_cons; "
			       "transmitting from tx_prod on\n");
		p->count.tx_resyncs++;
		__atomic_store_n(&p->tx.resyncing, true, __ATOMIC_SEQ_CST);
	}
	if (!p->tx.posted) {
		__atomic_store_n(&r->tx_cons, prod, __ATOMIC_RELEASE);
	} else {
		lx_flock(&p->tx.lock);
		idle = READ_ONCE(r->tx_cons) == p->tx.next;
		if (idle) {
			__atomic_store_n(&p->tx.next, prod, __ATOMIC_RELEASE);
			__atomic_store_n(&r->tx_cons, prod, __ATOMIC_SEQ_CST);
		}
		lx_funlock(&p->tx.lock);
	}
	if (!idle)
		return false;
	__atomic_store_n(&p->tx.resyncing, false, __ATOMIC_SEQ_CST);
	/* the whole ring is room now, news for a host that waits for it */
	if (p->wake_ext && __atomic_load_n(&p->wake_ext->host_waiting, __ATOMIC_SEQ_CST))
		lx_host_notify(p);
	return true;
}

/* Until a posted slot in flight is released: the release rings the bell,
 * since the resync is under way. */
static void lx_tx_resync_wait(struct lx_ring_port *p, unsigned int bell)
{
	struct lx_net_ring *r = p->ring;

	p->count.xmit_waits++;
	if (__atomic_load_n(&r->tx_cons, __ATOMIC_SEQ_CST) != READ_ONCE(p->tx.next))
		lx_os_futex_wait(&r->tx_doorbell, bell, -1);
}

/* ---- the consumer side: one thread at a time sends from the ring ----
 *
 * The transmit thread, and a thread that was told of frames the host
 * placed for it (lx_xmit_here), consume the TX slots. The claim word lets
 * one of them at a time do so. A thread that finds it taken leaves the
 * work to the holder: it sets AGAIN, and the holder's release fails while
 * AGAIN is set, so the holder looks at the ring once more after the frames
 * that thread meant were published. Only the transmit thread waits for
 * the word (WAITER), so that it never spins on a ring someone else is
 * emptying. */
#define LX_TXC_HELD   1u
#define LX_TXC_AGAIN  2u
#define LX_TXC_WAITER 4u

/* true when the caller holds the consumer side; with wait, it sleeps
 * until it can, else a holder is asked to look again */
static bool lx_tx_claim(struct lx_ring_port *p, bool wait)
{
	volatile unsigned int *c = &p->tx.claim;
	unsigned int v = __atomic_load_n(c, __ATOMIC_ACQUIRE), nv;

	for (;;) {
		if (!(v & LX_TXC_HELD)) {
			if (__atomic_compare_exchange_n(c, &v, LX_TXC_HELD, false, __ATOMIC_ACQUIRE,
							__ATOMIC_ACQUIRE))
				return true;
			continue;
		}
		/* a waiter runs its own pass once it holds the claim */
		nv = v | (wait ? LX_TXC_WAITER : LX_TXC_AGAIN);
		if (nv != v && !__atomic_compare_exchange_n(c, &v, nv, false, __ATOMIC_SEQ_CST,
							    __ATOMIC_ACQUIRE))
			continue;
		if (!wait)
			return false;
		lx_os_futex_wait(c, nv, -1);
		v = __atomic_load_n(c, __ATOMIC_ACQUIRE);
	}
}

/* false, and still held, when someone asked for another look */
static bool lx_tx_unclaim(struct lx_ring_port *p)
{
	volatile unsigned int *c = &p->tx.claim;
	unsigned int v = __atomic_load_n(c, __ATOMIC_ACQUIRE);

	for (;;) {
		if (v & LX_TXC_AGAIN) {
			if (__atomic_compare_exchange_n(c, &v, v & ~LX_TXC_AGAIN, false, __ATOMIC_SEQ_CST,
							__ATOMIC_ACQUIRE))
				return false;
			continue;
		}
		if (__atomic_compare_exchange_n(c, &v, 0, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
			break;
	}
	if (v & LX_TXC_WAITER)
		lx_os_futex_wake(c, 1);
	return true;
}

/* why a batch ended */
enum lx_tx_end {
	LX_TX_IDLE,	/* the ring is empty or the queue blocked */
	LX_TX_NOMEM,	/* no buffer to be had: the frame is tried again later */
	LX_TX_RESYNC,	/* a resync waits for posted slots in flight */
	LX_TX_STOP,	/* the attached device goes */
};

/**
 * lx_tx_batch() - send what the ring holds
 * @p: the ring
 * @dev: the attached device
 * @here: the holder is not the transmit thread
 * @next_q: where the queue of the next frame goes (NULL: not known yet)
 *
 * The holder of the consumer side. One batch: xmit_more on all but the
 * last of each queue's run, each frame on the queue picked for it and
 * under that queue's lock, until the ring is empty or the next frame's
 * queue blocked. What it built ahead stays for the next holder.
 *
 * Return: why it ended
 */
static enum lx_tx_end lx_tx_batch(struct lx_ring_port *p, struct net_device *dev, bool here, struct netdev_queue **next_q)
{
	struct lx_ring_tx *t = &p->tx;
	struct lx_net_ring *r = p->ring;
	const bool own = lx_os_percpu_own();

	for (;;) {
		unsigned int cons, prod, n, bytes, segs;
		struct sk_buff *skb = NULL;
		struct netdev_queue *q;
		netdev_tx_t rc;
		bool bad, held;

		p->count.xmit_loops++;
		if (__atomic_load_n(&t->stop, __ATOMIC_ACQUIRE)) {
			lx_tx_drop_ahead(&t->ahead_skb);
			return LX_TX_STOP;
		}
		cons = lx_tx_read_at(p);
		prod = __atomic_load_n(&r->tx_prod, __ATOMIC_ACQUIRE);
		/* the frame built ahead lay wholly before tx_prod: one that no
		 * longer does (tx_prod moved back onto where the thread reads)
		 * was taken back, and its slots hold another's bytes next */
		if (t->ahead_skb && t->ahead == cons && prod - cons < t->ahead_n) {
			lx_tx_drop_ahead(&t->ahead_skb);
			if (!lx_tx_resync(p, prod))
				return LX_TX_RESYNC;
			continue;
		}
		q = lx_xmit_queue_at(p, dev, cons, t->ahead_skb, t->ahead);

		if (cons == prod || lx_xmit_blocked(dev, q)) {
			if (!t->posted)
				lx_xmit_room(p, &t->freed, true);
			t->sent = false;
			*next_q = q;
			return LX_TX_IDLE;
		}
		/* nor behind where it reads: the posted slots in flight
		 * lie between tx_cons and there */
		if (prod - READ_ONCE(r->tx_cons) > p->tx_slots || prod - cons > p->tx_slots) {
			lx_tx_drop_ahead(&t->ahead_skb);
			if (!lx_tx_resync(p, prod))
				return LX_TX_RESYNC;
			continue;
		}
		if (lx_xmit_dropping(dev)) {
			lx_tx_drop_ahead(&t->ahead_skb);
			n = lx_tx_frame(p, cons, prod - cons, &bytes, &bad);
			lx_tx_consumed(p, cons, n, &t->freed);
			p->count.tx_down++;
			continue;
		}
		/* fresh at the start of a batch, and now and then in a long one */
		if (!t->sent || !(p->count.xmit_loops % 64))
			lx_jiffies_refresh();

		/* a host publishes whole frames: a chain that runs past tx_prod
		 * is as bad as one with a bad length */
		if (t->ahead_skb && t->ahead == cons) {
			n = t->ahead_n;
			skb = t->ahead_skb;
			t->ahead_skb = NULL;
			bad = false;
		} else {
			lx_tx_drop_ahead(&t->ahead_skb);
			n = lx_tx_frame(p, cons, prod - cons, &bytes, &bad);
			if (!bad)
				skb = lx_tx_build_at(p, cons, n, bytes);
		}
		if (bad || IS_ERR(skb)) {
			lx_tx_consumed(p, cons, n, &t->freed);
			p->count.tx_bad++;
			continue;
		}
		if (!skb)
			return LX_TX_NOMEM;
		q = skb_get_tx_queue(dev, skb);
		if (lx_xmit_blocked(dev, q)) {
			/* kept built until its queue is woken */
			t->ahead_skb = skb;
			t->ahead = cons;
			t->ahead_n = n;
			continue;
		}

		segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
		/* more follows when the next frame is whole, good and built */
		if (cons + n != prod) {
			bool next_bad;
			unsigned int next_bytes;

			t->ahead = cons + n;
			t->ahead_n = lx_tx_frame(p, t->ahead, prod - t->ahead, &next_bytes, &next_bad);
			if (!next_bad)
				t->ahead_skb = lx_tx_build_at(p, t->ahead, t->ahead_n, next_bytes);
			if (IS_ERR(t->ahead_skb))
				t->ahead_skb = NULL;	/* skipped and counted in its round */
		}
		/* more follows on this queue: another queue's frame does not
		 * ring this one's tail. The flag is the thread's own when its
		 * per-CPU view is; a thread sharing the one copy says it only
		 * with one ring, since with a ring per queue pair another
		 * ring's thread may be in the driver meanwhile, and its last
		 * frame would hear "more" and leave its tail unwritten. */
		__this_cpu_write(softnet_data.xmit.more,
				 (own || lx_port_count == 1) && t->ahead_skb &&
				 skb_get_queue_mapping(t->ahead_skb) == skb_get_queue_mapping(skb));

		spin_lock(&q->_xmit_lock);
		WRITE_ONCE(q->xmit_lock_owner, 0);
		if (READ_ONCE(q->state) & LX_TXQ_STOPPED) {
			WRITE_ONCE(q->xmit_lock_owner, -1);
			spin_unlock(&q->_xmit_lock);
			__this_cpu_write(softnet_data.xmit.more, 0);
			lx_tx_unsent(skb);
			lx_tx_drop_ahead(&t->ahead_skb);
			p->count.tx_busy++;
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
			p->count.tx_frames++;
			p->count.tx_segs += segs;
			if (here)
				p->count.tx_here++;
			t->sent = true;
			if (held) {
				__atomic_store_n(&t->next, cons + n, __ATOMIC_RELEASE);
				p->count.tx_posted_frames++;
			} else {
				lx_tx_consumed(p, cons, n, &t->freed);
			}
		} else {
			/* still ours; the same slot is offered again */
			lx_tx_unsent(skb);
			lx_tx_drop_ahead(&t->ahead_skb);
			p->count.tx_busy++;
		}
	}
}

/* Batches as the holder until nobody asks for another look. */
static enum lx_tx_end lx_tx_consume(struct lx_ring_port *p, struct net_device *dev, bool here,
				    struct netdev_queue **next_q)
{
	enum lx_tx_end end;

	do
		end = lx_tx_batch(p, dev, here, next_q);
	while (!lx_tx_unclaim(p));
	return end;
}

/* lx_xmit_here() for one ring */
static void lx_port_xmit_here(struct lx_ring_port *p)
{
	struct net_device *dev = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct netdev_queue *q;
	enum lx_tx_end end;

	if (!dev || !__atomic_load_n(&p->ring, __ATOMIC_ACQUIRE) || !lx_tx_claim(p, false))
		return;
	end = lx_tx_consume(p, dev, true, &q);
	if (end == LX_TX_NOMEM || end == LX_TX_RESYNC)
		lx_port_xmit_wake(p);
}

/**
 * lx_xmit_here() - send the frames the host just placed, on this thread
 *
 * A thread the host told that it placed TX frames without waking the
 * transmit thread (the NET_RX_KICK after a NAPI poll); outside any driver
 * lock. Sends them as the transmit thread would, unless another thread is
 * sending, which then looks at the ring once more. What would make the
 * transmit thread wait (no memory, a resync) is left to it.
 */
void lx_xmit_here(void)
{
	unsigned long m = lx_tx_placed_take();

	/* one ring: it is the one, whoever placed */
	if (__atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE) == 1)
		m = 1;
	while (m) {
		lx_port_xmit_here(&lx_ports[__ffs(m)]);
		m &= m - 1;
	}
}

/**
 * lx_xmit_end() - no frame is sent from the ring any more
 * @p: the ring
 *
 * Whoever stops the attached device, after the transmit thread ended;
 * waits for a thread still sending, then keeps the consumer side, so
 * that no ndo_start_xmit runs while or after the driver stops.
 */
void lx_xmit_end(struct lx_ring_port *p)
{
	lx_tx_claim(p, true);
}

/**
 * lx_xmit_thread() - a ring's transmit thread
 * @arg: the ring
 *
 * Its own thread, "qor-xmit" for the first ring, started at attachment.
 * Sends what the ring holds as one batch, and sleeps on tx_doorbell (or
 * in the host) when the ring is empty or the next frame's queue stopped.
 * Ends when the attached device goes.
 *
 * Return: 0, when told to stop
 */
int lx_xmit_thread(void *arg)
{
	struct lx_ring_port *p = arg;
	struct net_device *dev = p->dev;
	struct lx_net_ring *r = p->ring;

	for (;;) {
		struct netdev_queue *q = NULL;
		/* before the ring is looked at: a frame published later rings it */
		unsigned int bell = __atomic_load_n(&r->tx_doorbell, __ATOMIC_ACQUIRE);

		if (!p->index)
			lx_conf_check();
		lx_tx_claim(p, true);
		switch (lx_tx_consume(p, dev, false, &q)) {
		case LX_TX_STOP:
			return 0;
		case LX_TX_NOMEM:
			lx_os_sleep_ns(1000000);
			break;
		case LX_TX_RESYNC:
			lx_tx_resync_wait(p, bell);
			break;
		case LX_TX_IDLE:
			lx_xmit_sleep(p, dev, q, bell);
			break;
		}
	}
}
