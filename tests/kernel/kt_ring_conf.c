// SPDX-License-Identifier: GPL-2.0
/* The host's interface state applied to the attached device: each field of
 * the configuration block reaches the driver through the entry point Linux
 * would call, and each result comes back. One attachment per process, so
 * each case is a child of its own (tests/net_conf_test.cc). */
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <linux/netdevice.h>
#include <linux/string.h>
#include "ktest.h"
#include <kimpl/ring.h>
#include "kt_net.h"

static const u8 kt_conf_mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

/* what the driver was called with */
static struct {
	int change_mtu, last_mtu, rx_mode, rx_flags, set_mac;
	int opens, stops, open_rc;
	bool stop_carrier_off;			/* ndo_stop turns the carrier off, as e1000e's */
	volatile unsigned int stop_held;	/* ndo_stop waits while it is set */
	volatile unsigned int in_stop;		/* ndo_stop was entered; futex word */
	volatile unsigned int xmits;		/* futex word */
	unsigned int mode_flags, mode_mc;	/* IFF_PROMISC | IFF_ALLMULTI, mc count, at the last rx_mode */
	u8 mc_first[ETH_ALEN];
} kt_drv;

static netdev_tx_t kt_conf_xmit(struct sk_buff *skb, struct net_device *dev)
{
	consume_skb(skb);
	__atomic_add_fetch(&kt_drv.xmits, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_drv.xmits, 0x7fffffff);
	return NETDEV_TX_OK;
}

static int kt_conf_open(struct net_device *dev)
{
	kt_drv.opens++;
	if (kt_drv.open_rc)
		return kt_drv.open_rc;
	netif_tx_start_all_queues(dev);
	return 0;
}

static int kt_conf_stop(struct net_device *dev)
{
	kt_drv.stops++;
	__atomic_store_n(&kt_drv.in_stop, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_drv.in_stop, 0x7fffffff);
	/* as a driver's stop that waits for its hardware (e1000e: 10 ms) */
	KT_WAIT_UNTIL(!__atomic_load_n(&kt_drv.stop_held, __ATOMIC_ACQUIRE), KT_WAIT_MS);
	if (kt_drv.stop_carrier_off)
		netif_carrier_off(dev);
	return 0;
}

static int kt_conf_change_mtu(struct net_device *dev, int mtu)
{
	kt_drv.change_mtu++;
	kt_drv.last_mtu = mtu;
	WRITE_ONCE(dev->mtu, mtu);
	return 0;
}

static void kt_conf_rx_mode(struct net_device *dev)
{
	struct netdev_hw_addr *ha;

	kt_drv.rx_mode++;
	kt_drv.mode_flags = dev->flags & (IFF_PROMISC | IFF_ALLMULTI);
	kt_drv.mode_mc = netdev_mc_count(dev);
	netdev_for_each_mc_addr(ha, dev) {
		memcpy(kt_drv.mc_first, ha->addr, ETH_ALEN);
		break;
	}
}

static void kt_conf_rx_flags(struct net_device *dev, int flags)
{
	kt_drv.rx_flags |= flags;
}

/* as e1000e: a multicast or zero address is refused */
static int kt_conf_set_mac(struct net_device *dev, void *p)
{
	struct sockaddr *sa = p;

	kt_drv.set_mac++;
	if (!is_valid_ether_addr(sa->sa_data))
		return -EADDRNOTAVAIL;
	eth_hw_addr_set(dev, sa->sa_data);
	return 0;
}

static int kt_conf_ksettings(struct net_device *dev, struct ethtool_link_ksettings *ks)
{
	ks->base.speed = netif_carrier_ok(dev) ? SPEED_1000 : SPEED_UNKNOWN;
	ks->base.duplex = netif_carrier_ok(dev) ? DUPLEX_FULL : DUPLEX_UNKNOWN;
	return 0;
}

static const struct net_device_ops kt_conf_ops = {
	.ndo_open = kt_conf_open,
	.ndo_stop = kt_conf_stop,
	.ndo_start_xmit = kt_conf_xmit,
	.ndo_change_mtu = kt_conf_change_mtu,
	.ndo_set_rx_mode = kt_conf_rx_mode,
	.ndo_change_rx_flags = kt_conf_rx_flags,
	.ndo_set_mac_address = kt_conf_set_mac,
};

static const struct ethtool_ops kt_conf_ethtool = {
	.get_link_ksettings = kt_conf_ksettings,
};

static struct net_device *kt_conf_up(unsigned int supported, int max_mtu)
{
	struct net_device *dev = kt_fake_dev(kt_conf_mac, 0);

	dev->netdev_ops = &kt_conf_ops;
	dev->ethtool_ops = &kt_conf_ethtool;
	dev->min_mtu = ETH_MIN_MTU;
	dev->max_mtu = max_mtu;
	memset(&kt_drv, 0, sizeof(kt_drv));
	tnh_install();
	tnh_use_ring_host(supported);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);
	return dev;
}

/* One state as the host states it: the fields, then gen (the container
 * answered the last one), then the kick; waits for the answer. */
struct kt_state {
	unsigned int mtu, flags, mc_count;
	u8 mac[ETH_ALEN];
	u8 mc_seed;	/* the list: 01:00:5e:00:00:seed + i */
};

static void kt_conf_state(const struct kt_state *s)
{
	struct lx_net_conf *c = tnh_conf();
	unsigned int i, gen;

	if (!c)
		return;
	gen = c->gen + 1;
	KT_EXPECT_EQ(c->applied, c->gen);
	c->mtu = s->mtu;
	c->flags = s->flags;
	memcpy(c->mac, s->mac, ETH_ALEN);
	for (i = 0; i < s->mc_count && i < LX_NET_CONF_MC_MAX; i++) {
		static const u8 base[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x00 };

		memcpy(c->mc[i], base, ETH_ALEN);
		c->mc[i][5] = (u8)(s->mc_seed + i);
	}
	c->mc_count = (unsigned short)s->mc_count;
	__atomic_store_n(&c->gen, gen, __ATOMIC_SEQ_CST);
	tnh_conf_kick();
	KT_EXPECT(kt_wait_word(&c->applied, gen, KT_WAIT_MS));
}

#define KT_PROMISC LX_NET_CONF_PROMISC
#define KT_ALLMULTI LX_NET_CONF_ALLMULTI
#define KT_OVER LX_NET_CONF_MC_OVERFLOW

/* Each row is a state stated after the one above it, on one device. */
static const struct {
	struct kt_state s;
	int mtu_err, flags_err, mac_err;
	unsigned int mtu;			/* in force afterwards */
	int change_mtu, rx_mode;		/* driver calls the row adds */
	unsigned int dev_flags, mc;		/* IFF_PROMISC | IFF_ALLMULTI, mc count afterwards */
	bool mac_moved;
} kt_rows[] = {
	/* the first state: as the device is; nothing changes */
	{ { 1500 }, 0, 0, 0, 1500, 0, 0, 0, 0 },
	{ { 1800 }, 0, 0, 0, 1800, 1, 0, 0, 0 },
	/* equal to the current: not the driver's business */
	{ { 1800 }, 0, 0, 0, 1800, 0, 0, 0, 0 },
	/* below min_mtu, above max_mtu: refused, what is in force stays */
	{ { 67 }, -EINVAL, 0, 0, 1800, 0, 0, 0, 0 },
	{ { 1801 }, -EINVAL, 0, 0, 1800, 0, 0, 0, 0 },
	{ { 1500 }, 0, 0, 0, 1500, 1, 0, 0, 0 },
	/* promiscuous on, off: one rx_mode each */
	{ { 1500, KT_PROMISC }, 0, 0, 0, 1500, 0, 1, IFF_PROMISC, 0 },
	{ { 1500 }, 0, 0, 0, 1500, 0, 1, 0, 0 },
	{ { 1500, KT_ALLMULTI }, 0, 0, 0, 1500, 0, 1, IFF_ALLMULTI, 0 },
	/* a list, exact: the filter has it, in one rx_mode */
	{ { 1500, 0, 5 }, 0, 0, 0, 1500, 0, 2, 0, 5 },
	{ { 1500, 0, 5 }, 0, 0, 0, 1500, 0, 0, 0, 5 },
	{ { 1500, 0, 3, {}, 2 }, 0, 0, 0, 1500, 0, 1, 0, 3 },
	/* the list overflowed the block: all-multicast, no list */
	{ { 1500, 0, KT_OVER }, 0, 0, 0, 1500, 0, 2, IFF_ALLMULTI, 0 },
	{ { 1500, 0, 1 }, 0, 0, 0, 1500, 0, 2, 0, 1 },
	/* a MAC: taken; a multicast one: refused, the old stays */
	{ { 1500, 0, 1, { 0x02, 0x99, 0, 0, 0, 1 } }, 0, 0, 0, 1500, 0, 0, 0, 1, true },
	{ { 1500, 0, 1, { 0x03, 0x99, 0, 0, 0, 2 } }, 0, 0, -EADDRNOTAVAIL, 1500, 0, 0, 0, 1, true },
};

KTEST_FN(conf_fields)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF | LX_NET_F_WAKE | LX_NET_F_TX_PULL, 1800);
	struct lx_net_conf *c = tnh_conf();
	unsigned int i;

	KT_EXPECT_EQ(lx_ports[0].features, LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_CONF);
	if (!c)
		return;
	/* what the host makes its interface like, before any state */
	KT_EXPECT_EQ(c->mtu_now, 1500);
	KT_EXPECT_EQ(c->min_mtu, ETH_MIN_MTU);
	KT_EXPECT_EQ(c->max_mtu, 1800);
	for (i = 0; i < ARRAY_SIZE(kt_rows); i++) {
		int mtu_calls = kt_drv.change_mtu, modes = kt_drv.rx_mode;

		kt_conf_state(&kt_rows[i].s);
		if (c->mtu_err != kt_rows[i].mtu_err || c->flags_err != kt_rows[i].flags_err ||
		    c->mac_err != kt_rows[i].mac_err || c->mtu_now != kt_rows[i].mtu ||
		    dev->mtu != kt_rows[i].mtu || kt_drv.change_mtu - mtu_calls != kt_rows[i].change_mtu ||
		    kt_drv.rx_mode - modes != kt_rows[i].rx_mode ||
		    (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) != kt_rows[i].dev_flags ||
		    netdev_mc_count(dev) != kt_rows[i].mc ||
		    !ether_addr_equal(dev->dev_addr, kt_rows[i].mac_moved ? (const u8 *)"\x02\x99\0\0\0\x01"
									   : kt_conf_mac)) {
			lx_log("[kt] row ");
			lx_log_u(i);
			lx_log(" differs\n");
			KT_EXPECT(0);
		}
	}
	/* the driver saw the flags' changes and the list the rows left */
	KT_EXPECT_EQ(kt_drv.rx_flags, IFF_PROMISC | IFF_ALLMULTI);
	KT_EXPECT_EQ(kt_drv.mode_mc, 1);
	KT_EXPECT(kt_drv.mc_first[0] == 0x01 && kt_drv.mc_first[5] == 0);
	KT_EXPECT_EQ(kt_drv.last_mtu, 1500);
	/* a refused MAC is asked again only once the host changes it */
	KT_EXPECT_EQ(kt_drv.set_mac, 2);
}

/* The transmit side looked at the block after a kick (its next pass),
 * and a work item it queued had the time to run. */
static void kt_conf_kick_seen(void)
{
	unsigned long loops = READ_ONCE(lx_ports[0].count.xmit_loops);

	tnh_conf_kick();
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_loops) > loops, KT_WAIT_MS));
	lx_os_sleep_ns(20000000);
}

/* A kick without a new generation applies nothing again, and the same
 * state under a new one changes nothing. On the plain geometry an MTU
 * whose frames the ring cannot carry is refused whatever the driver
 * takes. */
KTEST_FN(conf_generation_twice)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF, 9000);
	static const struct kt_state s = { 2000, KT_PROMISC, 2 }, too_long = { 2031 };
	struct lx_net_conf *c = tnh_conf();
	int modes;

	if (!c)
		return;
	KT_EXPECT_EQ(c->max_mtu, LX_NET_SLOT_BYTES - VLAN_ETH_HLEN);
	kt_conf_state(&s);
	KT_EXPECT(dev->mtu == 2000 && (dev->flags & IFF_PROMISC) && netdev_mc_count(dev) == 2);
	modes = kt_drv.rx_mode;
	/* the same generation once more: the block is not applied again */
	c->mtu = 1500;
	kt_conf_kick_seen();
	KT_EXPECT_EQ(dev->mtu, 2000);
	kt_conf_state(&s);
	KT_EXPECT_EQ(kt_drv.change_mtu, 1);
	KT_EXPECT_EQ(kt_drv.rx_mode, modes);
	KT_EXPECT_EQ(dev->promiscuity, 1);
	kt_conf_state(&too_long);
	KT_EXPECT_EQ(c->mtu_err, -EINVAL);
	KT_EXPECT_EQ(c->mtu_now, 2000);
	KT_EXPECT_EQ(kt_drv.change_mtu, 1);
}

/* The speed and duplex the driver reports go into the block before the
 * carrier is reported up. */
KTEST_FN(conf_link_speed)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF, 9000);
	struct lx_net_conf *c = tnh_conf();

	if (!c)
		return;
	/* up at attachment already */
	KT_EXPECT_EQ(c->speed, 1000);
	netif_carrier_off(dev);
	c->speed = 0;
	netif_carrier_on(dev);
	KT_EXPECT_EQ(c->speed, 1000);
	KT_EXPECT_EQ(c->duplex, LX_NET_DUPLEX_FULL);
}

/* A host that does not take the feature: the block is the container's
 * alone, and nothing a stray writer puts there is applied. */
KTEST_FN(conf_plain_host)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_WAKE, 9000);
	struct lx_net_conf *c = tnh_conf();

	KT_EXPECT_EQ(lx_ports[0].features, LX_NET_F_WAKE);
	if (!c)
		return;
	c->mtu = 9000;
	c->flags = LX_NET_CONF_PROMISC;
	__atomic_store_n(&c->gen, 1, __ATOMIC_SEQ_CST);
	kt_conf_kick_seen();
	KT_EXPECT_EQ(c->applied, 0);
	KT_EXPECT_EQ(dev->mtu, 1500);
	KT_EXPECT(!(dev->flags & IFF_PROMISC));
	KT_EXPECT_EQ(kt_drv.change_mtu + kt_drv.rx_mode, 0);
}

/* Once the attached device is unregistered no state reaches it: what the
 * host states afterwards stays unapplied, and the device can be freed. */
KTEST_FN(conf_detach)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF, 9000);
	static const struct kt_state s = { 2000 };
	struct lx_net_conf *c = tnh_conf();

	if (!c)
		return;
	kt_conf_state(&s);
	KT_EXPECT_EQ(dev->mtu, 2000);
	unregister_netdev(dev);
	c->mtu = 1500;
	__atomic_store_n(&c->gen, c->gen + 1, __ATOMIC_SEQ_CST);
	tnh_conf_kick();
	lx_os_sleep_ns(20000000);
	KT_EXPECT(c->applied != c->gen);
	KT_EXPECT_EQ(kt_drv.change_mtu, 1);
	free_netdev(dev);
}

#define KT_DOWN LX_NET_CONF_DOWN

/* lx_host.h's, for main's check after the bring-up */
const char *lx_net_unattached_why(void);

/* the last NET_LINK the host heard: 1, 0, or -1 for none */
static int kt_last_link(void)
{
	const struct tnh_record *r = tnh_rec();
	unsigned int n = READ_ONCE(r->link_calls);

	return n ? r->link_state[min(n, 32u) - 1] : -1;
}

/* frames the host sends while the device is down are dropped and counted,
 * and after the up they go to the driver again */
static void kt_conf_send(unsigned int n)
{
	static const u8 frame[60] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00 };
	unsigned int i;

	for (i = 0; i < n; i++)
		tnh_host_send(frame, sizeof(frame));
}

/* Each row is a state stated after the one above it: the host's down
 * closes the device and its up opens it again, each once; the other
 * fields change the closed device; a refused open is asked again only
 * after another down. */
static const struct {
	struct kt_state s;
	int open_rc;			/* what ndo_open answers from this row on */
	int opens, stops, rx_mode;	/* driver calls the row adds */
	bool running;
	int flags_err;
	int link;			/* the host's last NET_LINK afterwards */
	unsigned int mtu;
} kt_admin_rows[] = {
	{ { 1500, KT_DOWN }, 0, 0, 1, 0, false, 0, 0, 1500 },
	{ { 1500, KT_DOWN }, 0, 0, 0, 0, false, 0, 0, 1500 },
	{ { 2000, KT_DOWN }, 0, 0, 0, 0, false, 0, 0, 2000 },
	{ { 2000 }, -EIO, 1, 0, 0, false, -EIO, 0, 2000 },
	/* closed, promiscuous mode waits for the open's filters */
	{ { 2000, KT_PROMISC }, 0, 0, 0, 0, false, -EIO, 0, 2000 },
	{ { 2000, KT_DOWN | KT_PROMISC }, 0, 0, 0, 0, false, 0, 0, 2000 },
	{ { 2000, KT_PROMISC }, 0, 1, 0, 1, true, 0, 1, 2000 },
	{ { 2000, KT_PROMISC }, 0, 0, 0, 0, true, 0, 1, 2000 },
	{ { 2000, KT_DOWN }, 0, 0, 1, 0, false, 0, 0, 2000 },
	{ { 1500 }, 0, 1, 0, 1, true, 0, 1, 1500 },
};

KTEST_FN(conf_down_up)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF | LX_NET_F_WAKE | LX_NET_F_TX_PULL, 9000);
	struct lx_net_conf *c = tnh_conf();
	unsigned int i, sent = 0;

	if (!c)
		return;
	KT_EXPECT_EQ(kt_drv.opens, 1);	/* at the bring-up */
	for (i = 0; i < ARRAY_SIZE(kt_admin_rows); i++) {
		int opens = kt_drv.opens, stops = kt_drv.stops, modes = kt_drv.rx_mode;
		unsigned long down = READ_ONCE(lx_ports[0].count.tx_down);

		kt_drv.open_rc = kt_admin_rows[i].open_rc;
		kt_conf_state(&kt_admin_rows[i].s);
		if (kt_drv.opens - opens != kt_admin_rows[i].opens ||
		    kt_drv.stops - stops != kt_admin_rows[i].stops ||
		    kt_drv.rx_mode - modes != kt_admin_rows[i].rx_mode ||
		    (kt_drv.rx_mode != modes &&
		     kt_drv.mode_flags != (kt_admin_rows[i].s.flags & KT_PROMISC ? IFF_PROMISC : 0)) ||
		    netif_running(dev) != kt_admin_rows[i].running ||
		    !!(dev->flags & IFF_UP) != kt_admin_rows[i].running ||
		    c->flags_err != kt_admin_rows[i].flags_err || kt_last_link() != kt_admin_rows[i].link ||
		    dev->mtu != kt_admin_rows[i].mtu || c->mtu_now != kt_admin_rows[i].mtu) {
			lx_log("[kt] row ");
			lx_log_u(i);
			lx_log(" differs\n");
			KT_EXPECT(0);
		}
		/* closed for the host's down, the device still serves the ring */
		KT_EXPECT(lx_net_unattached_why() == NULL);
		/* what the host sends now: to the driver, or dropped */
		kt_conf_send(2);
		if (kt_admin_rows[i].running) {
			sent += 2;
			KT_EXPECT(kt_wait_word(&kt_drv.xmits, sent, KT_WAIT_MS));
		} else {
			KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_down) == down + 2, KT_WAIT_MS));
		}
	}
	KT_EXPECT_EQ(kt_drv.xmits, sent);
	lx_net_stats_log();
}

/* A driver whose stop takes the carrier down itself: the host hears it
 * once it is down, and up again only from the driver. */
KTEST_FN(conf_down_carrier_of_the_driver)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF, 9000);
	static const struct kt_state down = { 1500, KT_DOWN }, up = { 1500 };

	if (!tnh_conf())
		return;
	kt_drv.stop_carrier_off = true;
	kt_conf_state(&down);
	KT_EXPECT_EQ(kt_last_link(), 0);
	kt_conf_state(&up);
	KT_EXPECT(netif_running(dev));
	KT_EXPECT_EQ(kt_last_link(), 0);
	netif_carrier_on(dev);
	KT_EXPECT_EQ(kt_last_link(), 1);
}

/* main looks whether the device serves once the bring-up is done, while
 * the host's down (qor-vfio's TAP starts down) may be closing it on the
 * work item: a device in the middle of that close serves too */
KTEST_FN(conf_down_while_the_driver_stops)
{
	struct net_device *dev = kt_conf_up(LX_NET_F_CONF | LX_NET_F_WAKE | LX_NET_F_TX_PULL, 9000);
	struct lx_net_conf *c = tnh_conf();
	unsigned int gen;

	if (!c)
		return;
	__atomic_store_n(&kt_drv.stop_held, 1, __ATOMIC_SEQ_CST);
	gen = c->gen + 1;
	c->mtu = 1500;
	c->flags = KT_DOWN;
	__atomic_store_n(&c->gen, gen, __ATOMIC_SEQ_CST);
	tnh_conf_kick();
	KT_EXPECT(kt_wait_word(&kt_drv.in_stop, 1, KT_WAIT_MS));
	KT_EXPECT(lx_net_unattached_why() == NULL);
	__atomic_store_n(&kt_drv.stop_held, 0, __ATOMIC_SEQ_CST);
	KT_EXPECT(kt_wait_word(&c->applied, gen, KT_WAIT_MS));
	KT_EXPECT(!netif_running(dev));
	KT_EXPECT(lx_net_unattached_why() == NULL);
}
