/* Shared by the net device, NAPI and host ring parts of lx_emul/kimpl. */
#ifndef LX_NET_H
#define LX_NET_H

#include <linux/bitops.h>
#include <linux/netdevice.h>

#include <lx_kshim.h>
#include <lx_broker.h>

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

/* ndo_open under RTNL, with its log lines: 0, or the driver's result */
int lx_net_open(struct net_device *dev);
/* NET_LINK(up), sent again until the host takes it (ring_notify.c) */
void lx_net_link(int up);
/* a received TCP segment onto the poll's super-frame; false when it was
 * handed over as a frame of its own */
bool lx_rx_gro(struct sk_buff *skb);

#endif
