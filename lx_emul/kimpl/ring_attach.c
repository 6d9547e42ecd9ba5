// SPDX-License-Identifier: GPL-2.0
/* The attachment of the driver's interface to the host's eth0 through the
 * shared ring: bring-up (each device opened, the first attached), the
 * features offered and the geometry the host's answer gives. */
#include <linux/etherdevice.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/sched.h>
#include <linux/timer.h>

#include "lx_arena.h"
#include "lx_dma.h"
#include "ring.h"
#include "ring_conf.h"

struct lx_ring_port lx_ports[LX_RING_PORTS_MAX] = {
	[0 ... LX_RING_PORTS_MAX - 1] = {
		.tx_slots = LX_NET_TX_SLOTS,
		.rx_slots = LX_NET_RX_SLOTS,
		.tx.chain_max = 1,
		.link = LX_NOTICE(LX_BROKER_NET_LINK, "NET_LINK"),
		.kick = LX_NOTICE(LX_BROKER_NET_RX_KICK, NULL),
	},
};
unsigned int lx_port_count;

/* the net core's changes of the attached device, for the ring */
static void lx_ring_carrier(struct net_device *dev, bool on)
{
	lx_net_link(on);
}

/* with a ring per queue pair only the queue's ring; else the one ring,
 * which sends on every queue */
static void lx_ring_xmit_wake(struct net_device *dev, int queue)
{
	unsigned int n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE);

	if (n == 1 || queue < 0)
		lx_xmit_wake();
	else if ((unsigned int)queue < n)
		lx_port_xmit_wake(&lx_ports[queue]);
}

/* the transmit thread ends, so that no ndo_start_xmit runs while or after
 * the driver stops and frees its rings; the ring stays attached and its
 * frames are dropped from now on */
static void lx_ring_stop_xmit(struct net_device *dev)
{
	unsigned int i, n = __atomic_load_n(&lx_port_count, __ATOMIC_ACQUIRE);

	for (i = 0; i < n; i++) {
		struct lx_ring_port *p = &lx_ports[i];

		__atomic_store_n(&p->tx.stop, 1, __ATOMIC_RELEASE);
		lx_port_xmit_wake(p);
		lx_task_join(p->tx.task);
		lx_xmit_end(p);
	}
	/* nor is the host's configuration applied to it any more */
	lx_conf_detach();
}

static const struct lx_bridge_ops lx_ring_bridge_ops = {
	.carrier = lx_ring_carrier,
	.xmit_wake = lx_ring_xmit_wake,
	.stop_xmit = lx_ring_stop_xmit,
};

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
	unsigned int f = LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX | LX_NET_F_VNET_HDR | LX_NET_F_CONF;
	netdev_features_t nf = dev->features;

	/* a ring per queue pair, for a device of more than one */
	if (dev->real_num_tx_queues > 1 && dev->real_num_rx_queues > 1)
		f |= LX_NET_F_MQ;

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

/* What the NIC has in flight leaves the host half the posted slots: the
 * byte-queue limits of the transmit queues that send from them share that
 * half. With a ring per queue pair only queue 0 does (the further rings'
 * frames are copied), and the other queues keep Linux's limits. */
static void lx_tx_posted_limits(const struct lx_ring_port *p, struct net_device *dev, unsigned int rings)
{
	unsigned int i, n = rings > 1 ? 1 : dev->real_num_tx_queues;

	for (i = 0; i < n; i++)
		netdev_get_tx_queue(dev, i)->dql.max_limit = p->tx_slots * LX_NET_SLOT_BYTES / 2 / n;
}

/* The host's answer to the offer; 0 from a host that wrote none. */
static unsigned int lx_net_accepted(u8 *area, unsigned int offer)
{
	struct lx_net_ring_ext *x = (struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET);
	if (!offer || READ_ONCE(x->magic) != LX_NET_EXT_MAGIC)
		return 0;
	return lx_net_features_coherent(READ_ONCE(x->features) & offer);
}

static void lx_net_geometry(struct lx_ring_port *p, u8 *area, unsigned int f)
{
	struct lx_net_ring *r = (struct lx_net_ring *)area;
	struct lx_net_ring_ext *x = (struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET);

	p->features = f;
	p->ext = f ? x : NULL;
	p->wake_ext = (f & LX_NET_F_WAKE) ? x : NULL;
	p->vhdr_bytes = (f & LX_NET_F_VNET_HDR) ? sizeof(struct lx_net_vhdr) : 0;
	p->tx_data = area + LX_NET_TX_DATA;
	p->tx.chain_max = (f & LX_NET_F_BIG) ? DIV_ROUND_UP(LX_NET_FRAME_MAX, LX_NET_SLOT_BYTES) : 1;
	if ((f & LX_NET_F_BIG) && p->index) {
		/* a further ring of LX_NET_F_MQ: the smaller geometry */
		p->tx_slots = LX_NET_MQ_TX_SLOTS;
		p->rx_slots = LX_NET_MQ_RX_SLOTS;
		p->tx_lens = x->tx_len;
		p->rx_lens = x->rx_len;
		p->rx_data = area + LX_NET_MQ_RX_DATA;
	} else if (f & LX_NET_F_BIG) {
		p->tx_slots = LX_NET_BIG_TX_SLOTS;
		p->rx_slots = LX_NET_BIG_RX_SLOTS;
		p->tx_lens = x->tx_len;
		p->rx_lens = x->rx_len;
		p->rx_data = area + LX_NET_BIG_RX_DATA;
	} else {
		p->tx_slots = LX_NET_TX_SLOTS;
		p->rx_slots = LX_NET_RX_SLOTS;
		p->tx_lens = r->tx_len;
		p->rx_lens = r->rx_len;
		p->rx_data = area + LX_NET_RX_DATA;
	}
	if (f & LX_NET_F_TX_POSTED) {
		p->tx_slots = LX_NET_POSTED_TX_SLOTS;
		p->tx_lens = (unsigned short *)(area + LX_NET_POSTED_TX_LEN);
		p->tx_data = area + LX_NET_POSTED_TX_DATA;
	}
}

/* The transmit threads' names: "qor-xmit" for ring 0. */
static const char *const lx_xmit_names[LX_RING_PORTS_MAX] = {
	"qor-xmit", "qor-xmit-1", "qor-xmit-2", "qor-xmit-3",
	"qor-xmit-4", "qor-xmit-5", "qor-xmit-6", "qor-xmit-7",
};

/* The area a further ring of these features takes, all of it DMA memory. */
static unsigned long lx_ring_bytes(unsigned int f)
{
	return (f & LX_NET_F_BIG) ? LX_NET_MQ_BYTES : LX_NET_RING_BYTES;
}

/* Ring q (1 and up) with ring 0's features but the configuration and
 * posted TX, and fewer slots: each ring's whole area is pinned for DMA,
 * 1.5 MiB so instead of the 7 MiB of ring 0's. Its area lies outside the
 * page arena, so its TX slots are not pages the driver could send from;
 * their frames are copied out. */
static bool lx_net_attach_queue(struct net_device *dev, unsigned int q)
{
	struct lx_ring_port *p = &lx_ports[q];
	unsigned int want = lx_ports[0].features & ~(LX_NET_F_CONF | LX_NET_F_TX_POSTED);
	unsigned long bytes = lx_ring_bytes(want);
	struct lx_net_ring_ext *x;
	u8 *area;

	area = lx_os_reserve(bytes);
	if (!area)
		return false;
	x = (struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET);
	/* not counted as a refusal that stops serving: ring 0 serves alone */
	if (lx_broker_call(LX_BROKER_DMA_ALLOC, (long)area, bytes / LX_BROKER_PAGE, 64, 0) < 0)
		goto unreserve;
	if (lx_broker_call(LX_BROKER_NET_ATTACH_QUEUE, q, (long)area, want, 0) < 0)
		goto dma_free;
	/* the host's from now on: handed back at the stop, never unreserved */
	p->dma_area = area;
	p->dma_bytes = bytes;
	/* the host answers as it did for ring 0, with exactly what was asked */
	if (READ_ONCE(x->magic) != LX_NET_EXT_MAGIC ||
	    READ_ONCE(x->features) != lx_net_features_coherent(want)) {
		lx_log("[lx_net] WARNING: the host answered ring ");
		lx_log_u(q);
		lx_log(" with other features; it stays unused\n");
		/* the host has it now: the area stays, unused */
		return false;
	}
	p->index = q;
	p->dev = dev;
	lx_net_geometry(p, area, lx_net_features_coherent(want));
	p->rx.posted = lx_has(p, LX_NET_F_RX_POSTED);
	__atomic_store_n(&p->ring, (struct lx_net_ring *)area, __ATOMIC_RELEASE);
	if (READ_ONCE(p->ring->magic) != LX_NET_RING_MAGIC)
		lx_log("[lx_net] WARNING: ring magic mismatch\n");
	return true;
dma_free:
	lx_broker_call(LX_BROKER_DMA_FREE, (long)area, 0, 0, 0);
unreserve:
	lx_os_unreserve(area, bytes);
	return false;
}

/**
 * lx_ring_release() - hand the further rings' DMA memory back to the broker
 * @ranges: counts the ranges handed back
 * @kib: counts their size
 *
 * At the stop, from lx_dma_release(), once the driver is gone. The areas
 * stay reserved: the host may still look at them until the process ends.
 */
void lx_ring_release(unsigned long *ranges, unsigned long *kib)
{
	unsigned int q;

	for (q = 1; q < LX_RING_PORTS_MAX; q++) {
		struct lx_ring_port *p = &lx_ports[q];

		if (!p->dma_area)
			continue;
		lx_broker_call(LX_BROKER_DMA_FREE, (long)p->dma_area, 0, 0, 0);
		(*ranges)++;
		*kib += p->dma_bytes / 1024;
		p->dma_area = NULL;
	}
}

/* How many rings serve dev: one, or with LX_NET_F_MQ one per queue pair
 * of the device, as many as the host gives. */
static unsigned int lx_net_attach_queues(struct net_device *dev)
{
	const struct lx_ring_port *p0 = &lx_ports[0];
	unsigned int n, q;

	if (!lx_has(p0, LX_NET_F_MQ))
		return 1;
	n = min3(READ_ONCE(p0->ext->queues), dev->real_num_tx_queues, dev->real_num_rx_queues);
	n = clamp(n, 1U, (unsigned int)LX_RING_PORTS_MAX);
	for (q = 1; q < n; q++)
		if (!lx_net_attach_queue(dev, q))
			break;
	if (q < n) {
		lx_log("[lx_net] WARNING: ring ");
		lx_log_u(q);
		lx_log(" could not be attached; ");
		lx_log_u(q);
		lx_log(" ring(s) serve\n");
	}
	return q;
}

/* why bring-up left no device attached; read once nothing is */
static const char *lx_net_why = "no network device registered";

/**
 * lx_net_unattached_why() - why no device serves the host ring
 *
 * Main thread, after the bring-up.
 *
 * Return: NULL when a device is attached and running, else the reason for
 * the log line
 */
const char *lx_net_unattached_why(void)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);

	/* closed because the host's interface is down: serving, and opened
	 * again once it is up */
	if (br && (netif_running(br) || lx_conf_closed()))
		return NULL;
	return br ? "the attached device is not running" : lx_net_why;
}

/* The host's name for its side of the ring, when it answered with one
 * that is a name: printable, ended within the field. */
static bool lx_net_host_ifname(const u8 *area, unsigned int offer, char *out)
{
	const struct lx_net_ring_ext *x = (const struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET);
	unsigned int i;

	if (!offer || READ_ONCE(x->magic) != LX_NET_EXT_MAGIC)
		return false;
	for (i = 0; i < sizeof(x->host_ifname); i++) {
		char c = READ_ONCE(x->host_ifname[i]);

		out[i] = c;
		if (!c)
			return i > 0;
		if (c <= ' ' || c > '~')
			return false;
	}
	return false;
}

static void lx_net_attach(struct net_device *dev)
{
	struct lx_ring_port *p = &lx_ports[0];
	unsigned int rings, q;
	const u8 *a = dev->dev_addr;
	unsigned int offer = lx_net_offer(dev);
	char host_if[sizeof(((struct lx_net_ring_ext *)0)->host_ifname)];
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
	/* the host's to write; nothing said until it does */
	memset(((struct lx_net_ring_ext *)(area + LX_NET_EXT_OFFSET))->host_ifname, 0,
	       sizeof(host_if));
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

	p->index = 0;
	p->dev = dev;
	lx_net_geometry(p, area, lx_net_accepted(area, offer));
	p->rx.posted = lx_has(p, LX_NET_F_RX_POSTED);
	if (lx_has(p, LX_NET_F_TX_POSTED)) {
		p->tx.posted = !lx_arena_ring_dma(LX_NET_POSTED_TX_DATA, p->tx_slots * LX_NET_SLOT_BYTES);
		if (!p->tx.posted)
			lx_log("[lx_net] TX slots not backed for DMA; frames are copied out of them\n");
	}
	lx_conf_attach(dev, area, p->features, lx_has(p, LX_NET_F_BIG) ? LX_NET_FRAME_MAX : LX_NET_SLOT_BYTES);
	__atomic_store_n(&p->ring, (struct lx_net_ring *)area, __ATOMIC_RELEASE);
	if (READ_ONCE(p->ring->magic) != LX_NET_RING_MAGIC)
		lx_log("[lx_net] WARNING: ring magic mismatch\n");
	rings = lx_net_attach_queues(dev);
	__atomic_store_n(&lx_port_count, rings, __ATOMIC_RELEASE);
	if (p->tx.posted)
		lx_tx_posted_limits(p, dev, rings);

	/* published before the threads start */
	lx_net_bridge(dev, &lx_ring_bridge_ops);
	for (q = 0; q < rings; q++)
		lx_net_spawn(lx_xmit_names[q], lx_xmit_thread, &lx_ports[q], &lx_ports[q].tx.task);
	/* a host woken on demand needs no periodic call */
	if (!p->wake_ext)
		lx_net_spawn("qor-nettick", lx_net_tick_thread, NULL, &p->tick_task);

	lx_log("[lx_net] ");
	lx_log(dev->name);
	if (lx_net_host_ifname(area, offer, host_if)) {
		lx_log(" attached to the host's ");
		lx_log_line(host_if);
	} else {
		lx_log(" attached to Tavrin eth0\n");
	}
	if (p->features) {
		lx_log("[lx_net] ring features ");
		lx_log_hex(p->features);
		lx_log("\n");
	}
	if (rings > 1) {
		lx_log("[lx_net] ");
		lx_log_u(rings);
		lx_log(" rings, one per queue pair\n");
	}

	if (!test_bit(__LINK_STATE_NOCARRIER, &dev->state))
		lx_net_link(1);
}

/**
 * lx_net_bringup_all() - open every registered device and attach the first to the host ring
 *
 * Main thread, once, after the driver bound its device; takes RTNL around
 * each ndo_open.
 */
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
