// SPDX-License-Identifier: GPL-2.0
/* The netdev watchdog, as Linux's dev_watchdog: while a device is open, its
 * own watchdog_timer looks at its transmit queues every watchdog_timeo.
 * A queue that is stopped and has sent nothing for longer than that gets
 * the driver's ndo_tx_timeout, once per timeout; that is how a driver
 * learns that its hardware stalled and resets it (e1000e schedules its
 * reset task there). The timer runs on the timer thread. */
#include <linux/jiffies.h>
#include <linux/netdevice.h>
#include <linux/spinlock.h>
#include <linux/timer.h>

#include "lx_net.h"

/* ndo_tx_timeout calls, for the traffic line */
unsigned long lx_tx_timeouts;

/* No transmit runs while the driver handles the timeout: each queue is
 * frozen under its lock, which the transmit thread holds around
 * ndo_start_xmit and checks for the frozen bit. */
static void lx_netwatch_freeze(struct net_device *dev, bool freeze)
{
	unsigned int i;

	for (i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *q = netdev_get_tx_queue(dev, i);

		spin_lock(&q->_xmit_lock);
		if (freeze)
			set_bit(__QUEUE_STATE_FROZEN, &q->state);
		else
			clear_bit(__QUEUE_STATE_FROZEN, &q->state);
		spin_unlock(&q->_xmit_lock);
		if (!freeze)
			netif_schedule_queue(q);
	}
}

static void lx_netwatch_fire(struct timer_list *t)
{
	struct net_device *dev = from_timer(dev, t, watchdog_timer);
	unsigned long now = READ_ONCE(jiffies), oldest = now, trans;
	unsigned int i, timedout_ms = 0;

	if (!netif_running(dev))
		return;
	if (netif_device_present(dev) && netif_carrier_ok(dev)) {
		for (i = 0; i < dev->num_tx_queues; i++) {
			struct netdev_queue *q = netdev_get_tx_queue(dev, i);

			if (!netif_xmit_stopped(q))
				continue;
			smp_mb();	/* as the driver's stop orders its trans_start */
			trans = READ_ONCE(q->trans_start);
			if (time_after(now, trans + dev->watchdog_timeo)) {
				timedout_ms = (now - trans) * MSEC_PER_SEC / HZ;
				atomic_long_inc(&q->trans_timeout);
				break;
			}
			if (time_after(oldest, trans))
				oldest = trans;
		}
		if (timedout_ms) {
			lx_log("[lx_net] ");
			lx_log(dev->name);
			lx_log(": NETDEV WATCHDOG: transmit queue ");
			lx_log_u(i);
			lx_log(" timed out ");
			lx_log_u(timedout_ms);
			lx_log(" ms\n");
			lx_netwatch_freeze(dev, true);
			dev->netdev_ops->ndo_tx_timeout(dev, i);
			lx_netwatch_freeze(dev, false);
			__atomic_add_fetch(&lx_tx_timeouts, 1, __ATOMIC_RELAXED);
		}
	}
	/* next look when the oldest stopped queue would time out */
	mod_timer(&dev->watchdog_timer, oldest + dev->watchdog_timeo);
}

/**
 * lx_netwatch_up() - arm the netdev watchdog of a device just opened
 * @dev: the device
 *
 * From lx_net_open(), RTNL released. A driver without ndo_tx_timeout is
 * not watched.
 */
void lx_netwatch_up(struct net_device *dev)
{
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	timer_setup(&dev->watchdog_timer, lx_netwatch_fire, 0);
	mod_timer(&dev->watchdog_timer, READ_ONCE(jiffies) + dev->watchdog_timeo);
}

/**
 * lx_netwatch_down() - end the netdev watchdog of a device about to stop
 * @dev: the device
 *
 * From unregister_netdev(), before ndo_stop, RTNL not held: the timer
 * neither runs nor is armed once it returns (it waits for a running one).
 */
void lx_netwatch_down(struct net_device *dev)
{
	if (dev->watchdog_timer.function != lx_netwatch_fire)
		return;
	timer_shutdown_sync(&dev->watchdog_timer);
	/* re-armed by the run the shutdown waited for; it fires nothing now */
	timer_delete(&dev->watchdog_timer);
}
