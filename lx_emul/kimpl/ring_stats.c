// SPDX-License-Identifier: GPL-2.0
/* The traffic line: the ring's counters every five seconds and on request,
 * as a table of named values in parts that show only where they mean
 * something (a queue and ring indices once attached, segments with
 * negotiated features, posted frames with posted slots). */
#include <linux/netdevice.h>
#include <linux/stddef.h>

#include "ring.h"

/* the values of one line, read once */
struct lx_ring_line {
	unsigned long rx_frames, rx_dropped, tx_frames, tx_busy;
	unsigned long txq_state, dql_queued, dql_completed, dql_limit;
	unsigned long tx_prod, tx_cons, host_tx_drops, xmit_loops, xmit_waits;
	unsigned long features, tx_segs, rx_segs, tx_bad;
	unsigned long tx_posted, rx_refs;
	unsigned long tx_timeouts;
	unsigned long tx_resyncs;
	unsigned long tx_here;
	unsigned long tx_down;
};

enum lx_line_part {
	LX_PART_ALWAYS,
	LX_PART_ATTACHED,	/* a device and the ring */
	LX_PART_NEGOTIATED,	/* the host took features */
	LX_PART_POSTED,		/* posted TX or RX slots */
	LX_PART_TIMEOUTS,	/* the netdev watchdog fired */
	LX_PART_RESYNCS,	/* the host's tx_prod was out of range */
	LX_PART_KICK_TX,	/* the kick's TX frames sent where it was sent */
	LX_PART_DOWN,		/* TX frames came while the device was closed */
	LX_PARTS
};

struct lx_ring_stat {
	const char *name;
	unsigned char part;
	bool hex;
	unsigned short offset;
};

#define LX_STAT(p, n, m) { .name = n, .part = LX_PART_##p, .offset = offsetof(struct lx_ring_line, m) }
#define LX_STAT_HEX(p, n, m) { .name = n, .part = LX_PART_##p, .hex = true, \
			       .offset = offsetof(struct lx_ring_line, m) }

static const struct lx_ring_stat lx_ring_stats[] = {
	LX_STAT(ALWAYS, "rx frames", rx_frames),	/* placed in the RX ring */
	LX_STAT(ALWAYS, "rx dropped", rx_dropped),	/* RX ring full or frame too long */
	LX_STAT(ALWAYS, "tx frames", tx_frames),	/* the driver accepted */
	LX_STAT(ALWAYS, "tx busy", tx_busy),		/* refused or queue stopped; retried */
	/* every queue in use: 1 driver stop, 2 BQL stop, 4 frozen (or'ed) */
	LX_STAT_HEX(ATTACHED, "txq state", txq_state),
	LX_STAT(ATTACHED, "dql queued", dql_queued),	/* their byte-queue limits, summed */
	LX_STAT(ATTACHED, "completed", dql_completed),
	LX_STAT(ATTACHED, "limit", dql_limit),
	LX_STAT(ATTACHED, "ring prod", tx_prod),	/* the TX ring's indices */
	LX_STAT(ATTACHED, "cons", tx_cons),
	LX_STAT(ATTACHED, "kdrops", host_tx_drops),	/* the host's TX drops */
	LX_STAT(ATTACHED, "xmit loops", xmit_loops),	/* transmit thread passes */
	LX_STAT(ATTACHED, "waits", xmit_waits),		/* ... that slept */
	/* a super-frame is one ring frame but many on the wire */
	LX_STAT_HEX(NEGOTIATED, "features", features),
	LX_STAT(NEGOTIATED, "tx segs", tx_segs),
	LX_STAT(NEGOTIATED, "rx segs", rx_segs),
	LX_STAT(NEGOTIATED, "tx bad", tx_bad),		/* TX frames skipped as malformed */
	/* frames sent from their own slots, RX slots that referred */
	LX_STAT(POSTED, "posted tx", tx_posted),
	LX_STAT(POSTED, "rx", rx_refs),
	LX_STAT(TIMEOUTS, "tx timeouts", tx_timeouts),
	LX_STAT(RESYNCS, "tx resyncs", tx_resyncs),
	LX_STAT(KICK_TX, "tx after rx", tx_here),	/* sent by a receiving thread */
	LX_STAT(DOWN, "tx while down", tx_down),	/* dropped: the host's interface was down */
};

/**
 * lx_ring_counters_sum() - add the counters of the first n rings to sum
 * @sum: where they are added
 * @n: the rings
 *
 * Any thread; reads without locks.
 */
void lx_ring_counters_sum(struct lx_ring_counters *sum, unsigned int n)
{
	unsigned int i, k;

	for (i = 0; i < n; i++) {
		const unsigned long *c = (const unsigned long *)&lx_ports[i].count;
		unsigned long *s = (unsigned long *)sum;

		for (k = 0; k < sizeof(*sum) / sizeof(unsigned long); k++)
			s[k] += READ_ONCE(c[k]);
	}
}

static void lx_ring_line_read(struct lx_ring_line *l, bool *shown)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	const struct lx_ring_port *p = &lx_ports[0];
	unsigned int n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE);
	struct lx_ring_counters sum = { 0 }, *c = &sum;
	unsigned int i;

	lx_ring_counters_sum(&sum, max(n, 1U));
	l->rx_frames = c->rx_frames;
	l->rx_dropped = c->rx_dropped;
	l->tx_frames = c->tx_frames;
	l->tx_busy = c->tx_busy;
	shown[LX_PART_ALWAYS] = true;
	if (!br || !n)
		return;
	for (i = 0; i < br->real_num_tx_queues; i++) {
		struct netdev_queue *q = netdev_get_tx_queue(br, i);

		l->txq_state |= READ_ONCE(q->state);
		l->dql_queued += READ_ONCE(q->dql.num_queued);
		l->dql_completed += READ_ONCE(q->dql.num_completed);
		l->dql_limit += READ_ONCE(q->dql.limit);
	}
	/* the rings' frames produced and consumed, all rings together */
	for (i = 0; i < n; i++) {
		const struct lx_net_ring *r = lx_ports[i].ring;

		l->tx_prod += READ_ONCE(r->tx_prod);
		l->tx_cons += READ_ONCE(r->tx_cons);
		l->host_tx_drops += READ_ONCE(r->tx_drops);
	}
	l->xmit_loops = c->xmit_loops;
	l->xmit_waits = c->xmit_waits;
	l->features = p->features;
	l->tx_segs = c->tx_segs;
	l->rx_segs = c->rx_segs;
	l->tx_bad = c->tx_bad;
	l->tx_posted = c->tx_posted_frames;
	l->rx_refs = c->rx_refs;
	l->tx_timeouts = READ_ONCE(lx_tx_timeouts);
	l->tx_resyncs = c->tx_resyncs;
	l->tx_here = c->tx_here;
	l->tx_down = c->tx_down;
	shown[LX_PART_ATTACHED] = true;
	shown[LX_PART_NEGOTIATED] = p->features != 0;
	shown[LX_PART_POSTED] = p->tx.posted || p->rx.posted;
	shown[LX_PART_TIMEOUTS] = l->tx_timeouts != 0;
	shown[LX_PART_RESYNCS] = l->tx_resyncs != 0;
	shown[LX_PART_KICK_TX] = lx_has(p, LX_NET_F_KICK_TX);
	shown[LX_PART_DOWN] = l->tx_down != 0;
}

/* With more than one ring, each ring's frames: "rings 4 rx 5/6/7/8 tx ..." */
static void lx_ring_line_rings(void)
{
	unsigned int n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE), i;

	if (n < 2)
		return;
	lx_log(" | rings ");
	lx_log_u(n);
	lx_log(" rx");
	for (i = 0; i < n; i++) {
		lx_log(i ? "/" : " ");
		lx_log_u(READ_ONCE(lx_ports[i].count.rx_frames));
	}
	lx_log(" tx");
	for (i = 0; i < n; i++) {
		lx_log(i ? "/" : " ");
		lx_log_u(READ_ONCE(lx_ports[i].count.tx_frames));
	}
}

/**
 * lx_net_stats_log() - write the traffic line
 *
 * Main thread, every five seconds and on SIGUSR1; reads the counters
 * without locks.
 */
void lx_net_stats_log(void)
{
	struct lx_ring_line l = { 0 };
	bool shown[LX_PARTS] = { false };
	int part = LX_PART_ALWAYS;
	unsigned int i;

	lx_ring_line_read(&l, shown);
	lx_log("[lx_net]");
	for (i = 0; i < ARRAY_SIZE(lx_ring_stats); i++) {
		const struct lx_ring_stat *s = &lx_ring_stats[i];
		unsigned long v = *(const unsigned long *)((const u8 *)&l + s->offset);

		if (!shown[s->part])
			continue;
		lx_log(s->part != part ? " | " : " ");
		part = s->part;
		lx_log(s->name);
		lx_log(" ");
		if (s->hex)
			lx_log_hex(v);
		else
			lx_log_u(v);
	}
	lx_ring_line_rings();
	lx_log("\n");
}
