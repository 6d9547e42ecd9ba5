/* SPDX-License-Identifier: GPL-2.0 */
/* The attached ring: one record for what the container knows of the ring
 * it shares with the host (geometry, negotiated features, the receive and
 * transmit sides, the counters of the traffic line). Private to the ring's
 * files in lx_emul/kimpl and to the tests that look inside it. */
#ifndef LX_RING_H
#define LX_RING_H

#include <linux/netdevice.h>
#include <linux/timer.h>

#include "lx_net.h"

/* What the traffic line reports; each counter is written by one thread.
 * All unsigned long: the rings' are summed as arrays (ring_stats.c). */
struct lx_ring_counters {
	unsigned long rx_frames;	/* frames placed in the RX ring */
	unsigned long rx_dropped;	/* dropped there: full or too long */
	unsigned long tx_frames;	/* frames the driver accepted */
	unsigned long tx_busy;		/* refused or found the queue stopped */
	unsigned long xmit_loops;	/* passes of the transmit thread */
	unsigned long xmit_waits;	/* ... that slept */
	unsigned long tx_bad;		/* TX frames skipped as malformed */
	unsigned long tx_segs;		/* wire frames (segments) sent */
	unsigned long rx_segs;		/* wire frames (segments) received */
	unsigned long tx_posted_frames;	/* TX frames sent from their own slots */
	unsigned long rx_refs;		/* RX slots that referred to a buffer */
	unsigned long tx_resyncs;	/* host tx_prod more than the ring ahead */
	unsigned long tx_here;		/* TX frames sent by another thread than the transmit thread */
	unsigned long tx_down;		/* TX frames dropped: the device closed for the host's down */
};

/* The TCP segments of one poll merged into the super-frame being built in
 * the RX slots. */
struct lx_gro {
	unsigned int prod;	/* its first slot; not published yet */
	unsigned int bytes;	/* stream bytes so far, metadata included */
	unsigned int segs, mss;
	unsigned int l4, hlen;
	unsigned int slots;	/* with posted RX: headers, then a reference per segment */
	u32 seq;		/* the next segment's sequence number */
	u16 id;			/* the first segment's IP id */
	bool fixed_id;		/* ... which the others keep (DF) */
	bool v6;
};

/* The receive side. Polls of different NAPI instances may run on different
 * interrupt threads, so the producer side and the merge state are under
 * lock (uncontended for a single-queue NIC). */
struct lx_ring_rx {
	volatile unsigned int lock;
	int pending;		/* frames placed since the last NET_RX_KICK */
	bool posted;		/* LX_NET_F_RX_POSTED taken */
	/* posted RX: the buffer each slot refers to, held until rx_cons passes */
	struct sk_buff *held[LX_NET_BIG_RX_SLOTS];
	unsigned int freed;	/* the slots before it hold nothing */
	struct lx_gro gro;
};

/* The transmit side: the transmit thread, the consumer side's claim and
 * what its holder keeps between batches, and with posted slots the marks
 * of slots the NIC is done with. */
struct lx_ring_tx {
	struct lx_task *task;	/* the transmit thread, started at attachment */
	int stop;		/* set when the attached device goes: the thread ends */
	volatile unsigned int claim;	/* LX_TXC_* (ring_tx.c): one consumer at a time */
	/* the holder's: the frame after the one being sent, built before the
	 * driver is told that more follows (xmit_more), since a driver told
	 * so may leave its tail register alone; taken as it is next round */
	struct sk_buff *ahead_skb;
	unsigned int ahead, ahead_n;
	unsigned int freed;	/* slots freed since the host last heard of room */
	bool sent;		/* the batch under way has sent a frame */
	bool posted;		/* LX_NET_F_TX_POSTED taken and backed for DMA */
	unsigned int next;	/* posted: where the thread reads, ahead of tx_cons */
	unsigned int chain_max;	/* slots of the largest frame */
	/* an out-of-range tx_prod is being resynchronised to: posted slots in
	 * flight are waited for, and their release rings the bell */
	bool resyncing;
	volatile unsigned int lock;	/* done[] and tx_cons */
	u8 done[LX_NET_POSTED_TX_SLOTS];
};

/* A notice to the host (NET_LINK, NET_RX_KICK) that must not be lost: a
 * refused one is sent again every 10 ms until the host takes it. The lock
 * keeps a retry from sending an argument older than the one just sent. */
struct lx_notice {
	long op;			/* LX_BROKER_NET_* */
	const char *name;		/* logged on refusal and when taken again; NULL: not logged */
	long arg;			/* what the host is to hear */
	bool retrying;
	volatile unsigned int lock;
	struct timer_list timer;
};

/* One ring shared with the host: the first carries a device's queue 0
 * (or all its queues), each further one a queue pair of its own. */
struct lx_ring_port {
	/* the shared header; null until attached, then for good */
	struct lx_net_ring *ring;
	unsigned int index;			/* its queue pair */
	struct net_device *dev;			/* the attached device */
	/* geometry and features, set before ring is published */
	unsigned int features;			/* LX_NET_F_* the host accepted */
	struct lx_net_ring_ext *ext;		/* the host answered */
	struct lx_net_ring_ext *wake_ext;	/* ... and took LX_NET_F_WAKE */
	u8 *tx_data, *rx_data;			/* slot 0 of each side */
	unsigned int tx_slots, rx_slots;
	unsigned short *tx_lens, *rx_lens;
	unsigned int vhdr_bytes;		/* per-frame metadata, 0 without it */

	struct lx_ring_rx rx;
	struct lx_ring_tx tx;

	struct lx_notice link;			/* NET_LINK: the carrier state (ring 0) */
	struct lx_notice kick;			/* NET_RX_KICK: RX frames or TX room */
	struct lx_task *tick_task;		/* NET_TICK, plain ring only (ring 0) */
	/* a further ring's area, DMA memory of its own until the stop */
	u8 *dma_area;
	unsigned long dma_bytes;

	struct lx_ring_counters count;
};

/* the rings a device may have, one per queue pair */
#define LX_RING_PORTS_MAX 8
extern struct lx_ring_port lx_ports[LX_RING_PORTS_MAX];
/* attached rings, published (release) after each is set up */
extern unsigned int lx_port_count;

static inline bool lx_has(const struct lx_ring_port *p, unsigned int f)
{
	return (p->features & f) == f;
}

static inline u8 *lx_tx_slot(const struct lx_ring_port *p, unsigned int i)
{
	return p->tx_data + (i & (p->tx_slots - 1)) * LX_NET_SLOT_BYTES;
}

static inline u8 *lx_rx_slot(const struct lx_ring_port *p, unsigned int i)
{
	return p->rx_data + (i & (p->rx_slots - 1)) * LX_NET_SLOT_BYTES;
}

/* ring_rx.c */
unsigned int lx_rx_room(const struct lx_ring_port *p, unsigned int prod);
void lx_rx_publish_bytes(struct lx_ring_port *p, unsigned int prod, unsigned int n);
bool lx_rx_can_ref(const struct lx_ring_port *p, const u8 *b, unsigned int n);
void lx_rx_reclaim(struct lx_ring_port *p);
void lx_rx_ref(struct lx_ring_port *p, unsigned int i, const u8 *b, unsigned int n, struct sk_buff *skb);
void lx_rx_publish_slots(struct lx_ring_port *p, unsigned int prod, unsigned int n);
const u8 *lx_rx_start(const struct sk_buff *skb, long *hdr);
struct lx_ring_port *lx_rx_port(const struct sk_buff *skb);
unsigned long lx_tx_placed_take(void);
void lx_rx_place(struct lx_ring_port *p, struct net_device *br, struct sk_buff *skb);

/* ring_gro.c */
void lx_gro_flush(struct lx_ring_port *p);

/* ring_notify.c: NET_LINK(up), sent again until the host takes it */
void lx_net_link(int up);

#define LX_NOTICE(o, n) { .op = (o), .name = (n), .timer = __TIMER_INITIALIZER(lx_notice_retry, 0) }
void lx_notice_retry(struct timer_list *t);
long lx_notice_send(struct lx_notice *n, long arg);
unsigned int lx_host_notify(struct lx_ring_port *p);
int lx_net_tick_thread(void *arg);

/* ring_stats.c */
void lx_ring_counters_sum(struct lx_ring_counters *sum, unsigned int n);

/* ring_tx.c */
void lx_port_xmit_wake(struct lx_ring_port *p);
void lx_tx_read(const struct lx_ring_port *p, unsigned int cons, unsigned int at, u8 *dst, unsigned int n);
void lx_tx_add_frag(struct sk_buff *skb, struct page *page, unsigned int off,
		    unsigned int c, unsigned int truesize);
bool lx_tx_fields(const struct lx_ring_port *p, struct sk_buff *skb, const u8 *frame,
		  const struct lx_net_vhdr *h);
struct sk_buff *lx_tx_build(struct lx_ring_port *p, unsigned int cons, unsigned int bytes);
int lx_xmit_thread(void *arg);
void lx_xmit_end(struct lx_ring_port *p);

/* ring_tx_posted.c */
bool lx_tx_host_room(const struct lx_ring_port *p);
void lx_tx_release(struct lx_ring_port *p, unsigned int first, unsigned int n);
void lx_tx_held_done(struct sk_buff *skb);
struct sk_buff *lx_tx_build_posted(struct lx_ring_port *p, unsigned int cons,
				   unsigned int n, unsigned int bytes);

#endif
