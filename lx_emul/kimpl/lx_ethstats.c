// SPDX-License-Identifier: GPL-2.0
/* The driver's own statistics on demand: what `ethtool -S` shows on Linux,
 * through the bridged device's ethtool callbacks, one name=value line each,
 * then the traffic line. Runs on the main thread when it is asked (SIGUSR1),
 * and for the statistics socket's snapshot (lx_service.c); the callbacks
 * take the driver's own statistics lock, so traffic goes on. */
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/string.h>

#include "lx_net.h"

static void lx_ethstats_line(const char *dev, const u8 *name, u64 v)
{
	char n[ETH_GSTRING_LEN + 1];

	/* a name may fill its 32 bytes without a terminating NUL */
	memcpy(n, name, ETH_GSTRING_LEN);
	n[ETH_GSTRING_LEN] = 0;
	lx_log("[lx_net] ");
	lx_log(dev);
	lx_log(": ");
	lx_log(n);
	lx_log("=");
	lx_log_u(v);
	lx_log("\n");
}

/* The driver's statistics with rtnl held, as the ethtool ioctl calls them;
 * 0 when it has none to give. */
static int lx_ethstats_read(struct net_device *dev, u8 **names, u64 **vals)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_stats st = { .cmd = ETHTOOL_GSTATS };
	int n;

	if (!ops || !ops->get_sset_count || !ops->get_strings || !ops->get_ethtool_stats)
		return 0;
	n = ops->get_sset_count(dev, ETH_SS_STATS);
	if (n <= 0)
		return 0;
	*names = malloc((size_t)n * ETH_GSTRING_LEN);
	*vals = malloc((size_t)n * sizeof(u64));
	if (!*names || !*vals)
		return 0;
	memset(*names, 0, (size_t)n * ETH_GSTRING_LEN);
	memset(*vals, 0, (size_t)n * sizeof(u64));
	st.n_stats = n;
	ops->get_strings(dev, ETH_SS_STATS, *names);
	ops->get_ethtool_stats(dev, &st, *vals);
	return n;
}

/**
 * lx_ethstats_each_locked() - the driver's ethtool statistics, one call each
 * @dev: the device whose statistics are read
 * @fn: called with @ctx, the statistic's name and its value
 * @ctx: passed to @fn
 *
 * RTNL held by the caller (the statistics socket's snapshot). The names
 * and values are read at once through the driver's ethtool callbacks, as
 * `ethtool -S` reads them, then handed to @fn in the driver's order; a
 * driver without those callbacks, or without memory for them, gives none.
 */
void lx_ethstats_each_locked(struct net_device *dev, void (*fn)(void *ctx, const char *name, unsigned long long v),
			     void *ctx)
{
	u8 *names = NULL;
	u64 *vals = NULL;
	char n[ETH_GSTRING_LEN + 1];
	int count, i;

	count = lx_ethstats_read(dev, &names, &vals);
	for (i = 0; i < count; i++) {
		/* a name may fill its 32 bytes without a terminating NUL */
		memcpy(n, names + (size_t)i * ETH_GSTRING_LEN, ETH_GSTRING_LEN);
		n[ETH_GSTRING_LEN] = 0;
		fn(ctx, n, vals[i]);
	}
	free(names);
	free(vals);
}

void lx_ethstats_log(void)
{
	struct net_device *dev = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	u8 *names = NULL;
	u64 *vals = NULL;
	char name[IFNAMSIZ];
	int n, i;

	if (!dev) {
		lx_log("[lx_net] statistics: no device attached\n");
		lx_net_stats_log();
		return;
	}
	rtnl_lock();
	memcpy(name, dev->name, IFNAMSIZ);
	name[IFNAMSIZ - 1] = 0;
	n = lx_ethstats_read(dev, &names, &vals);
	rtnl_unlock();
	if (n == 0) {
		lx_log("[lx_net] ");
		lx_log(name);
		lx_log(": the driver gives no statistics\n");
	}
	for (i = 0; i < n; i++)
		lx_ethstats_line(name, names + (size_t)i * ETH_GSTRING_LEN, vals[i]);
	free(names);
	free(vals);
	lx_net_stats_log();
}
