// SPDX-License-Identifier: GPL-2.0
/* The data path as a service manager and a statistics client see it:
 * whether its threads still move (the watchdog's question), a one-line
 * status, and one snapshot of the driver's statistics, the link and the
 * ring's counters as name/value pairs for the host side to format. */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/rtnetlink.h>

#include "ring.h"

/* ---- liveness ---- */

/* A ring's transmit thread is stuck when it is awake (not asleep on the
 * bell or in the host) and has not turned its loop since the last look.
 * A plain ring says nothing of its sleep: there, frames waiting while the
 * ring's queue runs and the link is up stand for being awake. */
static bool lx_port_xmit_stuck(const struct lx_ring_port *p, struct net_device *dev, unsigned int queue,
			       unsigned long *last_loops, bool *looked)
{
	struct lx_net_ring *r = __atomic_load_n(&p->ring, __ATOMIC_ACQUIRE);
	unsigned long loops = READ_ONCE(p->count.xmit_loops);
	bool same = *looked && loops == *last_loops, awake;

	*looked = true;
	*last_loops = loops;
	if (!r || !dev || !p->tx.task)
		return false;
	if (p->features & LX_NET_F_WAKE) {
		const struct lx_net_ring_ext *x = (const void *)((const char *)r + LX_NET_EXT_OFFSET);

		awake = !__atomic_load_n(&x->xmit_sleeping, __ATOMIC_ACQUIRE);
	} else {
		awake = READ_ONCE(r->tx_prod) != READ_ONCE(r->tx_cons) && netif_carrier_ok(dev) &&
			!(READ_ONCE(netdev_get_tx_queue(dev, queue)->state) & LX_TXQ_STOPPED);
	}
	return same && awake;
}

/* every ring's thread is looked at, each against its own last look */
static bool lx_xmit_stuck(void)
{
	static unsigned long last_loops[LX_RING_PORTS_MAX];
	static bool looked[LX_RING_PORTS_MAX];
	struct net_device *dev = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	unsigned int i, n = max(__atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE), 1U);
	bool stuck = false;

	for (i = 0; i < n; i++)
		stuck |= lx_port_xmit_stuck(&lx_ports[i], dev, n > 1 ? i : 0, &last_loops[i], &looked[i]);
	return stuck;
}

/* To be asked at a steady pace from one thread (it keeps the last look):
 * 0 once a thread of the data path has been stuck in one piece of work
 * since the previous call. */
int lx_net_alive(void)
{
	bool xmit = lx_xmit_stuck();
	bool irq = lx_irq_stuck();

	return !xmit && !irq;
}

/* ---- status and snapshot ---- */

unsigned long lx_net_status(char *buf, unsigned long n)
{
	struct net_device *dev = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct lx_ring_counters c = { 0 };

	if (!dev)
		return snprintf(buf, n, "no device attached");
	lx_ring_counters_sum(&c, max(__atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE), 1U));
	return snprintf(buf, n, "carrier %s; rx frames %lu dropped %lu, tx frames %lu busy %lu",
			netif_carrier_ok(dev) ? "on" : "off", c.rx_frames, c.rx_dropped, c.tx_frames, c.tx_busy);
}

struct lx_snap_ctx {
	lx_stat_fn fn;
	void *ctx;
};

static void lx_snap_driver(void *arg, const char *name, unsigned long long v)
{
	struct lx_snap_ctx *c = arg;

	c->fn(c->ctx, "driver", name, v, NULL);
}

static const struct {
	unsigned int bit;
	const char *name;
} lx_feature_names[] = {
	{ LX_NET_F_WAKE, "wake" },	   { LX_NET_F_VNET_HDR, "vnet_hdr" },
	{ LX_NET_F_BIG, "big" },	   { LX_NET_F_CSUM, "csum" },
	{ LX_NET_F_TSO4, "tso4" },	   { LX_NET_F_TSO6, "tso6" },
	{ LX_NET_F_TX_PULL, "tx_pull" },   { LX_NET_F_TX_POSTED, "tx_posted" },
	{ LX_NET_F_RX_POSTED, "rx_posted" }, { LX_NET_F_MQ, "mq" },
};

/* Counters k and the indices of r (0 without one) under group. */
static void lx_snap_ring(lx_stat_fn fn, void *ctx, const char *group, const struct lx_ring_counters *k,
			 const struct lx_net_ring *r)
{
	const struct {
		const char *name;
		unsigned long v;
	} counters[] = {
		{ "rx_frames", k->rx_frames },
		{ "rx_dropped", k->rx_dropped },
		{ "rx_segs", k->rx_segs },
		{ "rx_refs", k->rx_refs },
		{ "tx_frames", k->tx_frames },
		{ "tx_busy", k->tx_busy },
		{ "tx_segs", k->tx_segs },
		{ "tx_bad", k->tx_bad },
		{ "tx_posted_frames", k->tx_posted_frames },
		{ "xmit_loops", k->xmit_loops },
		{ "xmit_waits", k->xmit_waits },
		{ "tx_prod", r ? READ_ONCE(r->tx_prod) : 0 },
		{ "tx_cons", r ? READ_ONCE(r->tx_cons) : 0 },
		{ "rx_prod", r ? READ_ONCE(r->rx_prod) : 0 },
		{ "rx_cons", r ? READ_ONCE(r->rx_cons) : 0 },
		{ "host_drops", r ? READ_ONCE(r->tx_drops) : 0 },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(counters); i++)
		fn(ctx, group, counters[i].name, counters[i].v, NULL);
}

static const char *const lx_ring_groups[LX_RING_PORTS_MAX] = {
	"ring0", "ring1", "ring2", "ring3", "ring4", "ring5", "ring6", "ring7",
};

/* Everything under RTNL, as the ethtool ioctl calls the driver; the
 * driver's own callbacks take its statistics lock, so traffic goes on.
 * "ring" sums the rings (its indices are ring 0's); with more than one,
 * each has a group of its own too. */
void lx_net_snapshot(lx_stat_fn fn, void *ctx)
{
	struct lx_snap_ctx c = { fn, ctx };
	unsigned int rings = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE);
	struct lx_net_ring *r = __atomic_load_n(&lx_ports[0].ring, __ATOMIC_ACQUIRE);
	struct pci_dev *pdev = lx_pci_bound_dev();
	struct lx_ring_counters sum = { 0 };
	struct net_device *dev;
	unsigned int i;

	lx_ring_counters_sum(&sum, max(rings, 1U));
	if (pdev)
		fn(ctx, "device", "pci", 0, pci_name(pdev));
	lx_snap_ring(fn, ctx, "ring", &sum, r);
	fn(ctx, "ring", "rings", rings, NULL);
	for (i = 0; rings > 1 && i < rings; i++)
		lx_snap_ring(fn, ctx, lx_ring_groups[i], &lx_ports[i].count, lx_ports[i].ring);
	for (i = 0; i < ARRAY_SIZE(lx_feature_names); i++)
		if (lx_ports[0].features & lx_feature_names[i].bit)
			fn(ctx, "features", lx_feature_names[i].name, 1, NULL);

	rtnl_lock();
	dev = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	if (dev) {
		const struct ethtool_ops *ops = dev->ethtool_ops;
		struct ethtool_link_ksettings ks = { .base.cmd = ETHTOOL_GLINKSETTINGS };

		fn(ctx, "device", "interface", 0, dev->name);
		fn(ctx, "link", "carrier", netif_carrier_ok(dev), NULL);
		if (ops && ops->get_link_ksettings && !ops->get_link_ksettings(dev, &ks)) {
			if (ks.base.speed != (u32)SPEED_UNKNOWN)
				fn(ctx, "link", "speed_mbps", ks.base.speed, NULL);
			if (ks.base.duplex == DUPLEX_FULL || ks.base.duplex == DUPLEX_HALF)
				fn(ctx, "link", "duplex", 0, ks.base.duplex == DUPLEX_FULL ? "full" : "half");
		}
		lx_ethstats_each_locked(dev, lx_snap_driver, &c);
	}
	rtnl_unlock();
}
