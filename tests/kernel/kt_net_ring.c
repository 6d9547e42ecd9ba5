// SPDX-License-Identifier: GPL-2.0
/* The host attachment: bring-up, the receive hand-over, the transmit and
 * tick threads, with the test host of tests/support/test_net_host.cc on the
 * other side of the ring. Attachment is never undone, so every case runs in
 * a child process of its own. */
#include <linux/etherdevice.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/unaligned.h>
#include <net/checksum.h>
#include <net/tcp.h>
#include "ktest.h"
#include <kimpl/ring.h>
#include "kt_net.h"
#include "kt_pci.h"

static const u8 kt_mac_a[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
static const u8 kt_mac_b[ETH_ALEN] = { 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };

static struct net_device *kt_ring_up(void)
{
	struct net_device *dev = kt_fake_dev(kt_mac_a, 0);

	tnh_install();
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev && lx_ports[0].ring != NULL && tnh_ring() == lx_ports[0].ring);
	return dev;
}

static u8 kt_pattern(unsigned int i, unsigned int seed)
{
	return (u8)(i * 7 + seed);
}

/* A received frame of `total` bytes (link header included) as the driver
 * hands it over: pulled by eth_type_trans, or not. */
static struct sk_buff *kt_rx_frame(struct net_device *dev, unsigned int total, bool pull,
				   unsigned int seed)
{
	struct sk_buff *skb = __netdev_alloc_skb(dev, total, GFP_KERNEL);
	u8 *p = skb_put(skb, total);
	unsigned int i;

	for (i = 0; i < total; i++)
		p[i] = kt_pattern(i, seed);
	p[0] = 0x02;	/* unicast */
	p[12] = 0x08;
	p[13] = 0x00;
	if (pull)
		eth_type_trans(skb, dev);
	return skb;
}

static bool kt_rx_matches(const u8 *got, unsigned int total, unsigned int seed)
{
	unsigned int i;

	for (i = 14; i < total; i++)
		if (got[i] != kt_pattern(i, seed))
			return false;
	return got[0] == 0x02 && got[12] == 0x08 && got[13] == 0x00;
}

/* A TX frame for the host to produce. */
static void kt_tx_frame(u8 *f, unsigned int len, unsigned int seed)
{
	unsigned int i;

	for (i = 0; i < len; i++)
		f[i] = kt_pattern(i, seed);
	if (len >= 14) {
		f[12] = 0x08;
		f[13] = 0x06;
	}
}

/* ---- bring-up ---- */

KTEST_FN(ring_bringup)
{
	struct net_device *a = kt_fake_dev(kt_mac_b, -ENODEV);
	struct net_device *b = kt_fake_dev(kt_mac_a, 0);
	struct sk_buff *early;
	struct lx_net_ring *r;

	tnh_install();
	KT_EXPECT_EQ(register_netdev(a), 0);
	KT_EXPECT_EQ(register_netdev(b), 0);

	/* before attachment: short traffic line, nothing kicked or counted */
	lx_net_stats_log();
	lx_xmit_wake();
	early = kt_rx_frame(b, 60, true, 1);
	skb_get(early);
	lx_rx_deliver(early);
	KT_EXPECT_EQ(refcount_read(&early->users), 1);
	consume_skb(early);
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames + lx_ports[0].count.rx_dropped, 0);

	lx_net_bringup_all();
	r = lx_ports[0].ring;
	KT_EXPECT_EQ(kt_fake_of(a)->opened, 1);
	KT_EXPECT(!netif_running(a) && !(a->flags & IFF_UP));
	KT_EXPECT(netif_running(b) && (b->flags & IFF_UP));
	KT_EXPECT(lx_bridged == b);
	KT_EXPECT(r != NULL && (void *)r == (void *)tnh_rec()->attach_va);
	KT_EXPECT(lx_ports[0].tx_data == (u8 *)r + 0x1000 && lx_ports[0].rx_data == (u8 *)r + 0x21000);
	KT_EXPECT_EQ(tnh_rec()->attach_calls, 1);
	KT_EXPECT_EQ(tnh_rec()->attach_mac_lo, 0x33221102);
	KT_EXPECT_EQ(tnh_rec()->attach_mac_hi, 0x5544);
	/* the offer: what any device backs; this host answers nothing */
	KT_EXPECT_EQ(tnh_rec()->attach_a3, LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX | LX_NET_F_VNET_HDR |
					    LX_NET_F_CONF);
	KT_EXPECT_EQ(lx_ports[0].features, 0);
	/* carrier was not marked off: reported up at once */
	KT_EXPECT_EQ(tnh_rec()->link_calls, 1);
	KT_EXPECT_EQ(tnh_rec()->link_state[0], 1);
	KT_EXPECT(lx_ports[0].tx.task && !strcmp(lx_ports[0].tx.task->name, "qor-xmit"));
	KT_EXPECT(lx_ports[0].tick_task && !strcmp(lx_ports[0].tick_task->name, "qor-nettick"));
	/* both threads run: the first tick arrives */
	KT_EXPECT(tnh_wait(&tnh_rec()->ticks, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_waits) >= 1, KT_WAIT_MS));
	lx_net_stats_log();
}

/* The first device's NET_ATTACH is refused, with features and without:
 * the next one is attached, asked with features first; a device whose
 * carrier is off is not reported up until carrier comes. */
KTEST_FN(ring_attach_refused)
{
	struct net_device *a = kt_fake_dev(kt_mac_a, 0);
	struct net_device *b = kt_fake_dev(kt_mac_b, 0);

	tnh_install();
	tb_refuse(LX_BROKER_NET_ATTACH, 2, -5);
	register_netdev(a);
	register_netdev(b);
	netif_carrier_off(b);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == b);
	KT_EXPECT(netif_running(a) && netif_running(b));
	KT_EXPECT_EQ(tb_count(LX_BROKER_NET_ATTACH), 3);
	KT_EXPECT(tnh_rec()->attach_a3 != 0);
	KT_EXPECT_EQ(tnh_rec()->attach_mac_lo, 0xccbbaa02);
	KT_EXPECT_EQ(tnh_rec()->attach_mac_hi, 0xeedd);
	KT_EXPECT_EQ(tnh_rec()->link_calls, 0);

	netif_carrier_off(a);	/* not the bridged device: no call */
	netif_carrier_on(a);
	KT_EXPECT_EQ(tnh_rec()->link_calls, 0);
	netif_carrier_on(b);
	netif_carrier_on(b);
	netif_carrier_off(b);
	netif_carrier_off(b);
	KT_EXPECT_EQ(tnh_rec()->link_calls, 2);
	KT_EXPECT(tnh_rec()->link_state[0] == 1 && tnh_rec()->link_state[1] == 0);
}

KTEST_FN(ring_magic_mismatch)
{
	struct net_device *dev = kt_fake_dev(kt_mac_a, 0);

	tnh_install();
	tnh_set_attach(0, 0x12345678);
	register_netdev(dev);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev && lx_ports[0].ring != NULL);
}

/* ---- receive ---- */

KTEST_FN(ring_rx)
{
	struct net_device *dev = kt_ring_up();
	struct net_device *other = kt_fake_dev(kt_mac_b, 0);
	struct lx_net_ring *r = tnh_ring();
	static u8 got[LX_NET_SLOT_BYTES];
	struct sk_buff *skb;
	struct page *pg[2];
	unsigned int i;
	u8 *p;

	if (!r)
		return;

	/* exactly one slot: placed; one byte more: dropped and counted */
	lx_rx_deliver(kt_rx_frame(dev, 2048, true, 3));
	KT_EXPECT_EQ(r->rx_prod, 1);
	KT_EXPECT_EQ(r->rx_len[0], 2048);
	lx_rx_deliver(kt_rx_frame(dev, 2049, true, 4));
	KT_EXPECT_EQ(r->rx_prod, 1);
	KT_EXPECT_EQ(r->rx_drops, 1);
	KT_EXPECT_EQ(lx_ports[0].count.rx_dropped, 1);
	KT_EXPECT_EQ(tnh_rx_consume(got, sizeof(got)), 2048);
	KT_EXPECT(kt_rx_matches(got, 2048, 3));
	KT_EXPECT_EQ(tnh_rx_consume(got, sizeof(got)), -1);

	/* link header not pulled: copied from data, as it is */
	lx_rx_deliver(kt_rx_frame(dev, 60, false, 5));
	KT_EXPECT_EQ(tnh_rx_consume(got, sizeof(got)), 60);
	KT_EXPECT(kt_rx_matches(got, 60, 5));

	/* a link header offset ahead of the data: the data alone is the frame */
	skb = kt_rx_frame(dev, 60, false, 12);
	skb->mac_header = skb->data - skb->head + 10;
	lx_rx_deliver(skb);
	KT_EXPECT_EQ(tnh_rx_consume(got, sizeof(got)), 60);
	KT_EXPECT(kt_rx_matches(got, 60, 12));

	/* linear header plus page fragments */
	skb = kt_rx_frame(dev, 64, false, 6);
	for (i = 0; i < 2; i++) {
		unsigned int k, len = i ? 200 : 300;

		pg[i] = alloc_page(GFP_ATOMIC);
		KT_EXPECT(pg[i] != NULL);
		if (!pg[i])
			return;
		p = page_address(pg[i]);
		for (k = 0; k < len; k++)
			p[100 + k] = kt_pattern(64 + i * 300 + k, 6);
		kt_add_frag(skb, i, pg[i], 100, len);
	}
	get_page(pg[0]);
	eth_type_trans(skb, dev);
	lx_rx_deliver(skb);
	KT_EXPECT_EQ(page_ref_count(pg[0]), 1);	/* freed after the copy */
	put_page(pg[0]);
	KT_EXPECT_EQ(tnh_rx_consume(got, sizeof(got)), 564);
	KT_EXPECT(kt_rx_matches(got, 564, 6));

	/* another device's frame: freed, counted nowhere */
	skb = kt_rx_frame(other, 60, true, 7);
	skb_get(skb);
	lx_rx_deliver(skb);
	KT_EXPECT_EQ(refcount_read(&skb->users), 1);
	consume_skb(skb);

	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, 4);
	KT_EXPECT_EQ(lx_ports[0].count.rx_dropped, 1);
	KT_EXPECT_EQ(dev->stats.rx_packets, 4);
	KT_EXPECT_EQ(other->stats.rx_packets, 0);

	/* 127 waiting: placed; 128 waiting: dropped */
	r->rx_cons = r->rx_prod - 127;
	lx_rx_deliver(kt_rx_frame(dev, 60, true, 8));
	KT_EXPECT_EQ(r->rx_prod - r->rx_cons, 128);
	lx_rx_deliver(kt_rx_frame(dev, 60, true, 9));
	KT_EXPECT_EQ(r->rx_prod - r->rx_cons, 128);
	KT_EXPECT_EQ(r->rx_drops, 2);
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, 5);

	/* the indices wrap at 2^32 */
	r->rx_prod = 0xffffffffu;
	r->rx_cons = 0xffffff90u;	/* 111 waiting */
	lx_rx_deliver(kt_rx_frame(dev, 100, true, 10));
	KT_EXPECT_EQ(r->rx_prod, 0);
	KT_EXPECT_EQ(r->rx_len[127], 100);
	KT_EXPECT(kt_rx_matches(tnh_rx_slot(127), 100, 10));
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, 6);

	/* one kick for everything placed since the last */
	KT_EXPECT_EQ(tnh_rec()->rx_kicks, 0);
	lx_rx_flush();
	lx_rx_flush();
	KT_EXPECT_EQ(tnh_rec()->rx_kicks, 1);
	KT_EXPECT_EQ(tb_count(LX_BROKER_NET_RX_KICK), 1);
	free_netdev(other);
}

struct kt_rx_napi {
	struct napi_struct napi;
	int frames;		/* to hand over in the next poll */
	volatile unsigned int polls;
};

static int kt_rx_poll(struct napi_struct *n, int budget)
{
	struct kt_rx_napi *k = container_of(n, struct kt_rx_napi, napi);
	int i, done = k->frames;

	for (i = 0; i < done; i++) {
		struct sk_buff *skb = napi_alloc_skb(n, 80);
		u8 *p = skb_put(skb, 80);

		memset(p, i, 80);
		p[0] = 0x02;
		skb->protocol = eth_type_trans(skb, n->dev);
		napi_gro_receive(n, skb);
	}
	k->frames = 0;
	napi_complete_done(n, done);
	__atomic_add_fetch(&k->polls, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&k->polls, 0x7fffffff);
	return done;
}

/* The NAPI thread tells the host once per poll, however many frames. */
KTEST_FN(ring_rx_napi)
{
	struct net_device *dev = kt_ring_up();
	static struct kt_rx_napi k;
	static u8 got[LX_NET_SLOT_BYTES];
	struct sk_buff *skb;
	int n = 0;

	netif_napi_add_weight(dev, &k.napi, kt_rx_poll, 64);
	napi_enable(&k.napi);

	k.frames = 3;
	napi_schedule(&k.napi);
	KT_EXPECT(tnh_wait(&tnh_rec()->rx_kicks, 1, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, 3);

	/* a poll that hands nothing over does not kick */
	napi_schedule(&k.napi);
	KT_EXPECT(kt_wait_word(&k.polls, 2, KT_WAIT_MS));
	k.frames = 1;
	napi_schedule(&k.napi);
	KT_EXPECT(tnh_wait(&tnh_rec()->rx_kicks, 2, KT_WAIT_MS));
	KT_EXPECT_EQ(k.polls, 3);
	KT_EXPECT_EQ(tnh_rec()->rx_kicks, 2);

	/* netif_rx kicks at once, in the caller's thread */
	skb = kt_rx_frame(dev, 60, true, 11);
	netif_rx(skb);
	KT_EXPECT_EQ(tnh_rec()->rx_kicks, 3);

	while (tnh_rx_consume(got, sizeof(got)) > 0)
		n++;
	KT_EXPECT_EQ(n, 5);
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, 5);
}

/* ---- transmit ---- */

KTEST_FN(ring_tx_lengths)
{
	static const unsigned int lens[] = { 13, 14, 2048, 2049, 60 };
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	static u8 frame[LX_NET_SLOT_BYTES];
	unsigned int i, sent = 0;

	if (!r)
		return;
	for (i = 0; i < ARRAY_SIZE(lens); i++) {
		kt_tx_frame(frame, min(lens[i], LX_NET_SLOT_BYTES), i);
		tnh_tx_produce(frame, lens[i]);
	}
	KT_EXPECT(kt_wait_word(&f->xmits, 3, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 5, KT_WAIT_MS));
	KT_EXPECT_EQ(f->xmits, 3);
	for (i = 0; i < ARRAY_SIZE(lens); i++) {
		u8 want[16];

		if (lens[i] < 14 || lens[i] > 2048)
			continue;
		kt_tx_frame(want, 16, i);
		KT_EXPECT_EQ(f->rec[sent].len, lens[i]);
		KT_EXPECT(!memcmp(f->rec[sent].head, want, min(lens[i], 16u)));
		KT_EXPECT_EQ(f->rec[sent].headroom, 64);
		KT_EXPECT(f->rec[sent].locked && f->rec[sent].lock_owner == 0);
		/* the transmit thread keeps the class of the thread that
		 * brought the device up (ordinary, unless the tests run as
		 * batch threads), unlike the polling ones */
		KT_EXPECT_EQ(f->rec[sent].batch, kt_thread_batch());
		KT_EXPECT(f->rec[sent].mac_ok && f->rec[sent].net_ok && f->rec[sent].proto_ok);
		KT_EXPECT_EQ(f->rec[sent].summed, CHECKSUM_NONE);
		KT_EXPECT_EQ(f->rec[sent].mapping, 0);
		sent++;
	}
	KT_EXPECT_EQ(sent, 3);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, 3);
	KT_EXPECT_EQ(lx_ports[0].count.tx_busy, 0);
	KT_EXPECT_EQ(netdev_get_tx_queue(dev, 0)->xmit_lock_owner, -1);
	KT_EXPECT(!spin_is_locked(&netdev_get_tx_queue(dev, 0)->_xmit_lock));
	KT_EXPECT(netdev_get_tx_queue(dev, 0)->trans_start != 0);
}

/* A host tx_prod far more than the ring ahead of tx_cons counts no frames:
 * nothing stale reaches the driver, it is counted once, and the ring goes
 * on from the host's index. */
KTEST_FN(ring_tx_prod_unbounded)
{
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	u8 frame[60];

	if (!r)
		return;
	kt_tx_frame(frame, sizeof(frame), 1);
	tnh_tx_produce(frame, sizeof(frame));
	KT_EXPECT(kt_wait_word(&f->xmits, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 1, KT_WAIT_MS));
	__atomic_store_n(&r->tx_prod, 1 + 100000, __ATOMIC_RELEASE);
	tnh_tx_ring();
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 1 + 100000, KT_WAIT_MS));
	KT_EXPECT_EQ(f->xmits, 1);
	KT_EXPECT_EQ(lx_ports[0].count.tx_resyncs, 1);
	/* a second jump is counted, not logged again */
	__atomic_store_n(&r->tx_prod, 7, __ATOMIC_RELEASE);
	tnh_tx_ring();
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 7, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.tx_resyncs, 2);
	tnh_tx_produce(frame, sizeof(frame));
	KT_EXPECT(kt_wait_word(&f->xmits, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 8, KT_WAIT_MS));
	KT_EXPECT_EQ(f->xmits, 2);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, 2);
}

/* A refused frame stays the container's and is offered again from the same
 * slot; tx_cons moves only when the driver accepts. */
KTEST_FN(ring_tx_refused)
{
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	u8 frame[100];

	if (!r)
		return;
	f->busy_left = 1;
	kt_tx_frame(frame, sizeof(frame), 42);
	tnh_tx_produce(frame, sizeof(frame));
	KT_EXPECT(kt_wait_word(&f->xmits, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 1, KT_WAIT_MS));
	KT_EXPECT(f->rec[0].refused && !f->rec[1].refused);
	KT_EXPECT(f->rec[0].len == 100 && f->rec[1].len == 100);
	KT_EXPECT(!memcmp(f->rec[0].head, frame, 16) && !memcmp(f->rec[1].head, frame, 16));
	KT_EXPECT_EQ(lx_ports[0].count.tx_busy, 1);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, 1);
	KT_EXPECT_EQ(f->xmits, 2);
}

/* The transmit thread is asleep on the doorbell with nothing in flight. */
#define KT_XMIT_ASLEEP(extra) (READ_ONCE(lx_ports[0].count.xmit_loops) == READ_ONCE(lx_ports[0].count.xmit_waits) + (extra))

KTEST_FN(ring_tx_stopped)
{
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	struct lx_net_ring *r = tnh_ring();
	unsigned long loops;
	unsigned int bell;
	u8 a[60], b[60], c[60];

	if (!r)
		return;
	kt_tx_frame(a, 60, 1);
	kt_tx_frame(b, 60, 2);
	kt_tx_frame(c, 60, 3);

	/* the driver stops its queue after the first frame */
	f->stop_after = 1;
	tnh_tx_produce(a, 60);
	KT_EXPECT(kt_wait_word(&f->xmits, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 1 && KT_XMIT_ASLEEP(1), KT_WAIT_MS));
	KT_EXPECT(netif_tx_queue_stopped(q));

	/* a frame arrives: the thread wakes, finds the queue stopped, sleeps */
	loops = READ_ONCE(lx_ports[0].count.xmit_loops);
	tnh_tx_produce(b, 60);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_loops) > loops && KT_XMIT_ASLEEP(1), KT_WAIT_MS));
	KT_EXPECT_EQ(f->xmits, 1);
	KT_EXPECT_EQ(r->tx_cons, 1);

	/* the driver wakes its queue: the same slot goes out */
	netif_wake_queue(dev);
	KT_EXPECT(kt_wait_word(&f->xmits, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 2 && KT_XMIT_ASLEEP(2), KT_WAIT_MS));
	KT_EXPECT(!memcmp(f->rec[1].head, b, 16));

	/* waking a queue that runs kicks the thread all the same (its driver
	 * may have started it with the inline netif_tx_start_queue);
	 * scheduling a stopped one kicks nobody */
	bell = READ_ONCE(r->tx_doorbell);
	netif_tx_wake_queue(q);
	KT_EXPECT_EQ(r->tx_doorbell, bell + 1);
	bell++;
	set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
	netif_schedule_queue(q);
	KT_EXPECT_EQ(r->tx_doorbell, bell);
	clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
	netif_schedule_queue(q);
	KT_EXPECT_EQ(r->tx_doorbell, bell + 1);

	/* byte-queue limits stop the queue; completions let it go on */
	netdev_tx_sent_queue(q, 100000);
	KT_EXPECT(test_bit(__QUEUE_STATE_STACK_XOFF, &q->state));
	KT_EXPECT(KT_WAIT_UNTIL(KT_XMIT_ASLEEP(2), KT_WAIT_MS));
	loops = READ_ONCE(lx_ports[0].count.xmit_loops);
	tnh_tx_produce(c, 60);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_loops) > loops && KT_XMIT_ASLEEP(2), KT_WAIT_MS));
	KT_EXPECT_EQ(f->xmits, 2);
	netdev_tx_completed_queue(q, 1, 100000);
	KT_EXPECT(!test_bit(__QUEUE_STATE_STACK_XOFF, &q->state));
	KT_EXPECT(kt_wait_word(&f->xmits, 3, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 3, KT_WAIT_MS));
	KT_EXPECT(!memcmp(f->rec[2].head, c, 16));

	/* presence: detach stops, attach wakes and kicks */
	bell = READ_ONCE(r->tx_doorbell);
	netif_device_detach(dev);
	KT_EXPECT(netif_tx_queue_stopped(q));
	netif_device_attach(dev);
	KT_EXPECT(!netif_tx_queue_stopped(q));
	KT_EXPECT_EQ(r->tx_doorbell, bell + 2);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, 3);
	KT_EXPECT_EQ(lx_ports[0].count.tx_busy, 0);
	lx_net_stats_log();
}

/* A frame built ahead while its queue was stopped, then taken back by
 * the host (tx_prod moved back to tx_cons, where the thread reads, as
 * qor-vfio's ring does when it takes the distance for the container's
 * fault) and a new frame placed in its slot: the new frame goes out, not
 * the one built before from the slot's old bytes. */
KTEST_FN(ring_tx_ahead_taken_back)
{
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	unsigned long loops, waits;
	u8 a[60], b[60], c[60];

	if (!r)
		return;
	kt_tx_frame(a, 60, 1);
	kt_tx_frame(b, 60, 2);
	kt_tx_frame(c, 60, 3);
	/* both frames in the ring before the thread looks; the driver stops
	 * its queue after the first, so the second stays built ahead */
	netif_stop_queue(dev);
	f->stop_after = 1;
	loops = READ_ONCE(lx_ports[0].count.xmit_loops);
	tnh_tx_produce(a, 60);
	tnh_tx_produce(b, 60);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_loops) > loops && KT_XMIT_ASLEEP(0), KT_WAIT_MS));
	netif_wake_queue(dev);
	KT_EXPECT(kt_wait_word(&f->xmits, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 1 && KT_XMIT_ASLEEP(1), KT_WAIT_MS));
	KT_EXPECT(lx_ports[0].tx.ahead_skb != NULL);

	/* the host takes the second back, and the thread sees it */
	waits = READ_ONCE(lx_ports[0].count.xmit_waits);
	__atomic_store_n(&r->tx_prod, 1, __ATOMIC_RELEASE);
	tnh_tx_ring();
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_waits) > waits, KT_WAIT_MS));
	KT_EXPECT(lx_ports[0].tx.ahead_skb == NULL);

	/* then places another frame in the slot */
	tnh_tx_produce(c, 60);
	netif_wake_queue(dev);
	KT_EXPECT(kt_wait_word(&f->xmits, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == 2, KT_WAIT_MS));
	KT_EXPECT_EQ(f->xmits, 2);
	KT_EXPECT(!memcmp(f->rec[1].head, c, 16));
	KT_EXPECT_EQ(lx_ports[0].count.tx_resyncs, 1);
}

/* ---- tick ---- */

KTEST_FN(ring_tick)
{
	unsigned long long t0 = lx_os_now_ns();
	struct tnh_record *rec;

	kt_ring_up();
	rec = tnh_rec();
	KT_EXPECT(tnh_wait(&rec->ticks, 5, KT_WAIT_MS));
	KT_EXPECT(rec->first_tick_ns - t0 >= 10000000ULL);
	KT_EXPECT(rec->min_tick_gap_ns >= 10000000ULL);
}

/* ---- unregistering the attached device ---- */

KTEST_FN(ring_unregister_bridged)
{
	struct net_device *dev = kt_ring_up();
	struct sk_buff *skb;

	if (!lx_ports[0].ring)
		return;
	KT_EXPECT(KT_WAIT_UNTIL(KT_XMIT_ASLEEP(0), KT_WAIT_MS));
	unregister_netdev(dev);
	KT_EXPECT_EQ(kt_fake_of(dev)->stopped, 1);
	KT_EXPECT(lx_bridged == NULL);
	KT_EXPECT(tnh_rec()->link_calls == 2 && tnh_rec()->link_state[1] == 0);

	/* nothing uses the device any more */
	skb = kt_rx_frame(dev, 60, true, 1);
	lx_rx_deliver(skb);
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, 0);
	free_netdev(dev);
	lx_xmit_wake();
	lx_net_stats_log();
}

/* One frame from the host, held inside the driver's ndo_start_xmit; false
 * without a ring */
static bool kt_hold_one_xmit(struct kt_fake *f)
{
	u8 frame[60];

	if (!lx_ports[0].ring)
		return false;
	f->hold_xmit = 1;
	kt_tx_frame(frame, sizeof(frame), 1);
	tnh_tx_produce(frame, sizeof(frame));
	KT_EXPECT(kt_wait_word(&f->in_xmit, 1, KT_WAIT_MS));
	return true;
}

/* A transmit in progress when the attached device is unregistered ends
 * before the driver is stopped. */
KTEST_FN(ring_unregister_waits_for_xmit)
{
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);

	if (!kt_hold_one_xmit(f))
		return;
	unregister_netdev(dev);
	KT_EXPECT_EQ(f->stopped, 1);
	KT_EXPECT_EQ(f->stop_saw_xmit, 0);
	KT_EXPECT_EQ(f->in_xmit, 0);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, 1);
	KT_EXPECT(lx_bridged == NULL);
	free_netdev(dev);
}

/* A driver that stops its queues to clean its TX ring (igb_down) finds no
 * transmit still in the driver once the stop returns. */
KTEST_FN(ring_stop_all_waits_for_xmit)
{
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);

	if (!kt_hold_one_xmit(f))
		return;
	netif_tx_stop_all_queues(dev);
	KT_EXPECT_EQ(f->in_xmit, 0);
	KT_EXPECT_EQ(f->xmits, 1);
	unregister_netdev(dev);
	free_netdev(dev);
}

/* ---- streaming ---- */

struct kt_waker {
	struct net_device *dev;
	volatile unsigned int done;
};

/* Stands in for the driver's transmit completion: wakes the queue each
 * time the driver stopped it. */
static void kt_waker_thread(void *arg)
{
	struct kt_waker *w = arg;
	struct kt_fake *f = kt_fake_of(w->dev);
	unsigned int handled = 0;

	while (!__atomic_load_n(&w->done, __ATOMIC_ACQUIRE)) {
		unsigned int s = __atomic_load_n(&f->stops, __ATOMIC_ACQUIRE);

		if (s == handled) {
			lx_os_futex_wait(&f->stops, s, 5000000);
			continue;
		}
		handled = s;
		netif_wake_queue(w->dev);
	}
}

/* Frames numbered 0 to n - 1 after the link header, each placed once the
 * ring has a free slot for it: the driver's accepts free them. */
static void kt_tx_numbered(struct lx_net_ring *r, struct kt_fake *f, u8 *frame, unsigned int len,
			   unsigned int n)
{
	u32 seq;

	kt_tx_frame(frame, len, 9);
	for (seq = 0; seq < n; seq++) {
		while (READ_ONCE(r->tx_prod) - __atomic_load_n(&r->tx_cons, __ATOMIC_ACQUIRE) >=
		       LX_NET_TX_SLOTS) {
			unsigned int x = f->xmits;

			if (READ_ONCE(r->tx_prod) - __atomic_load_n(&r->tx_cons, __ATOMIC_ACQUIRE) >=
			    LX_NET_TX_SLOTS)
				lx_os_futex_wait(&f->xmits, x, 10000000);
		}
		memcpy(frame + ETH_HLEN, &seq, sizeof(seq));
		tnh_tx_produce(frame, len);
	}
}

/* Many frames through a full ring, with the queue stopped every few frames
 * and woken from another thread, and refusals in between: every frame goes
 * out exactly once and in order. */
KTEST_FN(ring_tx_stream)
{
	enum { FRAMES = 2000 };
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	static struct kt_waker w;
	u8 frame[64];

	if (!r)
		return;
	f->check_seq = 1;
	f->stop_every = 5;
	f->busy_every = 7;
	w.dev = dev;
	KT_EXPECT_EQ(lx_os_thread_create(kt_waker_thread, &w), 0);

	kt_tx_numbered(r, f, frame, sizeof(frame), FRAMES);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == FRAMES, KT_WAIT_MS));
	__atomic_store_n(&w.done, 1, __ATOMIC_RELEASE);
	KT_EXPECT_EQ(f->accepted, FRAMES);
	KT_EXPECT_EQ(f->seq_errors, 0);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, FRAMES);
	KT_EXPECT(lx_ports[0].count.tx_busy >= FRAMES / 7);
	KT_EXPECT(lx_ports[0].count.xmit_waits > 0);
}

/* A second consumer that keeps sending from the ring, as an interrupt
 * thread does after its poll when the host placed frames for it. */
struct kt_racer {
	volatile unsigned int done;
	unsigned long passes;
};

static void kt_racer_thread(void *arg)
{
	struct kt_racer *k = arg;

	while (!__atomic_load_n(&k->done, __ATOMIC_ACQUIRE)) {
		lx_xmit_here();
		k->passes++;
		if (!(k->passes % 16))
			lx_os_sleep_ns(20000);
	}
	__atomic_store_n(&k->done, 2, __ATOMIC_RELEASE);
	lx_os_futex_wake(&k->done, 1);
}

/* The stream above with two more consumers racing the transmit thread:
 * still every frame once and in order, the stops and refusals respected,
 * and none sent once the device went. */
KTEST_FN(ring_tx_consumers_race)
{
	enum { FRAMES = 3000, RACERS = 2 };
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	static struct kt_racer k[RACERS];
	static struct kt_waker w;
	unsigned int i, x;
	u8 frame[64];

	if (!r)
		return;
	f->check_seq = 1;
	f->stop_every = 5;
	f->busy_every = 7;
	w.dev = dev;
	KT_EXPECT_EQ(lx_os_thread_create(kt_waker_thread, &w), 0);
	for (i = 0; i < RACERS; i++)
		KT_EXPECT_EQ(lx_os_thread_create(kt_racer_thread, &k[i]), 0);

	kt_tx_numbered(r, f, frame, sizeof(frame), FRAMES);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == FRAMES, KT_WAIT_MS));
	__atomic_store_n(&w.done, 1, __ATOMIC_RELEASE);
	KT_EXPECT_EQ(f->accepted, FRAMES);
	KT_EXPECT_EQ(f->seq_errors, 0);
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, FRAMES);
	KT_EXPECT(lx_ports[0].count.tx_busy >= FRAMES / 7);
	/* the racers did send some */
	KT_EXPECT(lx_ports[0].count.tx_here > 0 && lx_ports[0].count.tx_here < FRAMES);

	/* gone: the racers still call, and nothing reaches the driver */
	unregister_netdev(dev);
	x = f->xmits;
	memcpy(frame + ETH_HLEN, &x, sizeof(x));
	tnh_tx_produce(frame, sizeof(frame));
	lx_os_sleep_ns(20000000);
	KT_EXPECT_EQ(f->xmits, x);
	for (i = 0; i < RACERS; i++) {
		__atomic_store_n(&k[i].done, 1, __ATOMIC_RELEASE);
		KT_EXPECT(kt_wait_word(&k[i].done, 2, KT_WAIT_MS));
	}
	free_netdev(dev);
}

/* Threads that each place a frame without ringing the bell and then
 * send it themselves, as receiving threads do with the frames a kick
 * placed, in rounds that start together. */
static struct {
	volatile unsigned int go, done;	/* futex words */
	volatile unsigned int lock;	/* the producers' */
	unsigned int rounds, seq;
	u8 frame[64];
} kt_here;

static void kt_here_thread(void *arg)
{
	struct lx_net_ring *r = tnh_ring();
	unsigned int i, prod, slot;

	for (i = 1; i <= kt_here.rounds; i++) {
		while (__atomic_load_n(&kt_here.go, __ATOMIC_ACQUIRE) < i)
			lx_os_futex_wait(&kt_here.go, i - 1, -1);
		lx_flock(&kt_here.lock);
		prod = r->tx_prod;
		slot = prod % LX_NET_TX_SLOTS;
		memcpy(tnh_tx_slot(slot), kt_here.frame, sizeof(kt_here.frame));
		memcpy(tnh_tx_slot(slot) + ETH_HLEN, &kt_here.seq, sizeof(kt_here.seq));
		kt_here.seq++;
		r->tx_len[slot] = sizeof(kt_here.frame);
		__atomic_store_n(&r->tx_prod, prod + 1, __ATOMIC_RELEASE);
		lx_funlock(&kt_here.lock);
		lx_xmit_here();
		__atomic_add_fetch(&kt_here.done, 1, __ATOMIC_SEQ_CST);
		lx_os_futex_wake(&kt_here.done, 1);
	}
}

/* Whichever of them finds another sending leaves its frame to it, and
 * that one sends it before it lets go: once all calls returned, the
 * ring is empty, round after round, and nothing waited for the
 * transmit thread, which no bell woke. */
KTEST_FN(ring_tx_here_leaves_nothing_behind)
{
	enum { ROUNDS = 20000, THREADS = 4 };
	struct net_device *dev = kt_ring_up();
	struct kt_fake *f = kt_fake_of(dev);
	struct lx_net_ring *r = tnh_ring();
	unsigned int i, left = 0;

	if (!r)
		return;
	f->check_seq = 1;
	kt_tx_frame(kt_here.frame, sizeof(kt_here.frame), 5);
	kt_here.rounds = ROUNDS;
	for (i = 0; i < THREADS; i++)
		KT_EXPECT_EQ(lx_os_thread_create(kt_here_thread, NULL), 0);
	for (i = 1; i <= ROUNDS; i++) {
		__atomic_store_n(&kt_here.go, i, __ATOMIC_RELEASE);
		lx_os_futex_wake(&kt_here.go, THREADS);
		KT_EXPECT(kt_wait_word(&kt_here.done, THREADS * i, KT_WAIT_MS));
		if (__atomic_load_n(&r->tx_cons, __ATOMIC_ACQUIRE) != READ_ONCE(r->tx_prod))
			left++;
	}
	KT_EXPECT_EQ(left, 0);
	KT_EXPECT_EQ(f->accepted, THREADS * ROUNDS);
	KT_EXPECT_EQ(f->seq_errors, 0);
	KT_EXPECT_EQ(lx_ports[0].count.tx_here, THREADS * ROUNDS);
}

/* ---- the negotiated ring, against qor-vfio's own host side ---- */

#define KT_NEG_MAX 80

static struct {
	struct sk_buff *skb[KT_NEG_MAX];
	int more[KT_NEG_MAX];
	int queue[KT_NEG_MAX];		/* the frame's queue_mapping */
	int locked[KT_NEG_MAX];		/* ... and whether its lock is held */
	volatile unsigned int n;	/* futex word */
} kt_neg;

/* keeps what it is handed for the case to look at */
static netdev_tx_t kt_neg_xmit(struct sk_buff *skb, struct net_device *dev)
{
	unsigned int i = kt_neg.n;

	if (i < KT_NEG_MAX) {
		kt_neg.skb[i] = skb;
		kt_neg.more[i] = netdev_xmit_more();
		kt_neg.queue[i] = skb_get_queue_mapping(skb);
		kt_neg.locked[i] = spin_is_locked(&skb_get_tx_queue(dev, skb)->_xmit_lock);
	} else {
		consume_skb(skb);
	}
	__atomic_add_fetch(&kt_neg.n, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_neg.n, 1);
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_neg_ops = {
	.ndo_start_xmit = kt_neg_xmit,
};

#define KT_NEG_ALL (LX_NET_F_WAKE | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_OFFLOADS)

static struct net_device *kt_neg_up_dev(struct net_device *dev, netdev_features_t features,
					 unsigned int supported)
{
	dev->netdev_ops = &kt_neg_ops;
	dev->features = features;
	memset(&kt_neg, 0, sizeof(kt_neg));
	tnh_install();
	tnh_use_ring_host(supported);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);
	return dev;
}

static struct net_device *kt_neg_up(netdev_features_t features, unsigned int supported)
{
	return kt_neg_up_dev(kt_fake_dev(kt_mac_a, 0), features, supported);
}

/* An IPv4/TCP frame of `payload` bytes behind 54 bytes of headers, with
 * its metadata in front; returns the bytes written to buf. */
static unsigned int kt_neg_tcp4(u8 *buf, unsigned int payload, u8 gso_type, u16 gso_size)
{
	struct lx_net_vhdr *h = (struct lx_net_vhdr *)buf;
	u8 *f = buf + sizeof(*h);
	unsigned int i, len = 54 + payload;

	memset(h, 0, sizeof(*h));
	h->flags = LX_NET_VHDR_F_NEEDS_CSUM;
	h->gso_type = gso_type;
	h->hdr_len = 54;
	h->gso_size = gso_size;
	h->csum_start = 34;
	h->csum_offset = 16;
	for (i = 0; i < len; i++)
		f[i] = kt_pattern(i, 3);
	memcpy(f, kt_mac_b, ETH_ALEN);
	f[12] = 0x08, f[13] = 0x00;
	f[14] = 0x45;			/* IPv4, 20-byte header */
	f[16] = (len - 14) >> 8, f[17] = (len - 14) & 0xff;
	f[23] = IPPROTO_TCP;
	f[14 + 20 + 12] = 5 << 4;	/* TCP, 20-byte header */
	return sizeof(*h) + len;
}

/* The offer follows the device's features; a host that takes everything
 * gets no tick thread, and a 60,000-byte TCP super-frame reaches the
 * driver as one buffer with its headers linear and its payload in page
 * fragments, each inside its page, ready for the NIC's segmentation. */
KTEST_FN(ring_neg_tso)
{
	static u8 buf[LX_NET_FRAME_MAX], got[LX_NET_FRAME_MAX];
	netdev_features_t feat = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6;
	struct skb_shared_info *sh;
	struct sk_buff *skb;
	unsigned int len, i;

	kt_neg_up(feat, KT_NEG_ALL);
	KT_EXPECT_EQ(tnh_rec()->attach_a3, KT_NEG_ALL | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX | LX_NET_F_TX_POSTED |
					    LX_NET_F_RX_POSTED | LX_NET_F_CONF);
	KT_EXPECT_EQ(lx_ports[0].features, KT_NEG_ALL);
	KT_EXPECT_EQ(tnh_host_features(), KT_NEG_ALL);
	KT_EXPECT(lx_ports[0].tick_task == NULL);

	len = kt_neg_tcp4(buf, 60000, LX_NET_VHDR_GSO_TCPV4, 1448);
	tnh_host_send(buf, len);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	skb = kt_neg.skb[0];
	if (!skb)
		return;
	sh = skb_shinfo(skb);
	KT_EXPECT_EQ(skb->len, len - sizeof(struct lx_net_vhdr));
	KT_EXPECT(skb_is_gso(skb) && (sh->gso_type & SKB_GSO_TCPV4));
	KT_EXPECT_EQ(sh->gso_size, 1448);
	KT_EXPECT_EQ(sh->gso_segs, DIV_ROUND_UP(60000, 1448));
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
	KT_EXPECT_EQ(skb_checksum_start_offset(skb), 34);
	KT_EXPECT_EQ(skb->csum_offset, 16);
	KT_EXPECT_EQ(skb_transport_offset(skb), 34);
	KT_EXPECT_EQ(skb_network_offset(skb), ETH_HLEN);
	KT_EXPECT(skb->protocol == htons(ETH_P_IP));
	KT_EXPECT(skb_headlen(skb) >= 54 && skb_headlen(skb) <= 2048);
	KT_EXPECT(sh->nr_frags > 1);
	for (i = 0; i < sh->nr_frags; i++)
		KT_EXPECT(skb_frag_off(&sh->frags[i]) + skb_frag_size(&sh->frags[i]) <= PAGE_SIZE);
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, got, skb->len), 0);
	KT_EXPECT(!memcmp(got, buf + sizeof(struct lx_net_vhdr), skb->len));
	/* counted by the transmit thread once ndo_start_xmit has returned */
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_segs) == DIV_ROUND_UP(60000, 1448), KT_WAIT_MS));
	consume_skb(skb);
}

/* Offloads that were not negotiated, or do not fit the frame, are
 * refused: the frame is skipped and counted, the ring goes on. */
KTEST_FN(ring_neg_bad_offloads)
{
	static u8 buf[4096];
	struct lx_net_vhdr *h = (struct lx_net_vhdr *)buf;
	unsigned int len;

	/* checksum offload, no TSO: the device cannot segment */
	kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL);
	KT_EXPECT_EQ(lx_ports[0].features, LX_NET_F_WAKE | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_CSUM);

	len = kt_neg_tcp4(buf, 3000, LX_NET_VHDR_GSO_TCPV4, 1448);
	tnh_host_send(buf, len);	/* TSO not negotiated */
	len = kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0);
	h->csum_start = 4;		/* inside the link header */
	tnh_host_send(buf, len);
	len = kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0);
	h->csum_offset = 2000;		/* past the frame */
	tnh_host_send(buf, len);
	len = kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0);
	tnh_host_send(buf, len);	/* good: checksum offload only */
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_bad) == 3, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_neg.n, 1);
	if (kt_neg.skb[0]) {
		KT_EXPECT_EQ(kt_neg.skb[0]->ip_summed, CHECKSUM_PARTIAL);
		KT_EXPECT(!skb_is_gso(kt_neg.skb[0]));
		KT_EXPECT_EQ(kt_neg.skb[0]->len, 154);
		consume_skb(kt_neg.skb[0]);
	}
}

/* What waits in the ring goes to the driver as one batch: xmit_more on
 * every frame but the last, so the tail register is written once. */
KTEST_FN(ring_neg_batch)
{
	static u8 buf[2048];
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	unsigned int len, i;

	netif_tx_stop_queue(q);
	len = kt_neg_tcp4(buf, 200, LX_NET_VHDR_GSO_NONE, 0);
	for (i = 0; i < 3; i++)
		tnh_host_send(buf, len);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_prod) == 3, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_waits) >= 1, KT_WAIT_MS));
	netif_tx_wake_queue(q);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 3, KT_WAIT_MS));
	KT_EXPECT(kt_neg.more[0] == 1 && kt_neg.more[1] == 1 && kt_neg.more[2] == 0);
	KT_EXPECT_EQ(netdev_xmit_more(), 0);
	for (i = 0; i < 3; i++)
		consume_skb(kt_neg.skb[i]);
}

/* The TCP frame of kt_neg_tcp4 from source port sport; its queue on dev
 * in *q, as the transmit thread will pick it. */
static unsigned int kt_neg_flow(struct net_device *dev, u8 *buf, u16 sport, unsigned int *q)
{
	unsigned int len = kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0);
	u8 *f = buf + sizeof(struct lx_net_vhdr);
	struct sk_buff *skb = __netdev_alloc_skb(dev, len, GFP_KERNEL);

	f[20] = f[21] = 0;	/* no fragment: the ports count */
	put_unaligned_be16(sport, f + 34);
	skb_put_data(skb, f, len - sizeof(struct lx_net_vhdr));
	netdev_core_pick_tx(dev, skb, NULL);
	*q = skb_get_queue_mapping(skb);
	consume_skb(skb);
	return len;
}

/* A device of four queues: each frame goes on its flow's queue under that
 * queue's lock, xmit_more only while the next frame goes on the same
 * queue (another queue's frame would not write this one's tail), and a
 * stopped queue holds its frame, and the ring's frames behind it, until
 * it is woken. */
KTEST_FN(ring_neg_txq)
{
	static u8 a[2048], b[2048];
	struct net_device *dev = kt_neg_up_dev(alloc_etherdev_mqs(sizeof(struct kt_fake), 4, 4),
					       NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL | LX_NET_F_TX_POSTED);
	unsigned int la, lb, qa, qb, sport, i, waits;
	static const int order[] = { 0, 0, 1, 0 };	/* a a b a */

	/* the half of the posted slots the NIC may hold, shared by the queues */
	KT_EXPECT(lx_ports[0].tx.posted);
	for (i = 0; i < 4; i++)
		KT_EXPECT_EQ(netdev_get_tx_queue(dev, i)->dql.max_limit,
			     LX_NET_POSTED_TX_SLOTS * LX_NET_SLOT_BYTES / 2 / 4);

	la = kt_neg_flow(dev, a, 40000, &qa);
	for (sport = 40001, qb = qa; qb == qa && sport < 40100; sport++)
		lb = kt_neg_flow(dev, b, sport, &qb);
	KT_EXPECT(qb != qa);

	netif_tx_stop_all_queues(dev);
	for (i = 0; i < ARRAY_SIZE(order); i++)
		tnh_host_send(order[i] ? b : a, order[i] ? lb : la);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_prod) == 4, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_waits) >= 1, KT_WAIT_MS));
	for (i = 0; i < 4; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
	KT_EXPECT(kt_wait_word(&kt_neg.n, 4, KT_WAIT_MS));
	for (i = 0; i < 4; i++) {
		KT_EXPECT_EQ(kt_neg.queue[i], order[i] ? qb : qa);
		KT_EXPECT(kt_neg.locked[i]);
	}
	KT_EXPECT(kt_neg.more[0] == 1 && kt_neg.more[1] == 0 && kt_neg.more[2] == 0 && kt_neg.more[3] == 0);

	/* b's queue stopped: b waits, and a behind it in the ring */
	netif_tx_stop_queue(netdev_get_tx_queue(dev, qb));
	waits = READ_ONCE(lx_ports[0].count.xmit_waits);
	tnh_host_send(b, lb);
	tnh_host_send(a, la);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_prod) == 6, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.xmit_waits) > waits, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_neg.n, 4);
	netif_tx_wake_queue(netdev_get_tx_queue(dev, qb));
	KT_EXPECT(kt_wait_word(&kt_neg.n, 6, KT_WAIT_MS));
	KT_EXPECT(kt_neg.queue[4] == (int)qb && kt_neg.queue[5] == (int)qa);
	for (i = 0; i < 6; i++)
		consume_skb(kt_neg.skb[i]);
}

/* The traffic line's queue state and byte-queue limits are every queue's:
 * a stop of queue 2 shows. */
KTEST_FN(ring_line_every_queue)
{
	struct net_device *dev = kt_neg_up_dev(alloc_etherdev_mqs(sizeof(struct kt_fake), 4, 4),
					       NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL);

	netif_tx_stop_queue(netdev_get_tx_queue(dev, 2));
	lx_net_stats_log();
}

/* Received frames go to the host with their metadata: the NIC's
 * checksum verdict, and frames past a slot in chained slots; one past the
 * largest frame is dropped and counted. */
static void kt_neg_rx(unsigned int supported)
{
	static u8 got[LX_NET_FRAME_MAX + 16];
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, supported);
	const bool posted = supported & LX_NET_F_RX_POSTED;
	struct lx_net_ring_ext *x = (struct lx_net_ring_ext *)((u8 *)lx_ports[0].ring + LX_NET_EXT_OFFSET);
	const unsigned int sizes[] = { 60, 1514, 9000, 65535 + 14 };
	struct lx_net_vhdr *h = (struct lx_net_vhdr *)got;
	struct sk_buff *skb;
	unsigned int i;
	bool ref;

	for (i = 0; i < ARRAY_SIZE(sizes); i++) {
		skb = kt_rx_frame(dev, sizes[i], true, i);
		if (i == 1)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
		skb_get(skb);	/* to see when the ring lets go of it */
		lx_rx_deliver(skb);
		/* posted: the frame in the arena goes by reference, held */
		ref = x->rx_len[(lx_ports[0].ring->rx_prod - 1) % LX_NET_BIG_RX_SLOTS] & LX_NET_LEN_REF;
		KT_EXPECT_EQ(ref, posted && i == 1);
		KT_EXPECT_EQ(refcount_read(&skb->users), ref ? 2 : 1);
		lx_rx_flush();
		KT_EXPECT_EQ(tnh_host_recv(got, sizeof(got), KT_WAIT_MS),
			     (int)(sizes[i] + sizeof(*h)));
		KT_EXPECT(kt_rx_matches(got + sizeof(*h), sizes[i], i));
		KT_EXPECT_EQ(h->flags, i == 1 ? LX_NET_VHDR_F_DATA_VALID : 0);
		KT_EXPECT_EQ(h->gso_type, LX_NET_VHDR_GSO_NONE);
		/* the host has passed it */
		KT_EXPECT_EQ(refcount_read(&skb->users), 1);
		consume_skb(skb);
	}
	lx_rx_deliver(kt_rx_frame(dev, 65535 + 15, true, 9));
	KT_EXPECT_EQ(lx_ports[0].count.rx_dropped, 1);
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames, ARRAY_SIZE(sizes));
	KT_EXPECT_EQ(lx_ports[0].count.rx_refs, posted ? 1 : 0);
	KT_EXPECT_EQ(tnh_host_bad_index(), 0);
}

KTEST_FN(ring_neg_rx)
{
	kt_neg_rx(KT_NEG_ALL);
}

KTEST_FN(ring_neg_rx_posted)
{
	kt_neg_rx(KT_NEG_ALL | LX_NET_F_RX_POSTED);
}

/* The host reads a reference only inside what DMA_ALLOC granted: one
 * elsewhere (here the stack) is skipped and counted, the ring goes on. */
KTEST_FN(ring_neg_rx_foreign_ref)
{
	static u8 got[2048];
	u8 secret[64] = { 1 };
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL | LX_NET_F_RX_POSTED);
	struct lx_net_ring_ext *x = (struct lx_net_ring_ext *)((u8 *)lx_ports[0].ring + LX_NET_EXT_OFFSET);
	unsigned int prod = lx_ports[0].ring->rx_prod;

	put_unaligned((u64)(unsigned long)secret, (u64 *)lx_ports[0].rx_data);
	x->rx_len[prod % LX_NET_BIG_RX_SLOTS] = sizeof(secret) | LX_NET_LEN_REF;
	__atomic_store_n(&lx_ports[0].ring->rx_prod, prod + 1, __ATOMIC_RELEASE);
	lx_rx_deliver(kt_rx_frame(dev, 300, true, 2));
	KT_EXPECT_EQ(lx_broker_call(LX_BROKER_NET_RX_KICK, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(tnh_host_recv(got, sizeof(got), KT_WAIT_MS), 300 + (int)sizeof(struct lx_net_vhdr));
	KT_EXPECT(kt_rx_matches(got + sizeof(struct lx_net_vhdr), 300, 2));
	KT_EXPECT_EQ(tnh_host_bad_refs(), 1);
	KT_EXPECT_EQ(READ_ONCE(lx_ports[0].ring->rx_cons), prod + 2);
}

/* A host that names its interface has the attachment line name it. */
KTEST_FN(ring_neg_host_ifname)
{
	tnh_set_host_ifname("qtest0");
	kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL);
}

/* An rx_cons that goes back lets go of nothing: a buffer an RX slot
 * refers to stays held until the host has read it. */
KTEST_FN(ring_neg_rx_posted_cons_back)
{
	static u8 got[2048];
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL | LX_NET_F_RX_POSTED);
	struct lx_net_ring *r = lx_ports[0].ring;
	struct sk_buff *skb = kt_rx_frame(dev, 1514, true, 1);
	unsigned int cons = READ_ONCE(r->rx_cons);

	skb_get(skb);	/* to see when the ring lets go of it */
	lx_rx_deliver(skb);
	KT_EXPECT_EQ(refcount_read(&skb->users), 2);
	__atomic_store_n(&r->rx_cons, cons - 20, __ATOMIC_RELEASE);
	lx_rx_deliver(kt_rx_frame(dev, 100, true, 2));	/* looks at rx_cons */
	KT_EXPECT_EQ(refcount_read(&skb->users), 2);
	__atomic_store_n(&r->rx_cons, cons, __ATOMIC_RELEASE);
	lx_rx_flush();
	KT_EXPECT_EQ(tnh_host_recv(got, sizeof(got), KT_WAIT_MS), 1514 + (int)sizeof(struct lx_net_vhdr));
	KT_EXPECT(kt_rx_matches(got + sizeof(struct lx_net_vhdr), 1514, 1));
	KT_EXPECT_EQ(tnh_host_recv(got, sizeof(got), KT_WAIT_MS), 100 + (int)sizeof(struct lx_net_vhdr));
	KT_EXPECT(kt_rx_matches(got + sizeof(struct lx_net_vhdr), 100, 2));
	KT_EXPECT_EQ(refcount_read(&skb->users), 1);
	consume_skb(skb);
}

/* A TX chain's slots but the last are full: one with a short middle slot
 * is skipped and counted, as is a frame shorter than its headers, and the
 * ring goes on with a good chain. */
KTEST_FN(ring_neg_tx_chain_slots)
{
	static const struct {
		unsigned short lens[2];	/* 0: no second slot */
		bool good;
	} chains[] = {
		{ { 100 | LX_NET_LEN_MORE, 100 }, false },	/* a short middle slot */
		{ { 20 }, false },				/* shorter than its headers */
		{ { LX_NET_SLOT_BYTES | LX_NET_LEN_MORE, 100 }, true },
	};
	static u8 got[2 * LX_NET_SLOT_BYTES];
	const unsigned int vh = sizeof(struct lx_net_vhdr);
	unsigned int c, i, k, prod = 0, len = 0;

	/* the good chain is one frame longer than a 1500-byte MTU takes */
	kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL)->mtu = 9000;
	for (c = 0; c < ARRAY_SIZE(chains); c++) {
		for (i = 0; i < 2 && chains[c].lens[i]; i++, prod++) {
			u8 *slot = lx_tx_slot(&lx_ports[0], prod);

			for (k = 0; k < LX_NET_SLOT_BYTES; k++)
				slot[k] = kt_pattern(i * LX_NET_SLOT_BYTES + k, c);
			if (!i) {
				memset(slot, 0, vh);	/* no offloads */
				slot[vh + 12] = 0x08, slot[vh + 13] = 0x00;
			}
			WRITE_ONCE(lx_ports[0].tx_lens[prod & (lx_ports[0].tx_slots - 1)], chains[c].lens[i]);
		}
	}
	__atomic_store_n(&lx_ports[0].ring->tx_prod, prod, __ATOMIC_RELEASE);
	lx_xmit_wake();
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_cons) == prod, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_neg.n, 1);
	KT_EXPECT_EQ(lx_ports[0].count.tx_bad, 2);
	if (!kt_neg.skb[0])
		return;
	len = LX_NET_SLOT_BYTES - vh + 100;
	KT_EXPECT_EQ(kt_neg.skb[0]->len, len);
	KT_EXPECT_EQ(skb_copy_bits(kt_neg.skb[0], 0, got, len), 0);
	for (k = 14; k < len; k++)
		if (got[k] != kt_pattern(vh + k, 2)) {
			KT_EXPECT(!"each slot's bytes where they are");
			break;
		}
	consume_skb(kt_neg.skb[0]);
}

/* A host that takes only the wake flags: the plain geometry, no
 * metadata, and still no tick thread. */
KTEST_FN(ring_neg_wake_only)
{
	static u8 f[100];
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, LX_NET_F_WAKE);

	KT_EXPECT_EQ(lx_ports[0].features, LX_NET_F_WAKE);
	KT_EXPECT(lx_ports[0].tick_task == NULL);
	KT_EXPECT(lx_ports[0].rx_data == (u8 *)lx_ports[0].ring + LX_NET_RX_DATA);
	kt_tx_frame(f, sizeof(f), 4);
	tnh_host_send(f, sizeof(f));
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	if (kt_neg.skb[0]) {
		KT_EXPECT_EQ(kt_neg.skb[0]->len, sizeof(f));
		KT_EXPECT_EQ(kt_neg.skb[0]->ip_summed, CHECKSUM_NONE);
		consume_skb(kt_neg.skb[0]);
	}
	lx_rx_deliver(kt_rx_frame(dev, 200, true, 1));
	lx_rx_flush();
	KT_EXPECT_EQ(tnh_host_recv(f, sizeof(f), KT_WAIT_MS), 200);
}

/* ---- merging received TCP segments ---- */

struct kt_seg {
	u32 seq;
	u16 payload, id;
	u8 flags, ttl;
	bool v6, unverified, other_port;
};

/* one received segment as the driver hands it: pulled, verdict set */
static struct sk_buff *kt_tcp_seg(struct net_device *dev, const struct kt_seg *g)
{
	unsigned int l3 = g->v6 ? 40 : 20, len = ETH_HLEN + l3 + 20 + g->payload, i;
	struct sk_buff *skb = __netdev_alloc_skb(dev, len, GFP_KERNEL);
	u8 *f = skb_put(skb, len), *th = f + ETH_HLEN + l3;

	memset(f, 0, len);
	memcpy(f, dev->dev_addr, ETH_ALEN);
	memcpy(f + 6, kt_mac_b, ETH_ALEN);
	if (!g->v6) {
		f[12] = 0x08, f[13] = 0x00;
		f[14] = 0x45;
		put_unaligned_be16(l3 + 20 + g->payload, f + 16);
		put_unaligned_be16(g->id, f + 18);
		f[20] = 0x40;		/* DF */
		f[22] = g->ttl ? g->ttl : 64;
		f[23] = IPPROTO_TCP;
		memcpy(f + 26, "\xc0\x00\x02\x02\xc0\x00\x02\x01", 8);
	} else {
		f[12] = 0x86, f[13] = 0xdd;
		f[14] = 0x60;
		put_unaligned_be16(20 + g->payload, f + 18);
		f[20] = IPPROTO_TCP;
		f[21] = g->ttl ? g->ttl : 64;
		f[22] = 0xfd, f[38] = 0xfd, f[37] = 2, f[53] = 1;
	}
	put_unaligned_be16(g->other_port ? 9999 : 5201, th);
	put_unaligned_be16(40000, th + 2);
	put_unaligned_be32(g->seq, th + 4);
	put_unaligned_be32(77, th + 8);
	th[12] = 5 << 4;
	th[13] = TCPHDR_ACK | g->flags;
	put_unaligned_be16(512, th + 14);
	for (i = 0; i < g->payload; i++)
		th[20 + i] = (u8)(g->seq + i);
	skb->protocol = eth_type_trans(skb, dev);
	skb->ip_summed = g->unverified ? CHECKSUM_NONE : CHECKSUM_UNNECESSARY;
	return skb;
}

/* A poll's segments and the frames the host gets for them (segments per
 * frame); each super-frame has one frame's headers with the right IP
 * length and checksum, the payload in order and the metadata to take it
 * as one. */
static void kt_neg_gro(unsigned int supported)
{
	static u8 got[LX_NET_FRAME_MAX];
	static const struct {
		const char *what;
		struct kt_seg seg[6];
		int frames[6];
	} cases[] = {
		{ "one flow in order", { { 1000, 1448, 1 }, { 2448, 1448, 2 }, { 3896, 1448, 3 },
					 { 5344, 1448, 4 } }, { 4 } },
		{ "a short segment ends it", { { 1000, 1448, 1 }, { 2448, 100, 2 }, { 2548, 1448, 3 } },
		  { 2, 1 } },
		{ "PSH ends it", { { 1000, 1448, 1 }, { 2448, 1448, 2, TCPHDR_PSH }, { 3896, 1448, 3 } },
		  { 2, 1 } },
		{ "a gap in the sequence", { { 1000, 1448, 1 }, { 9000, 1448, 2 } }, { 1, 1 } },
		{ "another flow", { { 1000, 1448, 1 }, { 2448, 1448, 2, 0, 0, false, false, true } },
		  { 1, 1 } },
		{ "a TTL that differs", { { 1000, 1448, 1 }, { 2448, 1448, 2, 0, 9 } }, { 1, 1 } },
		{ "an IP id that jumps", { { 1000, 1448, 1 }, { 2448, 1448, 7 } }, { 1, 1 } },
		{ "unverified checksum", { { 1000, 1448, 1, 0, 0, false, true },
					   { 2448, 1448, 2, 0, 0, false, true } }, { 1, 1 } },
		{ "SYN is never merged", { { 1000, 0, 1, TCPHDR_SYN }, { 1001, 1448, 2 } }, { 1, 1 } },
		{ "IPv6", { { 1000, 1428, 0, 0, 0, true }, { 2428, 1428, 0, 0, 0, true },
			    { 3856, 1428, 0, 0, 0, true } }, { 3 } },
		/* TCP's fast retransmit counts duplicate ACKs: none may be merged */
		{ "a pure ACK ends it", { { 1000, 1448, 1 }, { 2448, 0, 2, TCPHDR_ACK } }, { 1, 1 } },
		/* the second segment decides whether the flow's IP ids count up
		 * or stay (with DF), for the rest of the super-frame */
		{ "an IP id that stays, then counts", { { 1000, 1448, 1 }, { 2448, 1448, 1 },
							{ 3896, 1448, 2 } }, { 2, 1 } },
		{ "an IP id that counts, then stays", { { 1000, 1448, 1 }, { 2448, 1448, 2 },
							{ 3896, 1448, 2 } }, { 2, 1 } },
		{ "an IP id that stays", { { 1000, 1448, 5 }, { 2448, 1448, 5 }, { 3896, 1448, 5 } },
		  { 3 } },
	};
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, supported);
	struct lx_net_vhdr *h = (struct lx_net_vhdr *)got;
	unsigned int c, i, f, segs = 0, with_payload = 0;

	for (c = 0; c < ARRAY_SIZE(cases); c++) {
		const struct kt_seg *seg = cases[c].seg;
		unsigned int at = 0;

		for (i = 0; i < 6 && (seg[i].payload || seg[i].flags); i++) {
			napi_gro_receive(NULL, kt_tcp_seg(dev, &seg[i]));
			segs++;
			with_payload += seg[i].payload != 0;
		}
		lx_rx_flush();
		for (f = 0; f < 6 && cases[c].frames[f]; f++) {
			int n = cases[c].frames[f], len, k, payload = 0;
			const struct kt_seg *s0 = &seg[at];
			bool v6 = s0->v6;
			unsigned int l4 = ETH_HLEN + (v6 ? 40 : 20);
			u8 *fr = got + sizeof(*h), *th = fr + l4;

			for (k = 0; k < n; k++)
				payload += seg[at + k].payload;
			len = tnh_host_recv(got, sizeof(got), KT_WAIT_MS);
			KT_EXPECT_EQ(len, (int)(sizeof(*h) + l4 + 20 + payload));
			if (len < 0) {
				lx_log_line(cases[c].what);
				break;
			}
			KT_EXPECT_EQ(get_unaligned_be32(th + 4), s0->seq);
			for (k = 0; k < payload; k++)
				if (th[20 + k] != (u8)(s0->seq + k)) {
					KT_EXPECT(!"payload in order");
					break;
				}
			if (n == 1) {
				KT_EXPECT_EQ(h->gso_type, LX_NET_VHDR_GSO_NONE);
				KT_EXPECT_EQ(h->flags, s0->unverified ? 0 : LX_NET_VHDR_F_DATA_VALID);
			} else {
				KT_EXPECT_EQ(h->flags, LX_NET_VHDR_F_NEEDS_CSUM);
				KT_EXPECT_EQ(h->gso_type, v6 ? LX_NET_VHDR_GSO_TCPV6 : LX_NET_VHDR_GSO_TCPV4);
				KT_EXPECT_EQ(h->gso_size, s0->payload);
				KT_EXPECT_EQ(h->hdr_len, l4 + 20);
				KT_EXPECT_EQ(h->csum_start, l4);
				KT_EXPECT_EQ(h->csum_offset, 16);
				if (!v6) {
					KT_EXPECT_EQ(get_unaligned_be16(fr + 16), 40 + payload);
					KT_EXPECT_EQ(ip_fast_csum(fr + ETH_HLEN, 5), 0);
					KT_EXPECT_EQ(get_unaligned((u16 *)(th + 16)),
						     (u16)~csum_tcpudp_magic(get_unaligned((__be32 *)(fr + 26)),
									     get_unaligned((__be32 *)(fr + 30)),
									     20 + payload, IPPROTO_TCP, 0));
				} else {
					KT_EXPECT_EQ(get_unaligned_be16(fr + 18), 20 + payload);
				}
				/* the last segment's PSH or FIN is kept */
				KT_EXPECT_EQ(th[13], TCPHDR_ACK | seg[at + n - 1].flags);
			}
			at += n;
		}
		KT_EXPECT_EQ(tnh_host_recv(got, sizeof(got), 0), -1);
	}
	KT_EXPECT_EQ(lx_ports[0].count.rx_dropped, 0);
	KT_EXPECT_EQ(lx_ports[0].count.rx_segs, segs);
	/* posted: every segment with payload went by reference (each merged
	 * one, and the 1448-byte frames of their own) */
	KT_EXPECT_EQ(lx_ports[0].count.rx_refs, (supported & LX_NET_F_RX_POSTED) ? with_payload : 0);
}

KTEST_FN(ring_neg_gro)
{
	kt_neg_gro(KT_NEG_ALL);
}

/* the same, the payload handed to the host by reference */
KTEST_FN(ring_neg_gro_posted)
{
	kt_neg_gro(KT_NEG_ALL | LX_NET_F_RX_POSTED);
}

/* ---- receive from several NAPI instances at once ---- */

#define KT_NAPI_SEGS 256
#define KT_NAPI_PAYLOAD 1000

struct kt_napi_run {
	struct net_device *dev;
	bool other_port;		/* its flow */
	u32 seq0;
	volatile unsigned int *go, *done;	/* futex words */
};

/* one queue's polls: its segments, eight to a poll, each poll ended as
 * the interrupt thread ends it */
static void kt_napi_poller(void *arg)
{
	struct kt_napi_run *run = arg;
	unsigned int i;

	/* both start together */
	while (!__atomic_load_n(run->go, __ATOMIC_ACQUIRE))
		lx_os_futex_wait(run->go, 0, -1);
	for (i = 0; i < KT_NAPI_SEGS; i++) {
		struct kt_seg g = { .seq = run->seq0 + i * KT_NAPI_PAYLOAD, .payload = KT_NAPI_PAYLOAD,
				    .id = (u16)(i + 1), .other_port = run->other_port };

		napi_gro_receive(NULL, kt_tcp_seg(run->dev, &g));
		if (i % 8 == 7)
			lx_rx_flush();
	}
	lx_rx_flush();
	__atomic_add_fetch(run->done, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(run->done, 1);
}

/* Two queues' polls on two threads at once, each merging its own flow's
 * segments: the host gets every byte of both flows once, each flow in
 * order, each super-frame whole. */
KTEST_FN(ring_neg_rx_two_napis)
{
	static u8 got[LX_NET_FRAME_MAX];
	static volatile unsigned int go, done;
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM, KT_NEG_ALL);
	struct kt_napi_run runs[2] = {
		{ dev, false, 1000, &go, &done },
		{ dev, true, 0x40000000, &go, &done },
	};
	const unsigned int l4 = ETH_HLEN + 20, hdr = sizeof(struct lx_net_vhdr) + l4 + 20;
	u32 next[2] = { runs[0].seq0, runs[1].seq0 };
	const u32 total = KT_NAPI_SEGS * KT_NAPI_PAYLOAD;
	unsigned int i, bad = 0;

	go = done = 0;
	for (i = 0; i < 2; i++)
		KT_EXPECT_EQ(lx_os_thread_create(kt_napi_poller, &runs[i]), 0);
	__atomic_store_n(&go, 1, __ATOMIC_RELEASE);
	lx_os_futex_wake(&go, 2);
	while ((next[0] - runs[0].seq0 < total || next[1] - runs[1].seq0 < total) && !bad) {
		int len = tnh_host_recv(got, sizeof(got), KT_WAIT_MS);
		u8 *th = got + sizeof(struct lx_net_vhdr) + l4;
		unsigned int f, k, payload;
		u32 seq;

		if (len < (int)hdr) {
			KT_EXPECT(!"a frame for every poll");
			break;
		}
		f = get_unaligned_be16(th) == 9999;
		seq = get_unaligned_be32(th + 4);
		payload = len - hdr;
		if (seq != next[f] || payload % KT_NAPI_PAYLOAD)
			bad++;
		for (k = 0; k < payload; k++)
			if (th[20 + k] != (u8)(seq + k))
				bad++;
		next[f] = seq + payload;
	}
	KT_EXPECT_EQ(bad, 0);
	KT_EXPECT(kt_wait_word(&done, 2, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.rx_dropped, 0);
	KT_EXPECT_EQ(lx_ports[0].count.rx_segs, 2 * KT_NAPI_SEGS);
	KT_EXPECT_EQ(tnh_host_recv(got, sizeof(got), 0), -1);
}

/* A refused NET_LINK is sent again until the host takes it, saying so
 * once; a change while it is refused is what the host ends up with. */
KTEST_FN(ring_link_refused_resent)
{
	struct net_device *dev = kt_fake_dev(kt_mac_a, 0);

	tnh_install();
	netif_carrier_off(dev);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);

	tb_refuse(LX_BROKER_NET_LINK, 3, -5);
	netif_carrier_on(dev);
	KT_EXPECT(tnh_wait(&tnh_rec()->link_calls, 1, KT_WAIT_MS));
	/* the broker counts a call once it has answered it */
	KT_EXPECT(KT_WAIT_UNTIL(tb_count(LX_BROKER_NET_LINK) == 4, KT_WAIT_MS));
	KT_EXPECT_EQ(tnh_rec()->link_state[0], 1);

	tb_refuse(LX_BROKER_NET_LINK, 2, -5);
	netif_carrier_off(dev);
	netif_carrier_on(dev);
	KT_EXPECT(tnh_wait(&tnh_rec()->link_calls, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(tb_count(LX_BROKER_NET_LINK) >= 7, KT_WAIT_MS));
	lx_os_sleep_ns(50000000);	/* no retry left over */
	KT_EXPECT_EQ(tnh_rec()->link_calls, 2);
	KT_EXPECT_EQ(tnh_rec()->link_state[1], 1);
}

/* A host that has the transmit thread read TX frames itself
 * (LX_NET_F_TX_PULL): frames arrive with no reader thread, a stopped queue
 * still waits on the doorbell, and unregistering ends a thread that waits
 * in the host. */
KTEST_FN(ring_neg_tx_pull)
{
	static u8 buf[LX_NET_FRAME_MAX];
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO,
					   KT_NEG_ALL | LX_NET_F_TX_PULL);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	unsigned int len, i;

	KT_EXPECT_EQ(lx_ports[0].features, (KT_NEG_ALL & ~LX_NET_F_TSO6) | LX_NET_F_TX_PULL);
	len = kt_neg_tcp4(buf, 30000, LX_NET_VHDR_GSO_TCPV4, 1448);
	tnh_host_send(buf, len);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	if (kt_neg.skb[0]) {
		KT_EXPECT(skb_is_gso(kt_neg.skb[0]));
		KT_EXPECT_EQ(kt_neg.skb[0]->len, len - sizeof(struct lx_net_vhdr));
	}

	/* stopped: no frame moves until the queue wakes */
	netif_tx_stop_queue(q);
	len = kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0);
	for (i = 0; i < 3; i++)
		tnh_host_send(buf, len);
	lx_os_sleep_ns(50000000);
	KT_EXPECT_EQ(kt_neg.n, 1);
	netif_tx_wake_queue(q);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 4, KT_WAIT_MS));
	/* back in the host's wait */
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(((struct lx_net_ring_ext *)((u8 *)lx_ports[0].ring + LX_NET_EXT_OFFSET))
					      ->xmit_sleeping) == LX_NET_XMIT_IN_HOST, KT_WAIT_MS));

	unregister_netdev(dev);
	KT_EXPECT(lx_ports[0].tx.task->exited);
	for (i = 0; i < 4 && i < KT_NEG_MAX; i++)
		consume_skb(kt_neg.skb[i]);
}

/* A refused NET_RX_KICK is sent again until the host takes it, so frames
 * do not wait in the ring for a kick that may never come. */
KTEST_FN(ring_rx_kick_refused_resent)
{
	struct net_device *dev = kt_ring_up();

	tb_refuse(LX_BROKER_NET_RX_KICK, 2, -5);
	lx_rx_deliver(kt_rx_frame(dev, 100, true, 1));
	lx_rx_flush();
	KT_EXPECT(tnh_wait(&tnh_rec()->rx_kicks, 1, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(tb_count(LX_BROKER_NET_RX_KICK) == 3, KT_WAIT_MS));
	lx_os_sleep_ns(50000000);	/* and no more */
	KT_EXPECT_EQ(tb_count(LX_BROKER_NET_RX_KICK), 3);
	KT_EXPECT_EQ(tnh_rec()->rx_kicks, 1);
}

/* true when every fragment of skb lies in the ring's TX slots, inside its page */
static bool kt_frags_in_slots(const struct sk_buff *skb)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int i;

	for (i = 0; i < sh->nr_frags; i++) {
		const u8 *p = (const u8 *)page_address(skb_frag_page(&sh->frags[i])) +
			      skb_frag_off(&sh->frags[i]);

		if (p < lx_ports[0].tx_data || p + skb_frag_size(&sh->frags[i]) >
					      lx_ports[0].tx_data + LX_NET_POSTED_TX_SLOTS * LX_NET_SLOT_BYTES ||
		    skb_frag_off(&sh->frags[i]) + skb_frag_size(&sh->frags[i]) > PAGE_SIZE)
			return false;
	}
	return sh->nr_frags > 0;
}

/* Posted TX slots: the payload reaches the driver as fragments of the
 * slots themselves (headers copied), tx_cons passes a frame only when its
 * buffer is freed, in ring order whatever the order of the frees; a short
 * frame is copied and needs no hold. A ring held full by the NIC makes the
 * transmit thread wait for a release, then read the host again. */
KTEST_FN(ring_neg_tx_posted)
{
	static u8 buf[LX_NET_FRAME_MAX], got[LX_NET_FRAME_MAX];
	const unsigned int all = KT_NEG_ALL | LX_NET_F_TX_PULL | LX_NET_F_TX_POSTED;
	struct sk_buff *skb;
	unsigned int len, i, prod;

	kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6, all);
	KT_EXPECT_EQ(lx_ports[0].features, all);
	/* what the NIC may have in flight leaves the host half the slots */
	KT_EXPECT_EQ(netdev_get_tx_queue(lx_bridged, 0)->dql.max_limit,
		     LX_NET_POSTED_TX_SLOTS * LX_NET_SLOT_BYTES / 2);

	len = kt_neg_tcp4(buf, 30000, LX_NET_VHDR_GSO_TCPV4, 1448);
	tnh_host_send(buf, len);
	tnh_host_send(buf, kt_neg_tcp4(buf, 1460, LX_NET_VHDR_GSO_NONE, 0));
	tnh_host_send(buf, kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0));
	KT_EXPECT(kt_wait_word(&kt_neg.n, 3, KT_WAIT_MS));
	if (!kt_neg.skb[0] || !kt_neg.skb[1] || !kt_neg.skb[2])
		return;
	skb = kt_neg.skb[0];
	KT_EXPECT(skb_is_gso(skb) && skb_shinfo(skb)->gso_segs == DIV_ROUND_UP(30000, 1448));
	KT_EXPECT_EQ(skb_headlen(skb), 128);	/* headers and some payload */
	KT_EXPECT(kt_frags_in_slots(skb));
	KT_EXPECT(kt_frags_in_slots(kt_neg.skb[1]));
	KT_EXPECT(!skb_is_nonlinear(kt_neg.skb[2]));
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, got, skb->len), 0);
	len = kt_neg_tcp4(buf, 30000, LX_NET_VHDR_GSO_TCPV4, 1448);
	KT_EXPECT(!memcmp(got, buf + sizeof(struct lx_net_vhdr), len - sizeof(struct lx_net_vhdr)));

	prod = READ_ONCE(lx_ports[0].ring->tx_prod);
	KT_EXPECT_EQ(prod, DIV_ROUND_UP(len, LX_NET_SLOT_BYTES) + 2);
	/* the driver has the third frame before the transmit thread has done
	 * with its slots (a copied frame's go once ndo_start_xmit returned):
	 * it is done once it sleeps again */
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].wake_ext->xmit_sleeping) != LX_NET_XMIT_RUNNING, KT_WAIT_MS));
	KT_EXPECT_EQ(READ_ONCE(lx_ports[0].ring->tx_cons), 0);
	consume_skb(kt_neg.skb[2]);	/* copied: nothing held */
	consume_skb(kt_neg.skb[1]);	/* out of order: held behind the first */
	KT_EXPECT_EQ(READ_ONCE(lx_ports[0].ring->tx_cons), 0);
	consume_skb(kt_neg.skb[0]);
	KT_EXPECT_EQ(READ_ONCE(lx_ports[0].ring->tx_cons), prod);

	/* 68 held frames of 30 slots leave the host less than a largest frame */
	KT_EXPECT(lx_ports[0].tx_data == (u8 *)lx_ports[0].ring + LX_NET_POSTED_TX_DATA);
	len = kt_neg_tcp4(buf, 60000, LX_NET_VHDR_GSO_TCPV4, 1448);
	for (i = 0; i < 69; i++)
		tnh_host_send(buf, len);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 3 + 68, KT_WAIT_MS));
	lx_os_sleep_ns(50000000);
	KT_EXPECT_EQ(kt_neg.n, 3 + 68);
	consume_skb(kt_neg.skb[3]);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 3 + 69, KT_WAIT_MS));
	for (i = 4; i < 3 + 69; i++)
		consume_skb(kt_neg.skb[i]);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_cons) == READ_ONCE(lx_ports[0].ring->tx_prod), KT_WAIT_MS));
}

/* With posted slots in flight, a tx_prod more than the ring ahead, or
 * one moved back behind where the transmit thread reads (past tx_cons:
 * the frame in flight lies between), is taken as the new start only once
 * the NIC has let go of them: nothing stale is sent meanwhile, and the
 * ring goes on from there. */
/* A posted super-frame the driver holds, then a host tx_prod moved by
 * jump: the transmit thread waits for the frame's slots before it resyncs.
 * *cons: tx_cons before the jump, *prod: where tx_prod jumped to. NULL
 * when the driver did not get the frame. The host's pull is held from
 * then on (tnh_host_hold_pull(0) ends it): the test host's own ring
 * would take the jump for the container's fault and move tx_prod back
 * when the transmit thread next enters it. */
static struct net_device *kt_neg_resync_behind_held(unsigned int *cons, unsigned int *prod, int jump, bool from_cons)
{
	static u8 buf[LX_NET_FRAME_MAX];
	const unsigned int all = KT_NEG_ALL | LX_NET_F_TX_PULL | LX_NET_F_TX_POSTED;
	struct net_device *dev = kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, all);
	struct lx_net_ring *r = lx_ports[0].ring;

	tnh_host_send(buf, kt_neg_tcp4(buf, 30000, LX_NET_VHDR_GSO_TCPV4, 1448));
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	if (!kt_neg.skb[0])
		return NULL;
	tnh_host_hold_pull(1);
	lx_xmit_wake();
	KT_EXPECT(KT_WAIT_UNTIL(tnh_host_held(0), KT_WAIT_MS));
	*cons = READ_ONCE(r->tx_cons);
	*prod = (from_cons ? *cons : READ_ONCE(r->tx_prod)) + jump;
	__atomic_store_n(&r->tx_prod, *prod, __ATOMIC_RELEASE);
	lx_xmit_wake();
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_resyncs) == 1, KT_WAIT_MS));
	lx_os_sleep_ns(20000000);
	return dev;
}

static void kt_neg_resync_case(int jump, bool from_cons)
{
	static u8 buf[LX_NET_FRAME_MAX];
	struct lx_net_ring *r;
	unsigned int cons, prod;

	if (!kt_neg_resync_behind_held(&cons, &prod, jump, from_cons))
		return;
	r = lx_ports[0].ring;
	/* the frame is still the NIC's: its slots stay, nothing else is sent */
	KT_EXPECT_EQ(READ_ONCE(r->tx_cons), cons);
	KT_EXPECT_EQ(kt_neg.n, 1);
	consume_skb(kt_neg.skb[0]);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == prod, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_neg.n, 1);
	tnh_host_hold_pull(0);
	tnh_host_send(buf, kt_neg_tcp4(buf, 100, LX_NET_VHDR_GSO_NONE, 0));
	KT_EXPECT(kt_wait_word(&kt_neg.n, 2, KT_WAIT_MS));
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(r->tx_cons) == prod + 1, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.tx_resyncs, 1);
	if (kt_neg.skb[1])
		consume_skb(kt_neg.skb[1]);
}

KTEST_FN(ring_neg_tx_posted_prod_unbounded)
{
	kt_neg_resync_case(100000, false);
}

/* back by 5 of the frame's 15 slots: behind where the thread reads */
KTEST_FN(ring_neg_tx_posted_prod_behind)
{
	kt_neg_resync_case(-5, false);
}

/* onto tx_cons itself, as qor-vfio's ring moves it when it takes the
 * distance for the container's fault */
KTEST_FN(ring_neg_tx_posted_prod_at_cons)
{
	kt_neg_resync_case(0, true);
}

static volatile unsigned int kt_neg_stopped;

/* A stop while the transmit thread waits for the NIC to let go of posted
 * slots before it resynchronises: the stop's wake ends the wait, so the
 * thread ends although the NIC still holds the frame (a hung NIC's stop). */
static void kt_neg_unregister(void *arg)
{
	struct net_device *dev = arg;

	unregister_netdev(dev);
	__atomic_store_n(&kt_neg_stopped, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_neg_stopped, 1);
}

KTEST_FN(ring_neg_tx_posted_stop_in_resync)
{
	unsigned int cons, prod;
	struct net_device *dev = kt_neg_resync_behind_held(&cons, &prod, 100000, false);

	if (!dev)
		return;
	KT_EXPECT_EQ(lx_os_thread_create(kt_neg_unregister, dev), 0);
	KT_EXPECT(kt_wait_word(&kt_neg_stopped, 1, 2000));
	/* the NIC lets go at last */
	consume_skb(kt_neg.skb[0]);
	KT_EXPECT(kt_wait_word(&kt_neg_stopped, 1, KT_WAIT_MS));
}

/* A broker that will not back the ring in the arena for DMA: the ring is
 * a reservation of its own, posted TX slots are not offered, and the
 * container copies frames out of the slots and says why; nothing is held. */
KTEST_FN(ring_neg_tx_posted_unbacked)
{
	static u8 buf[LX_NET_FRAME_MAX], got[LX_NET_FRAME_MAX];
	const unsigned int all = KT_NEG_ALL | LX_NET_F_TX_PULL | LX_NET_F_TX_POSTED;
	struct sk_buff *skb;
	unsigned int len;

	tb_refuse(LX_BROKER_DMA_ALLOC, 1, -12);
	kt_neg_up(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, all);
	KT_EXPECT(!(lx_ports[0].features & LX_NET_F_TX_POSTED));
	len = kt_neg_tcp4(buf, 30000, LX_NET_VHDR_GSO_TCPV4, 1448);
	tnh_host_send(buf, len);
	KT_EXPECT(kt_wait_word(&kt_neg.n, 1, KT_WAIT_MS));
	skb = kt_neg.skb[0];
	if (!skb)
		return;
	KT_EXPECT(skb_shinfo(skb)->nr_frags > 0 && !kt_frags_in_slots(skb));
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, got, skb->len), 0);
	KT_EXPECT(!memcmp(got, buf + sizeof(struct lx_net_vhdr), skb->len));
	/* released when the driver took it */
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_cons) == READ_ONCE(lx_ports[0].ring->tx_prod), KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.tx_posted_frames, 0);
	/* not a refusal that stops the container */
	KT_EXPECT_EQ(lx_dma_refusals(), 0);
	consume_skb(skb);
}

/* ---- TX frames the host places in its answer to NET_RX_KICK ---- */

/* The host's two kinds of frames: the answers it queues while it takes RX
 * frames (ARP's type, tnh_host_echo) and a stream of its own (0x88b5);
 * each kind carries its sequence number at byte 14. */
#define KT_ACK_STREAM 0x88b5

static struct {
	volatile unsigned int n;	/* frames sent; futex word */
	unsigned int echoes, stream;	/* of each kind, in order */
	unsigned int seq_errors, by_xmit, locked_errors;
} kt_ack;

static netdev_tx_t kt_ack_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	bool stream = skb->protocol == htons(KT_ACK_STREAM);
	unsigned int *want = stream ? &kt_ack.stream : &kt_ack.echoes;
	u32 seq = ~0u;

	if (skb->len >= ETH_HLEN + 4)
		memcpy(&seq, skb->data + ETH_HLEN, sizeof(seq));
	if (seq != *want)
		kt_ack.seq_errors++;
	(*want)++;
	if (lx_current() == lx_ports[0].tx.task)
		kt_ack.by_xmit++;
	if (READ_ONCE(q->xmit_lock_owner) != 0 || !spin_is_locked(&q->_xmit_lock))
		kt_ack.locked_errors++;
	consume_skb(skb);
	__atomic_add_fetch(&kt_ack.n, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_ack.n, 0x7fffffff);
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_ack_ops = {
	.ndo_start_xmit = kt_ack_xmit,
};

#define KT_ACK_HOST (KT_NEG_ALL | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX)

/* A device on qor-vfio's host side that answers every RX frame it takes;
 * its NET_TX_WAIT reads nothing while hold_pull is set. */
static struct net_device *kt_ack_up(unsigned int supported, int hold_pull, struct kt_rx_napi *k)
{
	struct net_device *dev = kt_fake_dev(kt_mac_a, 0);

	dev->netdev_ops = &kt_ack_ops;
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
	memset(&kt_ack, 0, sizeof(kt_ack));
	tnh_install();
	tnh_use_ring_host(supported);
	tnh_host_hold_pull(hold_pull);
	tnh_host_echo(1);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	lx_net_bringup_all();
	KT_EXPECT(lx_bridged == dev);
	netif_napi_add_weight(dev, &k->napi, kt_rx_poll, 64);
	napi_enable(&k->napi);
	/* the transmit thread, woken by the carrier at bring-up and perhaps
	 * not yet run on a loaded machine, would send what the first kicks
	 * place: only once it sleeps in the hold is every frame the kicker's */
	if (hold_pull)
		KT_EXPECT(KT_WAIT_UNTIL(tnh_host_held(0), KT_WAIT_MS));
	return dev;
}

/* One NAPI poll that hands `frames` frames over, run by the NAPI thread. */
static void kt_ack_poll(struct kt_rx_napi *k, int frames)
{
	unsigned int polls = k->polls;

	k->frames = frames;
	napi_schedule(&k->napi);
	KT_EXPECT(kt_wait_word(&k->polls, polls + 1, KT_WAIT_MS));
}

/* The host's answers to what it took in a kick go out on the thread that
 * kicked, after its poll, once each and in order, none by the transmit
 * thread (which reads nothing from the host here); with the queue stopped
 * they wait, and its wake has the transmit thread send them. */
KTEST_FN(ring_neg_kick_tx)
{
	static struct kt_rx_napi k;
	struct net_device *dev = kt_ack_up(KT_ACK_HOST, 1, &k);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	unsigned int i, prod;

	KT_EXPECT(lx_has(&lx_ports[0], LX_NET_F_KICK_TX | LX_NET_F_TX_PULL));
	for (i = 0; i < 20; i++) {
		kt_ack_poll(&k, 3);
		KT_EXPECT(kt_wait_word(&kt_ack.n, 3 * (i + 1), KT_WAIT_MS));
	}
	KT_EXPECT_EQ(kt_ack.echoes, 60);
	KT_EXPECT_EQ(kt_ack.seq_errors, 0);
	KT_EXPECT_EQ(kt_ack.locked_errors, 0);
	KT_EXPECT_EQ(kt_ack.by_xmit, 0);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_here) == 60, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.tx_frames, 60);

	/* stopped: taken into the ring, not sent */
	netif_tx_stop_queue(q);
	prod = READ_ONCE(lx_ports[0].ring->tx_prod);
	kt_ack_poll(&k, 2);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].ring->tx_prod) == prod + 2, KT_WAIT_MS));
	lx_os_sleep_ns(20000000);
	KT_EXPECT_EQ(kt_ack.n, 60);
	netif_tx_wake_queue(q);
	KT_EXPECT(kt_wait_word(&kt_ack.n, 62, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_ack.by_xmit, 2);
	KT_EXPECT_EQ(kt_ack.seq_errors, 0);
	KT_EXPECT_EQ(lx_ports[0].count.tx_here, 60);
	lx_net_stats_log();
	tnh_host_hold_pull(0);
}

/* A host that does not take the feature: its kick answers nothing, and
 * the transmit thread sends the answers, read from the host as ever. */
KTEST_FN(ring_neg_kick_tx_not_taken)
{
	static struct kt_rx_napi k;
	unsigned int i;

	kt_ack_up(KT_NEG_ALL | LX_NET_F_TX_PULL, 0, &k);
	KT_EXPECT(lx_has(&lx_ports[0], LX_NET_F_TX_PULL) && !lx_has(&lx_ports[0], LX_NET_F_KICK_TX));
	KT_EXPECT(tnh_rec()->attach_a3 & LX_NET_F_KICK_TX);
	for (i = 0; i < 10; i++)
		kt_ack_poll(&k, 2);
	KT_EXPECT(kt_wait_word(&kt_ack.n, 20, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_ack.seq_errors, 0);
	KT_EXPECT_EQ(kt_ack.by_xmit, 20);
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_frames) == 20, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.tx_here, 0);
	lx_net_stats_log();
}

struct kt_streamer {
	unsigned int frames;
	volatile unsigned int done;
};

/* the host's own frames, sent while the answers flow */
static void kt_streamer_thread(void *arg)
{
	struct kt_streamer *st = arg;
	u8 buf[sizeof(struct lx_net_vhdr) + 60];
	u8 *f = buf + sizeof(struct lx_net_vhdr);
	unsigned int i;

	memset(buf, 0, sizeof(buf));
	memset(f, 0x02, 12);
	f[12] = KT_ACK_STREAM >> 8, f[13] = KT_ACK_STREAM & 0xff;
	for (i = 0; i < st->frames; i++) {
		memcpy(f + ETH_HLEN, &i, sizeof(i));
		tnh_host_send(buf, sizeof(buf));
		if (!(i % 8))
			lx_os_sleep_ns(50000);
	}
	__atomic_store_n(&st->done, 1, __ATOMIC_RELEASE);
	lx_os_futex_wake(&st->done, 1);
}

/* Both consumers and both producers at once: the transmit thread reads
 * and sends the host's stream, the NAPI thread takes and sends the
 * answers to its polls, and whoever finds the other at work leaves it the
 * frames. Each kind arrives once and in order. */
KTEST_FN(ring_neg_kick_tx_race)
{
	enum { POLLS = 400, STREAM = 800 };
	static struct kt_rx_napi k;
	static struct kt_streamer st = { .frames = STREAM };
	unsigned int i, rx = 0;

	kt_ack_up(KT_ACK_HOST, 0, &k);
	KT_EXPECT_EQ(lx_os_thread_create(kt_streamer_thread, &st), 0);
	for (i = 0; i < POLLS; i++) {
		kt_ack_poll(&k, 1 + i % 3);
		rx += 1 + i % 3;
	}
	KT_EXPECT(kt_wait_word(&st.done, 1, KT_WAIT_MS));
	KT_EXPECT(kt_wait_word(&kt_ack.n, rx + STREAM, KT_WAIT_MS));
	KT_EXPECT_EQ(kt_ack.echoes, rx);
	KT_EXPECT_EQ(kt_ack.stream, STREAM);
	KT_EXPECT_EQ(kt_ack.seq_errors, 0);
	KT_EXPECT_EQ(kt_ack.locked_errors, 0);
	/* counted once ndo_start_xmit has returned */
	KT_EXPECT(KT_WAIT_UNTIL(READ_ONCE(lx_ports[0].count.tx_frames) == rx + STREAM, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_ports[0].count.tx_here + kt_ack.by_xmit, rx + STREAM);
}
