/* SPDX-License-Identifier: GPL-2.0 */
/* Net devices, NAPI and the host ring as the rest of lx_emul/kimpl (and its
 * tests) sees them. */
#ifndef LX_NET_H
#define LX_NET_H

#include <linux/bitops.h>
#include <linux/netdevice.h>

#include <lx_kshim.h>
#include <lx_broker.h>

/* registered net devices, in registration order */
#define LX_MAX_NETDEVS 2
extern struct net_device *lx_netdevs[LX_MAX_NETDEVS];
extern int lx_netdev_count;

/* the device attached to the host ring (lx_net_bridge); null until
 * attachment, and again once it is unregistered */
extern struct net_device *lx_bridged;

/* the driver's ethtool statistics of dev, one call each; RTNL held */
void lx_ethstats_each_locked(struct net_device *dev, void (*fn)(void *ctx, const char *name, unsigned long long v),
			     void *ctx);
/* a received frame into the next RX slot; always consumes the buffer */
void lx_rx_deliver(struct sk_buff *skb);
/* the end of a poll: its super-frame goes out, and NET_RX_KICK when
 * frames were placed since the last one; true when the kick's answer
 * left TX frames for the caller to send */
bool lx_rx_flush(void);
/* wakes the transmit thread: the queue may move again */
void lx_xmit_wake(void);
/* sends, on the calling thread, the TX frames the host placed for it */
void lx_xmit_here(void);
/* From here on the calling thread polls the NAPI instances it schedules
 * itself, when it calls lx_napi_poll_here (interrupt threads). */
void lx_napi_poll_here_begin(void);
void lx_napi_poll_here(void);
/* the netdev watchdog (lx_netwatch): armed at open, ended before the stop */
void lx_netwatch_up(struct net_device *dev);
void lx_netwatch_down(struct net_device *dev);
extern unsigned long lx_tx_timeouts;

/* the queue states that keep the transmit thread from sending */
#define LX_TXQ_STOPPED (BIT(__QUEUE_STATE_DRV_XOFF) | BIT(__QUEUE_STATE_STACK_XOFF) | \
			BIT(__QUEUE_STATE_FROZEN))

static inline long lx_net_broker(long op, long a0)
{
	return lx_broker_call(op, a0, 0, 0, 0);
}

static inline bool lx_is_bridged(const struct net_device *dev)
{
	return dev && __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE) == dev;
}

/* What the net core tells the attachment of its bridged device, as Linux's
 * netdev notifiers tell their listeners: the core calls these and knows
 * nothing else of the host ring. Called on the thread of the change. */
struct lx_bridge_ops {
	/* the carrier changed (on: true), or the device goes (false) */
	void (*carrier)(struct net_device *dev, bool on);
	/* a transmit queue (its index; -1: any of them) may move again */
	void (*xmit_wake)(struct net_device *dev, int queue);
	/* before the driver stops: nothing may transmit once it returns */
	void (*stop_xmit)(struct net_device *dev);
};

/**
 * lx_net_bridge() - make dev the device attached to the host ring
 * @dev: an open, registered device
 * @ops: what the core calls on its changes, for as long as it stays
 *
 * Called once, at attachment, from the bring-up (main thread) before the
 * attachment's threads start; dev is lx_bridged from then on, until
 * unregister_netdev lets it go.
 */
void lx_net_bridge(struct net_device *dev, const struct lx_bridge_ops *ops);

/**
 * lx_net_open() - open a registered device as dev_open does
 * @dev: the device
 *
 * ndo_open under RTNL, with the "[lx_net] opening" and "ndo_open returned"
 * lines; on success the device is running and up and its netdev watchdog
 * armed. Main thread, RTNL not held.
 *
 * Return: 0, or the driver's result.
 */
int lx_net_open(struct net_device *dev);
/* a received TCP segment onto the poll's super-frame; false when it was
 * handed over as a frame of its own */
bool lx_rx_gro(struct sk_buff *skb);

#endif
