// SPDX-License-Identifier: GPL-2.0
/* The watchdog's question: a transmit or interrupt thread stuck in one
 * piece of work is seen at the second look, and only then. And the
 * statistics snapshot: the driver's ethtool statistics under RTNL, the
 * interface and its carrier. */
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/string.h>
#include "ktest.h"
#include <kimpl/ring.h>
#include "kt_net.h"
#include <lx_test_hooks.h>

static const u8 kt_sv_mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x66 };

KTEST_FN(service_stuck_xmit)
{
	struct net_device *dev = kt_fake_dev(kt_sv_mac, 0);
	struct kt_fake *f = kt_fake_of(dev);
	u8 frame[60];

	tnh_install();
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	if (!lx_ports[0].ring)
		return;
	memset(frame, 0xff, 12);
	memset(frame + 12, 0x08, sizeof(frame) - 12);
	/* idle: asleep, however often it is asked */
	KT_EXPECT_EQ(lx_net_alive(), 1);
	KT_EXPECT_EQ(lx_net_alive(), 1);

	f->hold_xmit = 1;
	tnh_tx_produce(frame, sizeof(frame));
	KT_EXPECT(kt_wait_word(&f->in_xmit, 1, KT_WAIT_MS));
	/* it moved since the last look, then stayed inside the driver */
	KT_EXPECT_EQ(lx_net_alive(), 1);
	KT_EXPECT_EQ(lx_net_alive(), 0);
	/* the driver lets go (after 300 ms): asleep again */
	KT_EXPECT(KT_WAIT_UNTIL(lx_ports[0].count.tx_frames == 1 && !f->in_xmit, KT_WAIT_MS));
	f->hold_xmit = 0;
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_cons) == READ_ONCE(lx_ports[0].ring->tx_prod), KT_WAIT_MS));
	KT_EXPECT_EQ(lx_net_alive(), 1);
}

KTEST_FN(service_stuck_irq)
{
	struct lx_irq *r = &lx_irqs[LX_MAX_VECTORS - 1];
	struct lx_irq saved = *r;
	const struct {
		unsigned int lock;
		unsigned long count;
		bool stuck;
	} looks[] = {
		{ 0, 5, false },	/* idle */
		{ 1, 5, false },	/* in its handler: first seen */
		{ 1, 5, true },		/* still, no new run */
		{ 1, 6, false },	/* another run began */
		{ 1, 6, true },
		{ 0, 6, false },	/* done */
	};
	unsigned int i;

	r->used = 1;
	r->requested = 1;
	lx_irq_stuck();
	for (i = 0; i < ARRAY_SIZE(looks); i++) {
		r->lock = looks[i].lock;
		r->count = looks[i].count;
		KT_EXPECT_EQ(lx_irq_stuck(), looks[i].stuck);
	}
	/* the watchdog's answer, from no ring but the stuck vector */
	r->lock = 1;
	r->count = 9;
	lx_irq_stuck();
	KT_EXPECT_EQ(lx_net_alive(), 0);
	r->lock = 0;
	KT_EXPECT_EQ(lx_net_alive(), 1);
	*r = saved;
}

/* ---- the snapshot ---- */

static const char kt_sv_names[2][ETH_GSTRING_LEN] = { "rx_packets", "tx_errors" };
static int kt_sv_locked;

static int kt_sv_count(struct net_device *dev, int sset)
{
	return sset == ETH_SS_STATS ? 2 : -EOPNOTSUPP;
}

static void kt_sv_strings(struct net_device *dev, u32 sset, u8 *data)
{
	memcpy(data, kt_sv_names, sizeof(kt_sv_names));
}

static void kt_sv_stats(struct net_device *dev, struct ethtool_stats *st, u64 *data)
{
	kt_sv_locked = rtnl_is_locked();
	data[0] = 41;
	data[1] = 1ULL << 33;
}

static const struct ethtool_ops kt_sv_ops = {
	.get_sset_count = kt_sv_count,
	.get_strings = kt_sv_strings,
	.get_ethtool_stats = kt_sv_stats,
};

struct kt_sv_seen {
	int n;
	char line[16][64];
};

static void kt_sv_record(void *ctx, const char *group, const char *name, unsigned long long v, const char *s)
{
	struct kt_sv_seen *seen = ctx;

	if (seen->n >= 16 || !strcmp(group, "ring"))
		return;
	if (s)
		snprintf(seen->line[seen->n++], 64, "%s.%s=%s", group, name, s);
	else
		snprintf(seen->line[seen->n++], 64, "%s.%s=%llu", group, name, v);
}

static bool kt_sv_has(const struct kt_sv_seen *seen, const char *line)
{
	int i;

	for (i = 0; i < seen->n; i++)
		if (!strcmp(seen->line[i], line))
			return true;
	return false;
}

KTEST_FN(service_snapshot)
{
	struct net_device *dev = kt_fake_dev(kt_sv_mac, 0);
	struct kt_sv_seen seen = { 0 };

	dev->ethtool_ops = &kt_sv_ops;
	tnh_install();
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	lx_net_snapshot(kt_sv_record, &seen);
	KT_EXPECT(kt_sv_has(&seen, "device.interface=eth0"));
	KT_EXPECT(kt_sv_has(&seen, "link.carrier=1"));
	KT_EXPECT(kt_sv_has(&seen, "driver.rx_packets=41"));
	KT_EXPECT(kt_sv_has(&seen, "driver.tx_errors=8589934592"));
	KT_EXPECT(kt_sv_locked);
	KT_EXPECT(!rtnl_is_locked());
}
