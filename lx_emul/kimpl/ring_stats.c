// SPDX-License-Identifier: GPL-2.0
/* The traffic line: the ring's counters every five seconds and on request. */
#include <linux/netdevice.h>

#include "ring.h"

void lx_net_stats_log(void)
{
	struct net_device *br = __atomic_load_n(&lx_bridged, __ATOMIC_ACQUIRE);
	struct lx_net_ring *r = __atomic_load_n(&lx_port.ring, __ATOMIC_ACQUIRE);

	lx_log("[lx_net] rx frames ");
	lx_log_u(lx_port.count.rx_frames);
	lx_log(" rx dropped ");
	lx_log_u(lx_port.count.rx_dropped);
	lx_log(" tx frames ");
	lx_log_u(lx_port.count.tx_frames);
	lx_log(" tx busy ");
	lx_log_u(lx_port.count.tx_busy);
	if (br && r) {
		struct netdev_queue *q = netdev_get_tx_queue(br, 0);

		lx_log(" | txq state ");
		lx_log_hex(READ_ONCE(q->state));
		lx_log(" dql queued ");
		lx_log_u(READ_ONCE(q->dql.num_queued));
		lx_log(" completed ");
		lx_log_u(READ_ONCE(q->dql.num_completed));
		lx_log(" limit ");
		lx_log_u(READ_ONCE(q->dql.limit));
		lx_log(" ring prod ");
		lx_log_u(READ_ONCE(r->tx_prod));
		lx_log(" cons ");
		lx_log_u(READ_ONCE(r->tx_cons));
		lx_log(" kdrops ");
		lx_log_u(READ_ONCE(r->tx_drops));
		lx_log(" xmit loops ");
		lx_log_u(READ_ONCE(lx_port.count.xmit_loops));
		lx_log(" waits ");
		lx_log_u(READ_ONCE(lx_port.count.xmit_waits));
		if (lx_port.features) {
			/* a super-frame is one ring frame but many on the wire */
			lx_log(" | features ");
			lx_log_hex(lx_port.features);
			lx_log(" tx segs ");
			lx_log_u(READ_ONCE(lx_port.count.tx_segs));
			lx_log(" rx segs ");
			lx_log_u(READ_ONCE(lx_port.count.rx_segs));
			lx_log(" tx bad ");
			lx_log_u(READ_ONCE(lx_port.count.tx_bad));
		}
		if (lx_port.tx.posted || lx_port.rx.posted) {
			/* frames sent from their own slots, RX slots that referred */
			lx_log(" | posted tx ");
			lx_log_u(READ_ONCE(lx_port.count.tx_posted_frames));
			lx_log(" rx ");
			lx_log_u(READ_ONCE(lx_port.count.rx_refs));
		}
		if (READ_ONCE(lx_tx_timeouts)) {
			lx_log(" | tx timeouts ");
			lx_log_u(READ_ONCE(lx_tx_timeouts));
		}
	}
	lx_log("\n");
}
