// SPDX-License-Identifier: GPL-2.0
/* The netdev watchdog with a driver stand-in whose transmit queue stays
 * stopped: ndo_tx_timeout once per watchdog_timeo while it is, never while
 * the queue runs, never for a driver without the callback, and none after
 * the device is unregistered. Each case is a child (attachment lasts). */
#include <linux/etherdevice.h>
#include <linux/netdevice.h>

#include "ktest.h"
#include "kt_net.h"

#define KT_TIMEO 20	/* jiffies */

struct kt_nw {
	volatile unsigned int timeouts;	/* futex word */
	unsigned int last_queue;
	int frozen_seen;		/* the queue was frozen during the call */
};

static int kt_nw_open(struct net_device *dev)
{
	return 0;
}

static int kt_nw_stop(struct net_device *dev)
{
	return 0;
}

static netdev_tx_t kt_nw_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static void kt_nw_tx_timeout(struct net_device *dev, unsigned int txqueue)
{
	struct kt_nw *w = netdev_priv(dev);

	w->last_queue = txqueue;
	if (test_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, 0)->state))
		w->frozen_seen++;
	__atomic_add_fetch(&w->timeouts, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&w->timeouts, 1);
}

static const struct net_device_ops kt_nw_ops = {
	.ndo_open = kt_nw_open,
	.ndo_stop = kt_nw_stop,
	.ndo_start_xmit = kt_nw_xmit,
	.ndo_tx_timeout = kt_nw_tx_timeout,
};

static const struct net_device_ops kt_nw_ops_plain = {
	.ndo_open = kt_nw_open,
	.ndo_stop = kt_nw_stop,
	.ndo_start_xmit = kt_nw_xmit,
};

static struct net_device *kt_nw_up(const struct net_device_ops *ops)
{
	static const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x77};
	struct net_device *dev = alloc_etherdev(sizeof(struct kt_nw));

	tnh_install();
	dev->netdev_ops = ops;
	dev->watchdog_timeo = KT_TIMEO;
	eth_hw_addr_set(dev, mac);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(netif_running(dev) && netif_carrier_ok(dev));
	return dev;
}

static unsigned int kt_nw_wait(struct kt_nw *w, unsigned int n, int timeout_ms)
{
	kt_wait_word(&w->timeouts, n, timeout_ms);
	return __atomic_load_n(&w->timeouts, __ATOMIC_SEQ_CST);
}

KTEST_FN(netwatch_stopped_queue_times_out_once_per_period)
{
	struct net_device *dev = kt_nw_up(&kt_nw_ops);
	struct kt_nw *w = netdev_priv(dev);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	unsigned long t0, t1;
	unsigned int n;

	lx_jiffies_update();
	t0 = READ_ONCE(jiffies);
	WRITE_ONCE(q->trans_start, t0);
	netif_tx_stop_queue(q);
	KT_EXPECT(kt_nw_wait(w, 3, KT_WAIT_MS) >= 3);
	/* woken, and a period for a timeout already under way to end:
	 * then the counts hold still */
	netif_tx_wake_queue(q);
	lx_os_sleep_ns(KT_TIMEO * 1000000ULL);
	n = __atomic_load_n(&w->timeouts, __ATOMIC_SEQ_CST);
	lx_jiffies_update();
	t1 = READ_ONCE(jiffies);
	/* one per period at most: the first after KT_TIMEO, then one each
	 * KT_TIMEO more */
	KT_EXPECT(n <= (t1 - t0) / KT_TIMEO);
	KT_EXPECT(time_after(t1, t0 + 3 * KT_TIMEO - 1));
	KT_EXPECT_EQ(w->last_queue, 0);
	KT_EXPECT_EQ(w->frozen_seen, n);
	KT_EXPECT(!test_bit(__QUEUE_STATE_FROZEN, &q->state));
	KT_EXPECT_EQ(atomic_long_read(&q->trans_timeout), n);
	KT_EXPECT_EQ(lx_tx_timeouts, n);

	/* woken, it is left alone however old its last transmit */
	n = kt_nw_wait(w, n + 1, 5 * KT_TIMEO);
	KT_EXPECT_EQ(n, __atomic_load_n(&w->timeouts, __ATOMIC_SEQ_CST));
	KT_EXPECT_EQ(lx_tx_timeouts, n);

	/* unregistered while stopped: the watchdog is gone with it (a fresh
	 * trans_start, so that no timeout is due before it goes) */
	lx_jiffies_update();
	WRITE_ONCE(q->trans_start, READ_ONCE(jiffies));
	netif_tx_stop_queue(q);
	unregister_netdev(dev);
	KT_EXPECT_EQ(kt_nw_wait(w, n + 1, 5 * KT_TIMEO), n);
	KT_EXPECT(!timer_pending(&dev->watchdog_timer));
	free_netdev(dev);
}

KTEST_FN(netwatch_running_queue_or_plain_driver_never_times_out)
{
	struct net_device *dev = kt_nw_up(&kt_nw_ops);
	struct net_device *plain = alloc_etherdev(sizeof(struct kt_nw));
	struct kt_nw *w = netdev_priv(dev);

	/* a queue that runs: an old trans_start is no stall */
	WRITE_ONCE(netdev_get_tx_queue(dev, 0)->trans_start, READ_ONCE(jiffies) - 10 * KT_TIMEO);
	KT_EXPECT_EQ(kt_nw_wait(w, 1, 5 * KT_TIMEO), 0);
	KT_EXPECT(timer_pending(&dev->watchdog_timer));

	/* without ndo_tx_timeout there is no watchdog at all */
	plain->netdev_ops = &kt_nw_ops_plain;
	plain->watchdog_timeo = KT_TIMEO;
	KT_EXPECT_EQ(register_netdev(plain), 0);
	lx_netwatch_up(plain);
	KT_EXPECT(!timer_pending(&plain->watchdog_timer));
	KT_EXPECT_EQ(lx_tx_timeouts, 0);
}
