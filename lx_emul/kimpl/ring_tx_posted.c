// SPDX-License-Identifier: GPL-2.0
/* Posted TX slots (LX_NET_F_TX_POSTED): the NIC sends the payload from the
 * TX slots themselves, which stay the container's until it is done. */
#include <linux/err.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "ring.h"

/* ---- posted TX slots (LX_NET_F_TX_POSTED) ----
 *
 * The driver maps a frame's payload where the host put it: its slots'
 * pages are the buffer's fragments, and the slots stay the container's
 * until the buffer is freed, which the driver does once the NIC has sent
 * it. Buffers may be freed out of order (a drop, a second queue), so each
 * slot is marked done and tx_cons moves over the done ones only. The
 * transmit thread reads ahead of tx_cons, at the ring's tx.next. */

struct lx_tx_hold {
	unsigned int first, n;
	unsigned int port;	/* the ring's index */
};

/**
 * lx_tx_host_room() - whether the host can place the largest frame
 * @p: the ring
 *
 * Any thread.
 *
 * Return: true when the TX ring has room for a frame of the most slots
 */
bool lx_tx_host_room(const struct lx_ring_port *p)
{
	const struct lx_net_ring *r = p->ring;
	unsigned int used = __atomic_load_n(&r->tx_prod, __ATOMIC_SEQ_CST) -
			    __atomic_load_n(&r->tx_cons, __ATOMIC_SEQ_CST);

	return used <= p->tx_slots && p->tx_slots - used >= p->tx.chain_max;
}

/**
 * lx_tx_release() - the NIC is done with posted TX slots
 * @p: the ring
 * @first: the first slot index
 * @n: the slot count
 *
 * Any thread that frees a buffer (the NAPI poll's completions, the
 * transmit thread); takes the TX lock. Marks the slots done and moves
 * tx_cons over the done ones, in ring order; wakes a transmit thread or
 * host that waits for room.
 */
void lx_tx_release(struct lx_ring_port *p, unsigned int first, unsigned int n)
{
	struct lx_net_ring *r = p->ring;
	struct lx_net_ring_ext *x = p->wake_ext;
	unsigned int cons, i, freed = 0;

	lx_flock(&p->tx.lock);
	for (i = 0; i < n; i++)
		p->tx.done[(first + i) & (p->tx_slots - 1)] = 1;
	cons = r->tx_cons;
	while (freed < p->tx_slots && p->tx.done[cons & (p->tx_slots - 1)]) {
		p->tx.done[cons & (p->tx_slots - 1)] = 0;
		cons++, freed++;
	}
	if (freed)
		__atomic_store_n(&r->tx_cons, cons, __ATOMIC_SEQ_CST);
	lx_funlock(&p->tx.lock);
	if (!freed)
		return;
	/* a transmit thread that waits for the host to have room (TX pull),
	 * or for the NIC to let go before it resynchronises */
	if (__atomic_load_n(&p->tx.resyncing, __ATOMIC_SEQ_CST) ||
	    (x && __atomic_load_n(&x->xmit_sleeping, __ATOMIC_SEQ_CST) == LX_NET_XMIT_ON_BELL)) {
		__atomic_add_fetch(&r->tx_doorbell, 1, __ATOMIC_SEQ_CST);
		lx_os_futex_wake(&r->tx_doorbell, 1);
	}
	if (!x)
		return;
	/* a host reader that waits for room: once a quarter is free, or all */
	if (__atomic_load_n(&x->host_waiting, __ATOMIC_SEQ_CST) &&
	    (p->tx_slots - (r->tx_prod - cons) >= p->tx_slots / 4 ||
	     cons == __atomic_load_n(&p->tx.next, __ATOMIC_ACQUIRE)) &&
	    lx_host_notify(p))
		/* frames placed in the driver's completions: not sent from here */
		lx_port_xmit_wake(p);
}

/**
 * lx_tx_held_done() - the destructor of a buffer that holds posted TX slots
 * @skb: the buffer
 *
 * Where the buffer is freed; see lx_tx_release().
 */
void lx_tx_held_done(struct sk_buff *skb)
{
	struct lx_tx_hold *h = (struct lx_tx_hold *)skb->cb;

	skb->destructor = NULL;
	lx_tx_release(&lx_ports[h->port], h->first, h->n);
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

/**
 * lx_tx_build_posted() - the frame in posted TX slots as a buffer whose payload is the slots
 * @p: the ring
 * @cons: the frame's first slot index
 * @n: its slots
 * @bytes: its length, metadata included
 *
 * The transmit thread (GFP_KERNEL). The headers are copied; the payload's
 * fragments are the slots' own pages, held until the buffer is freed.
 *
 * Return: the buffer; NULL when memory is short; ERR_PTR(-EINVAL) for a
 * bad frame; a copied buffer when the fragments would be too many
 */
struct sk_buff *lx_tx_build_posted(struct lx_ring_port *p, unsigned int cons,
					  unsigned int n, unsigned int bytes)
{
	unsigned int vh = p->vhdr_bytes, len = bytes - vh, head, at;
	struct lx_net_vhdr h;
	struct lx_tx_hold *hold;
	struct sk_buff *skb;
	u8 *frame;

	if (vh)
		lx_tx_read(p, cons, 0, (u8 *)&h, sizeof(h));
	head = lx_tx_posted_head(vh ? &h : NULL, len);
	skb = __netdev_alloc_skb(p->dev, head, GFP_KERNEL);
	if (!skb)
		return NULL;
	frame = skb_put(skb, head);
	lx_tx_read(p, cons, vh, frame, head);
	for (at = vh + head; at < bytes;) {
		unsigned int idx = (cons + at / LX_NET_SLOT_BYTES) & (p->tx_slots - 1);
		u8 *b = p->tx_data + idx * LX_NET_SLOT_BYTES + at % LX_NET_SLOT_BYTES;
		unsigned int in_page = offset_in_page(b);
		/* an even slot's page goes on with the next slot of the chain */
		unsigned int c = min(bytes - at, (unsigned int)PAGE_SIZE - in_page);
		struct page *page = virt_to_page(b);

		if (skb_shinfo(skb)->nr_frags == MAX_SKB_FRAGS) {
			consume_skb(skb);
			return lx_tx_build(p, cons, bytes);
		}
		get_page(page);
		lx_tx_add_frag(skb, page, in_page, c, c);
		at += c;
	}

	if (!lx_tx_fields(p, skb, frame, vh ? &h : NULL)) {
		consume_skb(skb);
		return ERR_PTR(-EINVAL);
	}
	if (skb->data_len) {
		hold = (struct lx_tx_hold *)skb->cb;
		hold->first = cons;
		hold->n = n;
		hold->port = p->index;
		skb->destructor = lx_tx_held_done;
	}
	return skb;
}
