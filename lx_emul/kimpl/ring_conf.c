// SPDX-License-Identifier: GPL-2.0
/* The host's interface is the NIC's: what the host states in the ring's
 * configuration block (MTU, promiscuous and all-multicast flags, MAC and
 * multicast list; lx_broker.h) is applied to the attached device through
 * the kernel's own entry points, under RTNL on a work item, so the driver
 * sees the calls Linux would make: ndo_change_mtu within min_mtu/max_mtu,
 * ndo_change_rx_flags and ndo_set_rx_mode for the flags and the list,
 * ndo_set_mac_address, and the device closed while the host's interface is
 * down (ndo_stop) and opened once it is up (ndo_open). Each field's result
 * goes back to the host, and each change is one line in the log. */
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <linux/list.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include "lx_net.h"
#include "ring.h"
#include "ring_conf.h"

/* ---- the kernel's entry points, as net/core/dev.c has them ----
 *
 * There is no network stack to notify: the notifier calls are left out. */

static void dev_change_rx_flags(struct net_device *dev, int flags)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (ops->ndo_change_rx_flags)
		ops->ndo_change_rx_flags(dev, flags);
}

static int __dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags, promiscuity = dev->promiscuity + inc;
	unsigned int flags;

	ASSERT_RTNL();
	if (promiscuity == 0) {
		if (inc > 0)
			return -EOVERFLOW;
		flags = old_flags & ~IFF_PROMISC;
	} else {
		flags = old_flags | IFF_PROMISC;
	}
	WRITE_ONCE(dev->promiscuity, promiscuity);
	if (flags != old_flags) {
		WRITE_ONCE(dev->flags, flags);
		dev_change_rx_flags(dev, IFF_PROMISC);
	}
	return 0;
}

static void __dev_set_rx_mode(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	/* a device without unicast filtering is promiscuous while it has
	 * secondary unicast addresses */
	if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
		if (!netdev_uc_empty(dev) && !dev->uc_promisc) {
			__dev_set_promiscuity(dev, 1);
			dev->uc_promisc = true;
		} else if (netdev_uc_empty(dev) && dev->uc_promisc) {
			__dev_set_promiscuity(dev, -1);
			dev->uc_promisc = false;
		}
	}
	if (ops->ndo_set_rx_mode)
		ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
	netif_addr_lock_bh(dev);
	__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = __dev_set_promiscuity(dev, inc);

	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags, allmulti = dev->allmulti + inc;
	unsigned int flags;

	ASSERT_RTNL();
	if (allmulti == 0) {
		if (inc > 0)
			return -EOVERFLOW;
		flags = old_flags & ~IFF_ALLMULTI;
	} else {
		flags = old_flags | IFF_ALLMULTI;
	}
	WRITE_ONCE(dev->allmulti, allmulti);
	if (flags != old_flags) {
		WRITE_ONCE(dev->flags, flags);
		dev_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
	}
	return 0;
}

static int dev_validate_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < 0 || new_mtu < dev->min_mtu)
		return -EINVAL;
	if (dev->max_mtu > 0 && new_mtu > dev->max_mtu)
		return -EINVAL;
	return 0;
}

int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (ops->ndo_change_mtu)
		return ops->ndo_change_mtu(dev, new_mtu);
	WRITE_ONCE(dev->mtu, new_mtu);
	return 0;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	int err;

	if (new_mtu == dev->mtu)
		return 0;
	err = dev_validate_mtu(dev, new_mtu);
	if (err)
		return err;
	if (!netif_device_present(dev))
		return -ENODEV;
	err = __dev_set_mtu(dev, new_mtu);
	/* Where Linux tells the device's listeners of the change, the
	 * transmit thread is told: a driver that reopens itself for a new
	 * MTU (8139cp) restarts its queue with netif_start_queue, which
	 * wakes nobody */
	lx_xmit_wake();
	return err;
}

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err;

	if (!ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	if (memcmp(dev->dev_addr, sa->sa_data, dev->addr_len)) {
		err = ops->ndo_set_mac_address(dev, sa);
		/* as after an MTU change: a driver may restart its queue */
		lx_xmit_wake();
		if (err)
			return err;
	}
	dev->addr_assign_type = NET_ADDR_SET;
	return 0;
}

/* __dev_open's steps: the device started, its filters set, its watchdog
 * armed (dev_close is lx_netdev.c's). */
int dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err = 0;

	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	set_bit(__LINK_STATE_START, &dev->state);
	if (ops->ndo_validate_addr)
		err = ops->ndo_validate_addr(dev);
	if (!err && ops->ndo_open)
		err = ops->ndo_open(dev);
	if (err) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return err;
	}
	dev->flags |= IFF_UP;
	dev_set_rx_mode(dev);
	lx_netwatch_up(dev);
	return 0;
}

/* ---- the multicast list ----
 *
 * The device's mc list as net/core/dev_addr_lists.c keeps it (entries of
 * type NETDEV_HW_ADDR_T_MULTICAST on dev->mc.list, counted), made equal to
 * the host's under the address lock, then one ndo_set_rx_mode. The list's
 * lookup tree stays empty: only this file looks addresses up. */

static struct netdev_hw_addr *lx_mc_find(struct net_device *dev, const u8 *addr)
{
	struct netdev_hw_addr *ha;

	list_for_each_entry(ha, &dev->mc.list, list)
		if (ether_addr_equal(ha->addr, addr))
			return ha;
	return NULL;
}

static bool lx_mc_listed(const u8 (*mc)[ETH_ALEN], unsigned int n, const u8 *addr)
{
	unsigned int i;

	for (i = 0; i < n; i++)
		if (ether_addr_equal(mc[i], addr))
			return true;
	return false;
}

/* 1 when the list changed, 0 when it was the same, -ENOMEM */
static int lx_mc_sync(struct net_device *dev, const u8 (*mc)[ETH_ALEN], unsigned int n)
{
	struct netdev_hw_addr *ha, *tmp;
	int changed = 0, err = 0;
	unsigned int i;

	netif_addr_lock_bh(dev);
	list_for_each_entry_safe(ha, tmp, &dev->mc.list, list) {
		if (lx_mc_listed(mc, n, ha->addr))
			continue;
		list_del(&ha->list);
		dev->mc.count--;
		kfree(ha);
		changed = 1;
	}
	for (i = 0; i < n; i++) {
		if (!is_multicast_ether_addr(mc[i]) || lx_mc_find(dev, mc[i]))
			continue;
		ha = kzalloc(sizeof(*ha), GFP_ATOMIC);
		if (!ha) {
			err = -ENOMEM;
			break;
		}
		memcpy(ha->addr, mc[i], ETH_ALEN);
		ha->type = NETDEV_HW_ADDR_T_MULTICAST;
		ha->refcount = 1;
		list_add_tail(&ha->list, &dev->mc.list);
		dev->mc.count++;
		changed = 1;
	}
	if (changed)
		__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
	return err ? err : changed;
}

/* ---- applying the host's state ---- */

static struct lx_net_conf *lx_conf;	/* null unless negotiated */
static struct net_device *lx_conf_dev;
static unsigned int lx_conf_seen;	/* the last gen handed to the work */
static unsigned int lx_conf_mtu_max;	/* what the driver and the ring carry */
static struct work_struct lx_conf_work;
/* the work item closed the device for the host's down; read by the
 * transmit side */
static bool lx_conf_down;

/* what the work item applied: the device's counts it holds one of, and
 * the MTU and MAC last refused (asked again only once the host changed
 * them) */
static struct {
	bool promisc, allmulti;
	int up_err;		/* an open refused since the last down */
	unsigned int refused_mtu;
	int refused_mtu_err;
	u8 refused_mac[ETH_ALEN];
	int refused_mac_err;
} lx_conf_held;

/* the host's state as read, once: the host leaves it alone until applied
 * moves */
struct lx_conf_state {
	unsigned int gen, flags, mtu, mc_count;
	u8 mac[ETH_ALEN];
	u8 mc[LX_NET_CONF_MC_MAX][ETH_ALEN];
};

static void lx_conf_line(const struct net_device *dev, const char *what)
{
	lx_log("[lx_net] ");
	lx_log(dev->name);
	lx_log(": ");
	lx_log(what);
}

static int lx_conf_mac(struct net_device *dev, const u8 *mac)
{
	struct sockaddr sa;
	char s[18];
	int err;

	if (is_zero_ether_addr(mac) || ether_addr_equal(mac, dev->dev_addr))
		return 0;
	if (ether_addr_equal(mac, lx_conf_held.refused_mac))
		return lx_conf_held.refused_mac_err;
	sa.sa_family = dev->type;
	memcpy(sa.sa_data, mac, ETH_ALEN);
	err = dev_set_mac_address(dev, &sa, NULL);
	lx_fmt_mac(s, mac);
	lx_conf_line(dev, "MAC ");
	lx_log(s);
	if (err) {
		ether_addr_copy(lx_conf_held.refused_mac, mac);
		lx_conf_held.refused_mac_err = err;
		lx_log(" refused: ");
		lx_log_d(err);
	}
	lx_log("\n");
	return err;
}

static int lx_conf_mtu(struct net_device *dev, unsigned int mtu)
{
	int err;

	if (!mtu || mtu == dev->mtu)
		return 0;
	if (mtu == lx_conf_held.refused_mtu)
		return lx_conf_held.refused_mtu_err;
	/* a frame the ring cannot carry would be dropped on the way */
	err = mtu > lx_conf_mtu_max ? -EINVAL : dev_set_mtu(dev, (int)mtu);
	lx_conf_line(dev, "MTU ");
	lx_log_u(mtu);
	if (err) {
		lx_conf_held.refused_mtu = mtu;
		lx_conf_held.refused_mtu_err = err;
		lx_log(" refused: ");
		lx_log_d(err);
		lx_log("; MTU ");
		lx_log_u(dev->mtu);
		lx_log(" stays");
	}
	lx_log("\n");
	return err;
}

/* one of the device's counts held, or let go, as the host asks */
static int lx_conf_count(struct net_device *dev, bool want, bool *held,
			 int (*set)(struct net_device *, int), const char *what)
{
	int err;

	if (want == *held)
		return 0;
	err = set(dev, want ? 1 : -1);
	if (err)
		return err;
	*held = want;
	lx_conf_line(dev, what);
	lx_log(want ? " on\n" : " off\n");
	return 0;
}

/* The device closed while the host's interface is down and opened once it
 * is up again, as `ip link set eth0 down` and `up` do. The host hears of
 * the carrier the closed device no longer has, and of one the driver left
 * on at the open; the transmit side drops what the host sends meanwhile.
 * An open the driver refused is asked again only after another down. */
static int lx_conf_admin(struct net_device *dev, bool down)
{
	int err;

	if (down) {
		lx_conf_held.up_err = 0;
		if (READ_ONCE(lx_conf_down))
			return 0;
		/* marked first: a look during the close (main's, after the
		 * bring-up) sees a device that still serves */
		__atomic_store_n(&lx_conf_down, true, __ATOMIC_RELEASE);
		dev_close(dev);
		lx_net_link(0);
		lx_xmit_wake();
		lx_conf_line(dev, "down\n");
		return 0;
	}
	if (!READ_ONCE(lx_conf_down) || lx_conf_held.up_err)
		return lx_conf_held.up_err;
	err = dev_open(dev, NULL);
	if (err) {
		lx_conf_held.up_err = err;
		lx_conf_line(dev, "up refused: ");
		lx_log_d(err);
		lx_log("; stays down\n");
		return err;
	}
	__atomic_store_n(&lx_conf_down, false, __ATOMIC_RELEASE);
	lx_conf_line(dev, "up\n");
	if (netif_carrier_ok(dev))
		lx_net_link(1);
	/* the driver started its queues itself, which wakes nobody */
	lx_xmit_wake();
	return 0;
}

bool lx_conf_closed(void)
{
	return __atomic_load_n(&lx_conf_down, __ATOMIC_ACQUIRE);
}

static int lx_conf_mc(struct net_device *dev, const struct lx_conf_state *s)
{
	/* an overflowing list is all-multicast, with no list of its own */
	unsigned int n = s->mc_count == LX_NET_CONF_MC_OVERFLOW ? 0 : min(s->mc_count, LX_NET_CONF_MC_MAX);
	int rc = lx_mc_sync(dev, s->mc, n);

	if (rc < 0)
		return rc;
	if (rc) {
		lx_conf_line(dev, "");
		lx_log_u(netdev_mc_count(dev));
		lx_log(netdev_mc_count(dev) == 1 ? " multicast address\n" : " multicast addresses\n");
	}
	return 0;
}

static void lx_conf_apply(struct work_struct *work)
{
	struct lx_net_conf *c = __atomic_load_n(&lx_conf, __ATOMIC_ACQUIRE);
	struct net_device *dev = lx_conf_dev;
	static struct lx_conf_state s;	/* only this work item uses it */
	bool allmulti, down;
	int err, admin = 0;

	if (!c)
		return;	/* the device went */
	s.gen = __atomic_load_n(&c->gen, __ATOMIC_ACQUIRE);
	if (s.gen == READ_ONCE(c->applied))
		return;	/* applied already */
	s.flags = READ_ONCE(c->flags);
	s.mtu = READ_ONCE(c->mtu);
	s.mc_count = READ_ONCE(c->mc_count);
	memcpy(s.mac, c->mac, ETH_ALEN);
	memcpy(s.mc, c->mc, sizeof(s.mc));
	allmulti = (s.flags & LX_NET_CONF_ALLMULTI) || s.mc_count == LX_NET_CONF_MC_OVERFLOW;
	down = s.flags & LX_NET_CONF_DOWN;

	rtnl_lock();
	/* closed first and opened last: the other fields change a closed
	 * device, which the open then starts with */
	if (down)
		admin = lx_conf_admin(dev, true);
	WRITE_ONCE(c->mac_err, lx_conf_mac(dev, s.mac));
	WRITE_ONCE(c->mtu_err, lx_conf_mtu(dev, s.mtu));
	err = lx_conf_count(dev, s.flags & LX_NET_CONF_PROMISC, &lx_conf_held.promisc,
			    dev_set_promiscuity, "promiscuous mode");
	if (!err)
		err = lx_conf_count(dev, allmulti, &lx_conf_held.allmulti, dev_set_allmulti,
				    "all-multicast mode");
	WRITE_ONCE(c->mc_err, lx_conf_mc(dev, &s));
	if (!down)
		admin = lx_conf_admin(dev, false);
	WRITE_ONCE(c->flags_err, err ? err : admin);
	WRITE_ONCE(c->mtu_now, dev->mtu);
	rtnl_unlock();

	__atomic_store_n(&c->applied, s.gen, __ATOMIC_RELEASE);
	lx_os_futex_wake(&c->applied, LX_WAKE_ALL);
}

void lx_conf_attach(struct net_device *dev, unsigned char *area, unsigned int features,
		    unsigned int frame_max)
{
	struct lx_net_conf *c = (struct lx_net_conf *)(area + LX_NET_CONF_OFFSET);
	unsigned int vhdr = (features & LX_NET_F_VNET_HDR) ? sizeof(struct lx_net_vhdr) : 0;

	if (!(features & LX_NET_F_CONF))
		return;
	/* the longest frame is the MTU behind a VLAN-tagged link header */
	lx_conf_mtu_max = frame_max - vhdr - VLAN_ETH_HLEN;
	if (dev->max_mtu > 0)
		lx_conf_mtu_max = min_t(unsigned int, dev->max_mtu, lx_conf_mtu_max);
	INIT_WORK(&lx_conf_work, lx_conf_apply);
	lx_conf_dev = dev;
	lx_conf_seen = READ_ONCE(c->applied);
	__atomic_store_n(&lx_conf, c, __ATOMIC_RELEASE);

	/* the container's side, mtu_now last: the host waits for it */
	WRITE_ONCE(c->min_mtu, dev->min_mtu);
	WRITE_ONCE(c->max_mtu, lx_conf_mtu_max);
	WRITE_ONCE(c->speed, LX_NET_SPEED_UNKNOWN);
	WRITE_ONCE(c->duplex, LX_NET_DUPLEX_UNKNOWN);
	__atomic_store_n(&c->mtu_now, dev->mtu, __ATOMIC_RELEASE);
	lx_os_futex_wake(&c->mtu_now, LX_WAKE_ALL);
	/* a state the host stated already */
	lx_conf_check();
}

void lx_conf_check(void)
{
	struct lx_net_conf *c = __atomic_load_n(&lx_conf, __ATOMIC_ACQUIRE);
	unsigned int gen;

	if (!c)
		return;
	gen = __atomic_load_n(&c->gen, __ATOMIC_ACQUIRE);
	if (gen == lx_conf_seen)
		return;
	lx_conf_seen = gen;
	schedule_work(&lx_conf_work);
}

void lx_conf_detach(void)
{
	if (!__atomic_exchange_n(&lx_conf, NULL, __ATOMIC_ACQ_REL))
		return;
	cancel_work_sync(&lx_conf_work);
}

void lx_conf_link(void)
{
	struct lx_net_conf *c = __atomic_load_n(&lx_conf, __ATOMIC_ACQUIRE);
	struct net_device *dev = lx_conf_dev;
	struct ethtool_link_ksettings ks;
	unsigned int speed = LX_NET_SPEED_UNKNOWN, duplex = LX_NET_DUPLEX_UNKNOWN;

	if (!c)
		return;
	/* A carrier change in an interrupt handler comes with the driver's
	 * own lock held (8139cp's, around mii_check_media), which its
	 * get_link_ksettings takes again: the settings read at the last change
	 * outside a handler stand. */
	if (lx_in_irq())
		return;
	/* the driver reads what its link came up with; no RTNL here, since
	 * carrier reports come from under it too (a driver's open) */
	memset(&ks, 0, sizeof(ks));
	if (dev->ethtool_ops && dev->ethtool_ops->get_link_ksettings &&
	    !dev->ethtool_ops->get_link_ksettings(dev, &ks)) {
		if (ks.base.speed && ks.base.speed != (u32)SPEED_UNKNOWN)
			speed = ks.base.speed;
		if (ks.base.duplex == DUPLEX_HALF || ks.base.duplex == DUPLEX_FULL)
			duplex = ks.base.duplex;
	}
	WRITE_ONCE(c->speed, speed);
	WRITE_ONCE(c->duplex, duplex);
}
