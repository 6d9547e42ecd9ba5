// SPDX-License-Identifier: GPL-2.0
/* The driver's statistics on demand, from a stand-in driver's ethtool
 * callbacks on the bridged device. */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/string.h>
#include "ktest.h"
#include "kt_net.h"

// Registers a fake bridged device whose ethtool callbacks serve three fixed statistics, then runs
// lx_ethstats_log over it. The callbacks record their calls and the rtnl state in shared statics,
// which the test checks afterwards.
static const u8 kt_es_mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

/* the second name fills all 32 bytes, without a NUL */
static const char kt_es_names[3][ETH_GSTRING_LEN] = {
	"rx_packets",
	{ 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
	  'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5' },
	"tx_errors",
};

// Callbacks only AND into this, so one unlocked call leaves it 0; it must be 1 before the log
// runs.
static int kt_es_locked;	/* rtnl held in every callback */
// Never reset, so a callback reached during bring-up would also count towards the expected 3.
static int kt_es_calls;

static int kt_es_count(struct net_device *dev, int sset)
{
	kt_es_calls++;
	kt_es_locked &= rtnl_is_locked();
	return sset == ETH_SS_STATS ? 3 : -EOPNOTSUPP;
}

static void kt_es_strings(struct net_device *dev, u32 sset, u8 *data)
{
	kt_es_calls++;
	kt_es_locked &= rtnl_is_locked();
	if (sset == ETH_SS_STATS)
		memcpy(data, kt_es_names, sizeof(kt_es_names));
}

static void kt_es_stats(struct net_device *dev, struct ethtool_stats *st, u64 *data)
{
	kt_es_calls++;
	kt_es_locked &= rtnl_is_locked() && st->n_stats == 3;
	data[0] = 7;
	// Needs 41 bits: cut to 32 it would read 0.
	data[1] = 1ULL << 40;
	data[2] = 0;
}

static const struct ethtool_ops kt_es_ops = {
	.get_sset_count = kt_es_count,
	.get_strings = kt_es_strings,
	.get_ethtool_stats = kt_es_stats,
};

// Every callback is NULL, as for a driver without statistics.
static const struct ethtool_ops kt_es_none = { 0 };

static void kt_es_up(const struct ethtool_ops *ops)
{
	struct net_device *dev = kt_fake_dev(kt_es_mac, 0);

	dev->ethtool_ops = ops;
	tnh_install();
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);
}

KTEST_FN(ethstats_lines)
{
	kt_es_up(&kt_es_ops);
	kt_es_locked = 1;
	lx_ethstats_log();
	KT_EXPECT_EQ(kt_es_calls, 3);
	KT_EXPECT(kt_es_locked);
	/* rtnl is let go */
	KT_EXPECT(!rtnl_is_locked());
}

KTEST_FN(ethstats_none)
{
	kt_es_up(&kt_es_none);
	lx_ethstats_log();
}

// Skips kt_es_up, so this case attaches no device; it passes by returning.
KTEST_FN(ethstats_unattached)
{
	lx_ethstats_log();
}
