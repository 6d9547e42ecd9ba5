// SPDX-License-Identifier: GPL-2.0
/* A ring per queue pair (LX_NET_F_MQ) against qor-vfio's own host side:
 * which rings are attached, each ring's frames on its own queue and its
 * own transmit thread, each ring's notices naming it, and the teardown of
 * every ring's thread. Every case runs in a child process of its own. */
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/unaligned.h>
#include "ktest.h"
#include <kimpl/ring.h>
#include "kt_net.h"
#include <lx_test_hooks.h>

/* the stop's last step (lx_host.h), and the test broker's grants */
void lx_dma_release(void);
unsigned long long tb_dma_bus_of(const void *va);

#define KT_MQ_QUEUES 4
/* what qor-vfio's host side serves, with a ring per queue pair */
#define KT_MQ_HOST (LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX | LX_NET_F_VNET_HDR | LX_NET_F_BIG | \
		    LX_NET_F_OFFLOADS | LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED | LX_NET_F_MQ)

static const u8 kt_mq_mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x66 };

/* What the driver was handed, per transmit queue: frames carry their
 * ring and a sequence number behind the Ethernet header. */
static struct {
	volatile unsigned int n;		/* every frame; futex word */
	unsigned int per_queue[KT_MQ_QUEUES];
	unsigned int next_seq[KT_MQ_QUEUES][KT_MQ_QUEUES];	/* [queue][ring] */
	unsigned int order_errors;		/* a ring's frames out of order */
	unsigned int foreign;			/* ring q's frame on another queue */
	unsigned int wrong_thread;		/* ... or not sent by ring q's thread */
	unsigned int unlocked;			/* the queue's lock not held */
	volatile unsigned int hold_q;		/* queue + 1 whose frames the driver holds */
	volatile unsigned int in_xmit;		/* ... and holds one now; futex word */
	/* xmit_more as each ring's thread meets it (ring_mq_xmit_more) */
	bool more_test;
	volatile unsigned int in1, in0, read1;	/* futex words */
	int more[2][2];				/* [ring][seq] on entry; -1 unmet */
	int own[2];				/* each ring's thread has a view of its own */
	int more1_late;				/* ring 1's while ring 0's first is in */
} kt_mq;

static netdev_tx_t kt_mq_xmit(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int q = skb_get_queue_mapping(skb), ring, seq;
	char want[16];

	if (skb->len >= ETH_HLEN + 8 && q < KT_MQ_QUEUES) {
		ring = get_unaligned_le32(skb->data + ETH_HLEN);
		seq = get_unaligned_le32(skb->data + ETH_HLEN + 4);
		if (ring < KT_MQ_QUEUES) {
			if (seq != kt_mq.next_seq[q][ring])
				kt_mq.order_errors++;
			kt_mq.next_seq[q][ring] = seq + 1;
		}
		/* the kick's frames may go on a receiving thread (KICK_TX);
		 * the host's stream of these cases comes on the transmit
		 * thread's NET_TX_WAIT */
		snprintf(want, sizeof(want), ring ? "qor-xmit-%u" : "qor-xmit", ring);
		if (ring != q)
			kt_mq.foreign++;
		if (strcmp(lx_current()->name, want) && !kt_mq.wrong_thread++) {
			lx_log("[kt] sent by ");
			lx_log_line(lx_current()->name);
		}
		if (!spin_is_locked(&netdev_get_tx_queue(dev, q)->_xmit_lock))
			kt_mq.unlocked++;
		kt_mq.per_queue[q]++;
		if (kt_mq.more_test && q < 2 && ring == q && seq < 2) {
			kt_mq.more[q][seq] = netdev_xmit_more();
			kt_mq.own[q] = lx_os_percpu_own();
		}
		if (kt_mq.more_test && q == 1 && seq == 0) {
			/* ring 1's only frame: nothing more follows it */
			__atomic_store_n(&kt_mq.in1, 1, __ATOMIC_SEQ_CST);
			lx_os_futex_wake(&kt_mq.in1, 1);
			kt_wait_word(&kt_mq.in0, 1, 2000);
			kt_mq.more1_late = netdev_xmit_more();
			__atomic_store_n(&kt_mq.read1, 1, __ATOMIC_SEQ_CST);
			lx_os_futex_wake(&kt_mq.read1, 1);
		} else if (kt_mq.more_test && q == 0 && seq == 0) {
			/* the first of ring 0's two, told that more follows */
			__atomic_store_n(&kt_mq.in0, 1, __ATOMIC_SEQ_CST);
			lx_os_futex_wake(&kt_mq.in0, 1);
			kt_wait_word(&kt_mq.read1, 1, 2000);
		}
		if (READ_ONCE(kt_mq.hold_q) == q + 1) {
			/* a driver stuck in its transmit, until let go */
			__atomic_store_n(&kt_mq.in_xmit, 1, __ATOMIC_SEQ_CST);
			lx_os_futex_wake(&kt_mq.in_xmit, 1);
			KT_WAIT_UNTIL(!READ_ONCE(kt_mq.hold_q), KT_WAIT_MS);
			__atomic_store_n(&kt_mq.in_xmit, 0, __ATOMIC_SEQ_CST);
		}
	}
	consume_skb(skb);
	__atomic_add_fetch(&kt_mq.n, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_mq.n, 1);
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_mq_ops = {
	.ndo_start_xmit = kt_mq_xmit,
};

/* A device of txq and rxq queues up, the host giving `gives` rings and
 * attaching `takes` of them. */
static struct net_device *kt_mq_up(unsigned int txq, unsigned int rxq, unsigned int supported,
				   unsigned int gives, unsigned int takes)
{
	struct net_device *dev = alloc_etherdev_mqs(sizeof(struct kt_fake), txq, rxq);

	dev->netdev_ops = &kt_mq_ops;
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
	eth_hw_addr_set(dev, kt_mq_mac);
	memset(&kt_mq, 0, sizeof(kt_mq));
	tnh_install();
	tnh_use_ring_host(supported);
	tnh_set_queues(gives, takes);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);
	return dev;
}

/* Every ring up, each transmit thread asleep in the host: false when the
 * rings did not all attach. */
static bool kt_mq_up_idle(void)
{
	unsigned int q;

	kt_mq_up(KT_MQ_QUEUES, KT_MQ_QUEUES, KT_MQ_HOST, KT_MQ_QUEUES, KT_MQ_QUEUES);
	KT_EXPECT_EQ(lx_port_count, KT_MQ_QUEUES);
	if (lx_port_count != KT_MQ_QUEUES)
		return false;
	for (q = 0; q < KT_MQ_QUEUES; q++)
		KT_EXPECT(KT_WAIT_UNTIL(__atomic_load_n(&lx_ports[q].wake_ext->xmit_sleeping, __ATOMIC_SEQ_CST) ==
					LX_NET_XMIT_IN_HOST, KT_WAIT_MS));
	return true;
}

/* The host's frame number seq of ring `ring`, its metadata first. */
static unsigned int kt_mq_frame(u8 *buf, unsigned int ring, unsigned int seq)
{
	u8 *f = buf + sizeof(struct lx_net_vhdr);

	memset(buf, 0, sizeof(struct lx_net_vhdr) + 60);
	memcpy(f, kt_mq_mac, ETH_ALEN);
	memset(f + ETH_ALEN, 0x02, ETH_ALEN);
	f[12] = 0x88, f[13] = 0xb5;	/* local experimental */
	put_unaligned_le32(ring, f + ETH_HLEN);
	put_unaligned_le32(seq, f + ETH_HLEN + 4);
	return sizeof(struct lx_net_vhdr) + 60;
}

/* A frame the driver received on RX queue q (recorded as igb records it). */
static struct sk_buff *kt_mq_rx(struct net_device *dev, unsigned int q, unsigned int seq)
{
	struct sk_buff *skb = __netdev_alloc_skb(dev, 60, GFP_KERNEL);
	u8 *p = skb_put(skb, 60);

	memset(p, 0, 60);
	p[0] = 0x02;
	p[12] = 0x88, p[13] = 0xb5;
	put_unaligned_le32(q, p + ETH_HLEN);
	put_unaligned_le32(seq, p + ETH_HLEN + 4);
	eth_type_trans(skb, dev);
	skb_record_rx_queue(skb, q);
	return skb;
}

/* the next frame ring q's host side drained: its RX queue, seq in *seq */
static int kt_mq_host_got(unsigned int q, unsigned int *seq)
{
	u8 got[128];
	int n = tnh_host_recv_q(q, got, sizeof(got), KT_WAIT_MS);
	const u8 *f = got + sizeof(struct lx_net_vhdr);

	if (n < (int)(sizeof(struct lx_net_vhdr) + ETH_HLEN + 8))
		return -1;
	*seq = get_unaligned_le32(f + ETH_HLEN + 4);
	return (int)get_unaligned_le32(f + ETH_HLEN);
}

/* A ring per queue pair: each further ring with ring 0's features but
 * the configuration and posted TX; received frames in the ring of their
 * RX queue with that ring's kick, the host's frames of ring q sent on TX
 * queue q by ring q's thread, whose waits in the host name it. */
KTEST_FN(ring_mq_each_ring_its_queue)
{
	static u8 buf[128];
	struct net_device *dev = kt_mq_up(KT_MQ_QUEUES, KT_MQ_QUEUES, KT_MQ_HOST, 8, 8);
	unsigned int q, seq, kicks[KT_MQ_QUEUES];

	KT_EXPECT(tnh_rec()->attach_a3 & LX_NET_F_MQ);
	KT_EXPECT_EQ(lx_port_count, KT_MQ_QUEUES);
	KT_EXPECT_EQ(tnh_rings(), KT_MQ_QUEUES);
	KT_EXPECT(lx_has(&lx_ports[0], LX_NET_F_MQ | LX_NET_F_TX_POSTED));
	for (q = 1; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT(lx_ports[q].ring && lx_ports[q].ring != lx_ports[0].ring);
		KT_EXPECT_EQ(lx_ports[q].features, lx_ports[0].features & ~(LX_NET_F_CONF | LX_NET_F_TX_POSTED));
		KT_EXPECT_EQ(lx_ports[q].tx_slots, LX_NET_MQ_TX_SLOTS);
		KT_EXPECT_EQ(lx_ports[q].rx_slots, LX_NET_MQ_RX_SLOTS);
	}

	/* RX: queue q's frames in ring q, each ring kicked for its own */
	for (q = 0; q < KT_MQ_QUEUES; q++)
		kicks[q] = tnh_rec()->ring_kicks[q];
	for (seq = 0; seq < 3; seq++)
		for (q = 0; q < KT_MQ_QUEUES; q++)
			lx_rx_deliver(kt_mq_rx(dev, q, seq));
	lx_rx_flush();
	for (q = 0; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT_EQ(lx_ports[q].count.rx_frames, 3);
		KT_EXPECT_EQ(tnh_rec()->ring_kicks[q], kicks[q] + 1);
		for (seq = 0; seq < 3; seq++) {
			unsigned int got_seq = ~0u;

			KT_EXPECT_EQ(kt_mq_host_got(q, &got_seq), (int)q);
			KT_EXPECT_EQ(got_seq, seq);
		}
	}

	/* TX: ring q's frames on queue q, from ring q's thread */
	for (seq = 0; seq < 5; seq++)
		for (q = 0; q < KT_MQ_QUEUES; q++)
			tnh_host_send_q(q, buf, kt_mq_frame(buf, q, seq));
	KT_EXPECT(kt_wait_word(&kt_mq.n, 5 * KT_MQ_QUEUES, KT_WAIT_MS));
	for (q = 0; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT_EQ(kt_mq.per_queue[q], 5);
		/* counted once ndo_start_xmit returned, after the driver's count */
		KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[q].count.tx_frames) == 5, KT_WAIT_MS));
		/* each transmit thread waits in the host for its own ring */
		KT_EXPECT(tnh_rec()->ring_tx_waits[q] > 0);
	}
	KT_EXPECT_EQ(kt_mq.foreign, 0);
	KT_EXPECT_EQ(kt_mq.wrong_thread, 0);
	KT_EXPECT_EQ(kt_mq.unlocked, 0);
	KT_EXPECT_EQ(kt_mq.order_errors, 0);
	KT_EXPECT_EQ(tnh_host_bad_index(), 0);
	lx_net_stats_log();
}

/* A wake of TX queue q reaches ring q's transmit thread alone, where it
 * waits in the host: NET_TX_WAKE names ring q. */
KTEST_FN(ring_mq_wake_names_its_ring)
{
	struct net_device *dev = kt_mq_up(KT_MQ_QUEUES, KT_MQ_QUEUES, KT_MQ_HOST, KT_MQ_QUEUES, KT_MQ_QUEUES);
	unsigned int q, wakes[KT_MQ_QUEUES];

	for (q = 0; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT(KT_WAIT_UNTIL(__atomic_load_n(&lx_ports[q].wake_ext->xmit_sleeping, __ATOMIC_SEQ_CST) ==
					LX_NET_XMIT_IN_HOST, KT_WAIT_MS));
		wakes[q] = tnh_rec()->ring_tx_wakes[q];
	}
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 2));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(tnh_rec()->ring_tx_wakes[2]) == wakes[2] + 1, KT_WAIT_MS));
	for (q = 0; q < KT_MQ_QUEUES; q++)
		if (q != 2)
			KT_EXPECT_EQ(tnh_rec()->ring_tx_wakes[q], wakes[q]);
}

/* half of ring 0's posted TX slots, which the NIC may hold */
#define KT_MQ_POSTED_HALF (LX_NET_POSTED_TX_SLOTS * LX_NET_SLOT_BYTES / 2)

/* Rings: min(the host's, the device's TX and RX queues); a host that
 * attaches fewer than it said leaves those that it did; received frames
 * of the other queues share the rings. Only queue 0 sends from ring 0's
 * posted slots: it may have half of them in flight, and every other
 * queue keeps Linux's byte-queue limit, its frames copied or not sent. */
static void kt_mq_counts(unsigned int txq, unsigned int rxq, unsigned int gives, unsigned int takes,
			 unsigned int rings)
{
	struct net_device *dev = kt_mq_up(txq, rxq, KT_MQ_HOST, gives, takes);
	unsigned int q, seq;

	KT_EXPECT_EQ(lx_port_count, rings);
	KT_EXPECT_EQ(tnh_rings(), rings);
	KT_EXPECT(lx_ports[0].tx.posted);
	KT_EXPECT_EQ(netdev_get_tx_queue(dev, 0)->dql.max_limit, KT_MQ_POSTED_HALF);
	for (q = 1; q < txq; q++)
		KT_EXPECT_EQ(netdev_get_tx_queue(dev, q)->dql.max_limit, DQL_MAX_LIMIT);
	for (q = 0; q < rxq; q++)
		lx_rx_deliver(kt_mq_rx(dev, q, q / rings));
	lx_rx_flush();
	for (q = 0; q < rxq; q++)
		KT_EXPECT_EQ(kt_mq_host_got(q % rings, &seq), (int)q);
}

KTEST_FN(ring_mq_counts)
{
	kt_mq_counts(4, 4, 2, 2, 2);	/* the host gives fewer */
	lx_net_stats_log();
}

KTEST_FN(ring_mq_counts_rx_fewer)
{
	kt_mq_counts(4, 3, 8, 8, 3);	/* the device receives on fewer */
}

KTEST_FN(ring_mq_counts_host_refuses)
{
	kt_mq_counts(4, 4, 4, 2, 2);	/* ring 2 refused */
}

/* A host without the feature gets one ring, the plain ops (every ring
 * argument 0) and frames of every queue in it; the one ring sends on the
 * queue the flow picks. */
KTEST_FN(ring_mq_host_without)
{
	static u8 buf[128];
	struct net_device *dev = kt_mq_up(KT_MQ_QUEUES, KT_MQ_QUEUES, KT_MQ_HOST & ~LX_NET_F_MQ, 8, 8);
	unsigned int q, seq;

	KT_EXPECT(tnh_rec()->attach_a3 & LX_NET_F_MQ);
	KT_EXPECT(!lx_has(&lx_ports[0], LX_NET_F_MQ));
	KT_EXPECT_EQ(lx_port_count, 1);
	KT_EXPECT_EQ(tnh_rings(), 1);
	KT_EXPECT_EQ(tnh_rec()->attach_calls, 1);
	/* every queue sends from the posted slots: they share the half */
	KT_EXPECT(lx_ports[0].tx.posted);
	for (q = 0; q < KT_MQ_QUEUES; q++)
		KT_EXPECT_EQ(netdev_get_tx_queue(dev, q)->dql.max_limit, KT_MQ_POSTED_HALF / KT_MQ_QUEUES);
	for (q = 0; q < KT_MQ_QUEUES; q++)
		lx_rx_deliver(kt_mq_rx(dev, q, q));
	lx_rx_flush();
	for (q = 0; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT_EQ(kt_mq_host_got(0, &seq), (int)q);
		KT_EXPECT_EQ(seq, q);
	}
	for (q = 1; q < TNH_RINGS; q++)
		KT_EXPECT_EQ(tnh_rec()->ring_kicks[q] + tnh_rec()->ring_tx_waits[q] + tnh_rec()->ring_tx_wakes[q], 0);
	tnh_host_send_q(0, buf, kt_mq_frame(buf, 0, 0));
	KT_EXPECT(kt_wait_word(&kt_mq.n, 1, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_mq.wrong_thread, 0);
}

/* A device of one queue pair does not offer the feature: the host sees
 * the offer of before. */
KTEST_FN(ring_mq_single_queue_offers_none)
{
	kt_mq_up(1, 1, KT_MQ_HOST, 8, 8);
	KT_EXPECT(!(tnh_rec()->attach_a3 & LX_NET_F_MQ));
	KT_EXPECT_EQ(lx_port_count, 1);
}

/* Every ring streams at once, each from its own thread, received and
 * sent: each ring's frames arrive whole and in order on its own queue
 * and at its own host side, and unregistering the device ends every
 * ring's transmit thread before the driver stops. */
#define KT_MQ_STREAM 400

struct kt_mq_rx_arg {
	struct net_device *dev;
	unsigned int q;
	volatile unsigned int done;
};

/* as an interrupt thread polls its queue: deliveries, then the flush */
static void kt_mq_rx_thread(void *arg)
{
	struct kt_mq_rx_arg *a = arg;
	unsigned int seq;

	for (seq = 0; seq < KT_MQ_STREAM; seq++) {
		lx_rx_deliver(kt_mq_rx(a->dev, a->q, seq));
		/* the kick's answer: TX frames for this thread to send */
		if (seq % 8 == 7 && lx_rx_flush())
			lx_xmit_here();
	}
	if (lx_rx_flush())
		lx_xmit_here();
	__atomic_store_n(&a->done, 1, __ATOMIC_RELEASE);
	lx_os_futex_wake(&a->done, 1);
}

KTEST_FN(ring_mq_streams)
{
	static u8 buf[128];
	static struct kt_mq_rx_arg rx[KT_MQ_QUEUES];
	struct net_device *dev = kt_mq_up(KT_MQ_QUEUES, KT_MQ_QUEUES, KT_MQ_HOST, KT_MQ_QUEUES, KT_MQ_QUEUES);
	unsigned int q, seq, got[KT_MQ_QUEUES] = { 0 }, bad = 0, sent = 0;

	for (q = 0; q < KT_MQ_QUEUES; q++) {
		rx[q].dev = dev;
		rx[q].q = q;
		KT_EXPECT_EQ(lx_os_thread_create(kt_mq_rx_thread, &rx[q]), 0);
	}
	/* the host's side interleaves the rings */
	for (seq = 0; seq < KT_MQ_STREAM; seq++)
		for (q = 0; q < KT_MQ_QUEUES; q++) {
			tnh_host_send_q(q, buf, kt_mq_frame(buf, q, seq));
			sent++;
			/* within the sockets' room: let the rings catch up */
			if (sent % 256 == 0)
				kt_wait_word(&kt_mq.n, sent - 128, KT_WAIT_MS);
		}
	/* what the host drained, per ring, in order */
	for (q = 0; q < KT_MQ_QUEUES; q++) {
		for (seq = 0; seq < KT_MQ_STREAM; seq++) {
			unsigned int s = ~0u;

			if (kt_mq_host_got(q, &s) != (int)q || s != seq)
				bad++;
			else
				got[q]++;
		}
		KT_EXPECT(kt_wait_word(&rx[q].done, 1, KT_WAIT_MS));
	}
	KT_EXPECT_EQ(bad, 0);
	for (q = 0; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT_EQ(got[q], KT_MQ_STREAM);
		KT_EXPECT_EQ(lx_ports[q].count.rx_frames, KT_MQ_STREAM);
	}
	KT_EXPECT(kt_wait_word(&kt_mq.n, KT_MQ_STREAM * KT_MQ_QUEUES, KT_WAIT_MS));
	for (q = 0; q < KT_MQ_QUEUES; q++)
		KT_EXPECT_EQ(kt_mq.per_queue[q], KT_MQ_STREAM);
	KT_EXPECT_EQ(kt_mq.foreign, 0);
	KT_EXPECT_EQ(kt_mq.order_errors, 0);
	KT_EXPECT_EQ(kt_mq.unlocked, 0);
	KT_EXPECT_EQ(tnh_host_bad_index(), 0);

	unregister_netdev(dev);
	for (q = 0; q < KT_MQ_QUEUES; q++)
		KT_EXPECT(lx_ports[q].tx.task && __atomic_load_n(&lx_ports[q].tx.task->exited, __ATOMIC_ACQUIRE));
}

/* The stop hands every ring's DMA memory back, as it does ring 0's (in
 * the page arena): each further ring pins an area of its own. */
KTEST_FN(ring_mq_stop_releases_every_ring)
{
	struct net_device *dev = kt_mq_up(KT_MQ_QUEUES, KT_MQ_QUEUES, KT_MQ_HOST, KT_MQ_QUEUES, KT_MQ_QUEUES);
	unsigned int q;

	KT_EXPECT_EQ(lx_port_count, KT_MQ_QUEUES);
	for (q = 0; q < KT_MQ_QUEUES; q++)
		KT_EXPECT(tb_dma_bus_of(lx_ports[q].ring) != 0);
	unregister_netdev(dev);
	lx_dma_release();
	for (q = 0; q < KT_MQ_QUEUES; q++)
		if (tb_dma_bus_of(lx_ports[q].ring)) {
			lx_log("[kt] still DMA memory after the stop: ring ");
			lx_log_u(q);
			lx_log("\n");
			KT_EXPECT(0);
		}
}

/* The host's down and up with a ring per queue pair: while the device is
 * closed every ring drops what its host side sends, and after the open
 * every ring sends on its queue again. */
static int kt_mq_open(struct net_device *dev)
{
	netif_tx_start_all_queues(dev);
	return 0;
}

static int kt_mq_stop(struct net_device *dev)
{
	return 0;
}

static const struct net_device_ops kt_mq_admin_ops = {
	.ndo_open = kt_mq_open,
	.ndo_stop = kt_mq_stop,
	.ndo_start_xmit = kt_mq_xmit,
};

static void kt_mq_admin(bool down)
{
	struct lx_net_conf *c = tnh_conf();
	unsigned int gen = c->gen + 1;

	c->mtu = 1500;
	c->flags = down ? LX_NET_CONF_DOWN : 0;
	__atomic_store_n(&c->gen, gen, __ATOMIC_SEQ_CST);
	tnh_conf_kick();
	KT_EXPECT(kt_wait_word(&c->applied, gen, KT_WAIT_MS));
}

KTEST_FN(ring_mq_down_up)
{
	static u8 buf[128];
	struct net_device *dev = alloc_etherdev_mqs(sizeof(struct kt_fake), KT_MQ_QUEUES, KT_MQ_QUEUES);
	unsigned int q, seq, round;

	dev->netdev_ops = &kt_mq_admin_ops;
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
	eth_hw_addr_set(dev, kt_mq_mac);
	memset(&kt_mq, 0, sizeof(kt_mq));
	tnh_install();
	tnh_use_ring_host(KT_MQ_HOST | LX_NET_F_CONF);
	tnh_set_queues(KT_MQ_QUEUES, KT_MQ_QUEUES);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT_EQ(lx_port_count, KT_MQ_QUEUES);
	if (!tnh_conf() || lx_port_count != KT_MQ_QUEUES)
		return;
	for (round = 0, seq = 0; round < 3; round++) {
		kt_mq_admin(true);
		KT_EXPECT(!netif_running(dev));
		for (q = 0; q < KT_MQ_QUEUES; q++)
			tnh_host_send_q(q, buf, kt_mq_frame(buf, q, 1000 + round));
		for (q = 0; q < KT_MQ_QUEUES; q++)
			KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[q].count.tx_down) == round + 1, KT_WAIT_MS));
		kt_mq_admin(false);
		KT_EXPECT(netif_running(dev));
		for (q = 0; q < KT_MQ_QUEUES; q++)
			tnh_host_send_q(q, buf, kt_mq_frame(buf, q, seq));
		seq++;
		KT_EXPECT(kt_wait_word(&kt_mq.n, seq * KT_MQ_QUEUES, KT_WAIT_MS));
	}
	for (q = 0; q < KT_MQ_QUEUES; q++) {
		KT_EXPECT_EQ(kt_mq.per_queue[q], seq);
		KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[q].count.tx_frames) == seq, KT_WAIT_MS));
	}
	KT_EXPECT_EQ(kt_mq.foreign, 0);
	unregister_netdev(dev);
}

/* The watchdog's question with a ring per queue pair: a transmit thread
 * stuck in the driver is seen at the second look, whichever ring's. */
KTEST_FN(ring_mq_stuck_xmit)
{
	static u8 buf[128];

	if (!kt_mq_up_idle())
		return;
	KT_EXPECT_EQ(lx_net_alive(), 1);
	KT_EXPECT_EQ(lx_net_alive(), 1);

	WRITE_ONCE(kt_mq.hold_q, 3);
	tnh_host_send_q(2, buf, kt_mq_frame(buf, 2, 0));
	KT_EXPECT(kt_wait_word(&kt_mq.in_xmit, 1, KT_WAIT_MS));
	/* it moved since the last look, then stayed inside the driver */
	KT_EXPECT_EQ(lx_net_alive(), 1);
	KT_EXPECT_EQ(lx_net_alive(), 0);
	WRITE_ONCE(kt_mq.hold_q, 0);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[2].count.tx_frames) == 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(__atomic_load_n(&lx_ports[2].wake_ext->xmit_sleeping, __ATOMIC_SEQ_CST) ==
				LX_NET_XMIT_IN_HOST, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_net_alive(), 1);
}

/* Threads that hold every per-CPU view until let go, so that the threads
 * started meanwhile share the one copy. */
static struct {
	volatile unsigned int started, release;	/* futex words */
	int last_own;
} kt_mq_views;

static void kt_mq_view_holder(void *arg)
{
	__atomic_store_n(&kt_mq_views.last_own, lx_os_percpu_own(), __ATOMIC_SEQ_CST);
	__atomic_add_fetch(&kt_mq_views.started, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_mq_views.started, 1);
	while (!__atomic_load_n(&kt_mq_views.release, __ATOMIC_SEQ_CST))
		lx_os_futex_wait(&kt_mq_views.release, 0, -1);
}

/* true once a holder found no view left */
static bool kt_mq_take_every_view(void)
{
	unsigned int i;

	for (i = 0; i < 80; i++) {
		if (lx_os_thread_create(kt_mq_view_holder, NULL) != 0 ||
		    !kt_wait_word(&kt_mq_views.started, i + 1, KT_WAIT_MS))
			return false;
		if (!__atomic_load_n(&kt_mq_views.last_own, __ATOMIC_SEQ_CST))
			return true;
	}
	return false;
}

static void kt_mq_give_views_back(void)
{
	__atomic_store_n(&kt_mq_views.release, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_mq_views.release, 0x7fffffff);
}

/* xmit_more is each ring's own, as each CPU's is in Linux: a driver told
 * that more follows leaves its tail register alone, so a ring's last frame
 * must not hear "more" from a batch of another ring sent meanwhile on
 * another thread, and a ring's batch still tells it that more follows.
 * Transmit threads started while no per-CPU view was free share the one
 * copy: then no ring's frame hears "more", not even within a batch. */
static void kt_mq_xmit_more_case(bool views)
{
	static u8 buf[128];
	bool up;

	if (!views)
		KT_EXPECT(kt_mq_take_every_view());
	up = kt_mq_up_idle();
	if (!views)
		kt_mq_give_views_back();
	if (!up)
		return;
	kt_mq.more_test = true;
	memset(kt_mq.more, 0xff, sizeof(kt_mq.more));
	kt_mq.more1_late = -1;
	/* ring 1's single frame, in the driver until ring 0's batch is */
	tnh_host_send_q(1, buf, kt_mq_frame(buf, 1, 0));
	KT_EXPECT(kt_wait_word(&kt_mq.in1, 1, KT_WAIT_MS));
	/* ring 0's two frames, placed together: its thread takes them in one
	 * batch once the hold ends */
	tnh_host_hold_pull(1);
	netif_tx_wake_queue(netdev_get_tx_queue(lx_bridged, 0));
	KT_EXPECT(KT_WAIT_UNTIL(tnh_host_held(0), KT_WAIT_MS));
	tnh_host_send_q(0, buf, kt_mq_frame(buf, 0, 0));
	tnh_host_send_q(0, buf, kt_mq_frame(buf, 0, 1));
	tnh_host_hold_pull(0);
	KT_EXPECT(kt_wait_word(&kt_mq.n, 3, KT_WAIT_MS));
	/* ring 1's frame heard nothing follows, also while ring 0's first
	 * was in the driver with "more"; ring 0's last ended its batch */
	KT_EXPECT_EQ(kt_mq.more[1][0], 0);
	KT_EXPECT_EQ(kt_mq.more1_late, 0);
	KT_EXPECT_EQ(kt_mq.more[0][0], views);
	KT_EXPECT_EQ(kt_mq.more[0][1], 0);
	KT_EXPECT_EQ(kt_mq.own[0], views);
	KT_EXPECT_EQ(kt_mq.own[1], views);
}

KTEST_FN(ring_mq_xmit_more)
{
	kt_mq_xmit_more_case(true);
}

KTEST_FN(ring_mq_xmit_more_shared)
{
	kt_mq_xmit_more_case(false);
}
