// SPDX-License-Identifier: GPL-2.0
/* Net devices, their state calls, statistics, the RSS key and NAPI. Each
 * case runs in a child process of its own (the registry and NAPI thread are
 * process-wide). */
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/netdevice.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <net/netdev_rx_queue.h>
#include <net/xdp.h>
#include "ktest.h"
#include <kimpl/ring.h>
#include "kt_net.h"

/* ---- the fake device ---- */

static int kt_fake_open(struct net_device *dev)
{
	struct kt_fake *f = kt_fake_of(dev);

	f->opened++;
	return f->open_rc;
}

static int kt_fake_stop(struct net_device *dev)
{
	struct kt_fake *f = kt_fake_of(dev);

	if (__atomic_load_n(&f->in_xmit, __ATOMIC_SEQ_CST))
		f->stop_saw_xmit = 1;
	__atomic_add_fetch(&f->stopped, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static netdev_tx_t kt_fake_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct kt_fake *f = kt_fake_of(dev);
	struct netdev_queue *q = netdev_get_tx_queue(dev, 0);
	unsigned int n = f->xmits;
	bool refuse = f->busy_left > 0 || (f->busy_every && ++f->attempts % f->busy_every == 0);

	if (f->hold_xmit) {
		__atomic_store_n(&f->in_xmit, 1, __ATOMIC_SEQ_CST);
		lx_os_futex_wake(&f->in_xmit, 0x7fffffff);
		KT_WAIT_UNTIL(__atomic_load_n(&f->stopped, __ATOMIC_SEQ_CST) != 0, 300);
		__atomic_store_n(&f->in_xmit, 0, __ATOMIC_SEQ_CST);
	}

	if (n < KT_FAKE_MAX) {
		f->rec[n].len = skb->len;
		f->rec[n].headroom = skb_headroom(skb);
		memcpy(f->rec[n].head, skb->data, min(skb->len, 16u));
		f->rec[n].refused = refuse;
		f->rec[n].batch = kt_thread_batch();
		f->rec[n].lock_owner = READ_ONCE(q->xmit_lock_owner);
		f->rec[n].locked = spin_is_locked(&q->_xmit_lock);
		f->rec[n].mac_ok = skb_mac_header(skb) == skb->data;
		f->rec[n].net_ok = skb_network_header(skb) == skb->data + ETH_HLEN;
		f->rec[n].proto_ok = !memcmp(&skb->protocol, skb->data + 12, 2);
		f->rec[n].summed = skb->ip_summed;
		f->rec[n].mapping = skb->queue_mapping;
	}
	if (refuse) {
		if (f->busy_left > 0)
			f->busy_left--;
	} else {
		u32 seq;

		memcpy(&seq, skb->data + ETH_HLEN, sizeof(seq));
		if (f->check_seq && (skb->len < ETH_HLEN + 4 || seq != (u32)f->accepted))
			f->seq_errors++;
		if (++f->accepted == f->stop_after)
			netif_stop_queue(dev);
		if (f->stop_every && f->accepted % f->stop_every == 0) {
			netif_stop_queue(dev);
			__atomic_add_fetch(&f->stops, 1, __ATOMIC_SEQ_CST);
			lx_os_futex_wake(&f->stops, 1);
		}
		dev_kfree_skb_any(skb);
	}
	__atomic_add_fetch(&f->xmits, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&f->xmits, 0x7fffffff);
	return refuse ? NETDEV_TX_BUSY : NETDEV_TX_OK;
}

static const struct net_device_ops kt_fake_ops = {
	.ndo_open = kt_fake_open,
	.ndo_stop = kt_fake_stop,
	.ndo_start_xmit = kt_fake_xmit,
};

struct net_device *kt_fake_dev(const unsigned char *mac, int open_rc)
{
	struct net_device *dev = alloc_etherdev_mqs(sizeof(struct kt_fake), 1, 1);

	if (!dev)
		return NULL;
	dev->netdev_ops = &kt_fake_ops;
	eth_hw_addr_set(dev, mac);
	kt_fake_of(dev)->open_rc = open_rc;
	return dev;
}

int kt_wait_word(volatile unsigned int *w, unsigned int at_least, int timeout_ms)
{
	unsigned long long end = lx_os_now_ns() + (unsigned long long)timeout_ms * 1000000ULL;

	for (;;) {
		unsigned int v = __atomic_load_n(w, __ATOMIC_SEQ_CST);
		unsigned long long now = lx_os_now_ns();

		if (v >= at_least)
			return 1;
		if (now >= end)
			return 0;
		lx_os_futex_wait(w, v, (long long)(end - now));
	}
}

static const u8 kt_mac0[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
static const u8 kt_mac1[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x0b };

/* ---- device objects ---- */

/* Queue counts as asked for (0 counts as 1), each receive queue with its
 * XDP record; the address lists empty, so a filter walk finds nothing. */
KTEST_FN(net_alloc_queues_and_lists)
{
	static const struct {
		unsigned int txqs, rxqs, tx, rx;
	} cases[] = {
		{ 0, 0, 1, 1 },
		{ 1, 1, 1, 1 },
		{ 4, 2, 4, 2 },
		{ 1, 8, 1, 8 },
	};
	unsigned int i, q;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct net_device *dev = alloc_etherdev_mqs(16, cases[i].txqs, cases[i].rxqs);
		struct netdev_hw_addr *ha;
		int walked = 0;

		KT_EXPECT(dev != NULL);
		if (!dev)
			continue;
		KT_EXPECT_EQ(dev->num_tx_queues, cases[i].tx);
		KT_EXPECT_EQ(dev->real_num_tx_queues, cases[i].tx);
		KT_EXPECT_EQ(dev->num_rx_queues, cases[i].rx);
		KT_EXPECT_EQ(dev->real_num_rx_queues, cases[i].rx);
		for (q = 0; q < cases[i].rx; q++) {
			struct netdev_rx_queue *rxq = __netif_get_rx_queue(dev, q);

			KT_EXPECT(rxq->dev == dev);
			KT_EXPECT(xdp_rxq_info_is_reg(&rxq->xdp_rxq));
			KT_EXPECT_EQ(rxq->xdp_rxq.queue_index, q);
			KT_EXPECT(rxq->xdp_rxq.dev == dev);
		}
		KT_EXPECT(netdev_mc_empty(dev));
		KT_EXPECT_EQ(netdev_uc_count(dev), 0);
		netdev_for_each_mc_addr(ha, dev)
			walked++;
		netdev_for_each_uc_addr(ha, dev)
			walked++;
		KT_EXPECT_EQ(walked, 0);

		/* the counts in use stay within what was allocated */
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 0), -EINVAL);
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, cases[i].rx + 1), -EINVAL);
		KT_EXPECT_EQ(netif_set_real_num_tx_queues(dev, cases[i].tx + 1), -EINVAL);
		KT_EXPECT_EQ(dev->real_num_rx_queues, cases[i].rx);
		KT_EXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
		KT_EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
		KT_EXPECT_EQ(dev->real_num_rx_queues, 1);
		KT_EXPECT_EQ(dev->real_num_tx_queues, 1);
		free_netdev(dev);
	}
}

KTEST_FN(net_alloc_layout)
{
	struct net_device *dev = alloc_netdev_mqs(100, "kt%d", NET_NAME_ENUM, NULL, 0, 0);
	struct net_device *eth = alloc_etherdev_mqs(8, 4, 4);
	static const u8 addr[ETH_ALEN] = { 1, 2, 3, 4, 5, 6 };
	unsigned int i;

	KT_EXPECT(dev && eth);
	if (!dev || !eth)
		return;
	KT_EXPECT_EQ((unsigned long)dev & 63, 0);
	KT_EXPECT((u8 *)netdev_priv(dev) == (u8 *)dev + sizeof(struct net_device));
	KT_EXPECT_EQ(dev->priv_len, 100);
	KT_EXPECT(!strcmp(dev->name, "kt%d"));
	KT_EXPECT_EQ(dev->num_tx_queues, 1);
	KT_EXPECT_EQ(dev->real_num_tx_queues, 1);
	KT_EXPECT_EQ(dev->state, BIT(__LINK_STATE_PRESENT));
	KT_EXPECT(netif_device_present(dev) && netif_carrier_ok(dev) && !netif_running(dev));
	KT_EXPECT_EQ(dev->gso_max_size, 65536);
	KT_EXPECT_EQ(dev->gso_max_segs, 65535);
	KT_EXPECT(list_empty(&dev->napi_list));
	KT_EXPECT_EQ(dev->type, 0);
	KT_EXPECT_EQ(dev->mtu, 0);

	KT_EXPECT(!strcmp(eth->name, "eth%d"));
	KT_EXPECT_EQ(eth->num_tx_queues, 4);
	for (i = 0; i < 4; i++) {
		struct netdev_queue *q = netdev_get_tx_queue(eth, i);

		KT_EXPECT(q->dev == eth);
		KT_EXPECT_EQ(q->xmit_lock_owner, -1);
		KT_EXPECT_EQ(q->state, 0);
		KT_EXPECT_EQ(q->dql.max_limit, DQL_MAX_LIMIT);
		KT_EXPECT_EQ(q->dql.slack_hold_time, HZ);
	}
	KT_EXPECT_EQ(eth->type, ARPHRD_ETHER);
	KT_EXPECT_EQ(eth->hard_header_len, 14);
	KT_EXPECT_EQ(eth->min_header_len, 14);
	KT_EXPECT_EQ(eth->mtu, 1500);
	KT_EXPECT_EQ(eth->min_mtu, 68);
	KT_EXPECT_EQ(eth->max_mtu, 1500);
	KT_EXPECT_EQ(eth->addr_len, 6);
	KT_EXPECT_EQ(eth->tx_queue_len, 1000);
	KT_EXPECT_EQ(eth->flags, 0x1002);
	KT_EXPECT(eth->priv_flags & IFF_TX_SKB_SHARING);
	KT_EXPECT(is_broadcast_ether_addr(eth->broadcast));
	KT_EXPECT(eth->header_ops == NULL);
	KT_EXPECT(is_zero_ether_addr(eth->dev_addr));

	dev_addr_mod(eth, 0, addr, ETH_ALEN);
	KT_EXPECT(!memcmp(eth->dev_addr, addr, ETH_ALEN));
	KT_EXPECT(!memcmp(eth->dev_addr_shadow, addr, ETH_ALEN));
	dev_addr_mod(eth, 4, addr, 2);
	KT_EXPECT(eth->dev_addr[4] == 1 && eth->dev_addr[5] == 2 && eth->dev_addr_shadow[5] == 2);

	free_netdev(dev);
	free_netdev(eth);
	free_netdev(NULL);
}

static int kt_init_rc;

static int kt_init_fail(struct net_device *dev)
{
	return kt_init_rc;
}

KTEST_FN(net_register_names)
{
	static const struct net_device_ops init_ops = { .ndo_init = kt_init_fail };
	struct net_device *a = kt_fake_dev(kt_mac0, 0);
	struct net_device *b = kt_fake_dev(kt_mac1, 0);
	struct net_device *c = kt_fake_dev(kt_mac1, 0);
	struct net_device *d = alloc_netdev_mqs(0, "ab%dxyz", NET_NAME_ENUM, NULL, 1, 1);
	struct net_device *e = alloc_netdev_mqs(0, "lan", NET_NAME_ENUM, NULL, 1, 1);

	KT_EXPECT_EQ(lx_netdev_count, 0);
	KT_EXPECT_EQ(register_netdev(a), 0);
	KT_EXPECT_EQ(register_netdev(b), 0);
	KT_EXPECT(!strcmp(a->name, "eth0") && !strcmp(b->name, "eth1"));
	KT_EXPECT_EQ(a->reg_state, NETREG_REGISTERED);
	KT_EXPECT(lx_netdevs[0] == a && lx_netdevs[1] == b && lx_netdev_count == 2);
	KT_EXPECT_EQ(register_netdev(c), -ENOSPC);
	KT_EXPECT(!strcmp(c->name, "eth%d"));

	/* the last entry moves into the freed place */
	unregister_netdev(a);
	KT_EXPECT_EQ(a->reg_state, NETREG_UNREGISTERED);
	KT_EXPECT(lx_netdevs[0] == b && lx_netdev_count == 1);
	KT_EXPECT_EQ(kt_fake_of(a)->stopped, 0); /* never opened */

	KT_EXPECT_EQ(register_netdev(d), 0);
	KT_EXPECT(!strcmp(d->name, "ab1"));
	unregister_netdev(d);
	KT_EXPECT_EQ(register_netdev(e), 0);
	KT_EXPECT(!strcmp(e->name, "lan"));
	unregister_netdev(e);

	/* a failing ndo_init is returned and nothing is registered */
	c->netdev_ops = &init_ops;
	kt_init_rc = -EIO;
	KT_EXPECT_EQ(register_netdev(c), -EIO);
	KT_EXPECT(lx_netdev_count == 1 && lx_netdevs[0] == b);
	KT_EXPECT_EQ(c->reg_state, NETREG_UNINITIALIZED);

	/* a running device is stopped by unregistering it */
	set_bit(__LINK_STATE_START, &b->state);
	unregister_netdev(b);
	KT_EXPECT_EQ(kt_fake_of(b)->stopped, 1);
	KT_EXPECT(!netif_running(b));
	KT_EXPECT_EQ(lx_netdev_count, 0);
	free_netdev(a);
	free_netdev(b);
	free_netdev(c);
	free_netdev(d);
	free_netdev(e);
}

KTEST_FN(net_carrier)
{
	struct net_device *dev = alloc_netdev_mqs(0, "kt0", NET_NAME_ENUM, NULL, 1, 1);

	KT_EXPECT(netif_carrier_ok(dev));
	netif_carrier_on(dev);		/* not marked off: nothing */
	netif_carrier_off(dev);
	KT_EXPECT(!netif_carrier_ok(dev));
	KT_EXPECT(test_bit(__LINK_STATE_NOCARRIER, &dev->state));
	netif_carrier_off(dev);
	netif_carrier_on(dev);		/* logs */
	netif_carrier_on(dev);		/* already on: nothing */
	KT_EXPECT(netif_carrier_ok(dev));
	KT_EXPECT_EQ(ethtool_op_get_link(dev), 1);
	free_netdev(dev);
}

KTEST_FN(net_queue_state)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 3, 3);
	struct netdev_queue *q0 = netdev_get_tx_queue(dev, 0);
	struct netdev_queue *q2 = netdev_get_tx_queue(dev, 2);
	unsigned long j;

	netif_tx_stop_all_queues(dev);
	j = READ_ONCE(jiffies);
	KT_EXPECT(netif_tx_queue_stopped(q0) && netif_tx_queue_stopped(q2));
	KT_EXPECT(time_before_eq(q0->trans_start, j) && time_after(q0->trans_start, j - 1000));
	netif_tx_wake_queue(q0);
	KT_EXPECT(!netif_tx_queue_stopped(q0) && netif_tx_queue_stopped(q2));
	netif_wake_subqueue(dev, 2);
	KT_EXPECT(!netif_tx_queue_stopped(q2));
	netif_schedule_queue(q0);

	/* the latest non-zero trans_start of any queue, wrap-safe */
	q0->trans_start = 0xfffffff0UL;
	netdev_get_tx_queue(dev, 1)->trans_start = 0;
	q2->trans_start = 0xfffffff0UL + 0x20;
	KT_EXPECT_EQ(dev_trans_start(dev), 0xfffffff0UL + 0x20);
	q2->trans_start = 0xfffffff0UL - 0x20;
	KT_EXPECT_EQ(dev_trans_start(dev), 0xfffffff0UL);

	/* presence: a device that is not running keeps its queues */
	netif_device_detach(dev);
	KT_EXPECT(!netif_device_present(dev));
	KT_EXPECT(!netif_tx_queue_stopped(q0));
	netif_device_attach(dev);
	KT_EXPECT(netif_device_present(dev));

	set_bit(__LINK_STATE_START, &dev->state);
	netif_device_detach(dev);
	KT_EXPECT(netif_tx_queue_stopped(q0) && netif_tx_queue_stopped(q2));
	netif_device_attach(dev);
	KT_EXPECT(!netif_tx_queue_stopped(q0) && !netif_tx_queue_stopped(q2));
	KT_EXPECT_EQ(passthru_features_check(NULL, dev, 0x1234), 0x1234);
	free_netdev(dev);
}

static int kt_stats64_calls;

static void kt_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
	kt_stats64_calls++;
	if (s->rx_packets == 0 && s->rx_nohandler == 0)
		s->rx_packets = 77;
}

KTEST_FN(net_stats)
{
	static const struct net_device_ops ops64 = { .ndo_get_stats64 = kt_get_stats64 };
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	struct rtnl_link_stats64 st;
	unsigned long *legacy = (unsigned long *)&dev->stats;
	u64 *out = (u64 *)&st;
	unsigned int i;

	for (i = 0; i < 23; i++)
		legacy[i] = 1000 + i;
	memset(&st, 0xff, sizeof(st));
	KT_EXPECT(dev_get_stats(dev, &st) == &st);
	for (i = 0; i < 23; i++)
		KT_EXPECT_EQ(out[i], 1000 + i);
	KT_EXPECT_EQ(st.rx_nohandler, 0);
	KT_EXPECT_EQ(st.rx_otherhost_dropped, 0);

	dev->netdev_ops = &ops64;
	memset(&st, 0xff, sizeof(st));
	dev_get_stats(dev, &st);
	KT_EXPECT_EQ(kt_stats64_calls, 1);
	KT_EXPECT_EQ(st.rx_packets, 77);
	KT_EXPECT_EQ(st.tx_packets, 0);
	free_netdev(dev);
}

KTEST_FN(net_rss_key)
{
	u8 a[64], b[64];
	unsigned int i;
	bool rest = true;

	memset(a, 0xee, sizeof(a));
	memset(b, 0xee, sizeof(b));
	netdev_rss_key_fill(a, 64);
	netdev_rss_key_fill(b, 40);
	KT_EXPECT(!memcmp(a, b, 40));
	for (i = 52; i < 64; i++)
		rest = rest && a[i] == 0xee;
	KT_EXPECT(rest);
	for (i = 40; i < 64; i++)
		KT_EXPECT_EQ(b[i], 0xee);
	netdev_rss_key_fill(b, 64);
	KT_EXPECT(!memcmp(a, b, 64));
	/* random, not a fixed pattern */
	rest = true;
	for (i = 1; i < 52; i++)
		rest = rest && a[i] == a[0];
	KT_EXPECT(!rest);
}

/* ---- NAPI ---- */

struct kt_napi {
	struct napi_struct napi;
	char tag;
	int polls;
	int full_polls;		/* return the whole budget this many times */
	int complete;		/* call napi_complete_done when not full */
	int ret;		/* work reported when not full */
	bool done_rc[8];
	struct kt_napi *schedule_on_first;
	int batch_polls;	/* polls run on a batch thread */
};

static volatile unsigned int kt_polls;	/* all polls; futex word */
static char kt_order[32];

static int kt_napi_poll(struct napi_struct *n, int budget)
{
	struct kt_napi *k = container_of(n, struct kt_napi, napi);
	int work;

	k->polls++;
	k->batch_polls += kt_thread_batch();
	if (kt_polls < sizeof(kt_order) - 1)
		kt_order[kt_polls] = k->tag;
	if (k->polls == 1 && k->schedule_on_first)
		napi_schedule(&k->schedule_on_first->napi);
	if (k->polls <= k->full_polls) {
		work = budget;
	} else {
		work = k->ret;
		if (k->complete && k->polls - 1 < 8)
			k->done_rc[k->polls - 1] = napi_complete_done(n, work);
	}
	__atomic_add_fetch(&kt_polls, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&kt_polls, 0x7fffffff);
	return work;
}

static void kt_napi_add(struct net_device *dev, struct kt_napi *k, char tag, int weight)
{
	memset(k, 0, sizeof(*k));
	k->tag = tag;
	k->complete = 1;
	netif_napi_add_weight(dev, &k->napi, kt_napi_poll, weight);
}

#define KT_NAPI_IDLE(k) (((k)->napi.state & (NAPIF_STATE_SCHED | NAPIF_STATE_MISSED)) == 0)

KTEST_FN(napi_states)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	static struct kt_napi a, b, c;
	unsigned long st;

	KT_EXPECT(lx_napi_task == NULL);
	kt_napi_add(dev, &a, 'a', 64);
	KT_EXPECT(lx_napi_task != NULL && !strcmp(lx_napi_task->name, "qor-napi"));
	/* listed on its device, as Linux lists it */
	KT_EXPECT_EQ(a.napi.state, NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC | NAPIF_STATE_LISTED);
	KT_EXPECT(a.napi.dev == dev && a.napi.weight == 64 && a.napi.list_owner == -1);
	KT_EXPECT(list_empty(&a.napi.poll_list));
	KT_EXPECT(dev->napi_list.next == &a.napi.dev_list);

	/* added, not enabled: cannot be scheduled or completed */
	KT_EXPECT(!napi_schedule_prep(&a.napi));
	KT_EXPECT(a.napi.state & NAPIF_STATE_MISSED);
	st = a.napi.state;
	KT_EXPECT(!napi_complete_done(&a.napi, 0));
	KT_EXPECT_EQ(a.napi.state, st);

	/* enabled: prep wins once; a second prep before completion is missed */
	kt_napi_add(dev, &b, 'b', 64);
	KT_EXPECT(dev->napi_list.next == &b.napi.dev_list);
	napi_enable(&b.napi);
	KT_EXPECT(KT_NAPI_IDLE(&b) && !(b.napi.state & NAPIF_STATE_NPSVC));
	KT_EXPECT(napi_schedule_prep(&b.napi));
	KT_EXPECT(!napi_schedule_prep(&b.napi));
	KT_EXPECT(b.napi.state & NAPIF_STATE_MISSED);

	/* the missed schedule makes the first completion fail and polls again */
	__napi_schedule(&b.napi);
	KT_EXPECT(kt_wait_word(&kt_polls, 2, KT_WAIT_MS));
	KT_EXPECT_EQ(b.polls, 2);
	KT_EXPECT(!b.done_rc[0] && b.done_rc[1]);

	/* and not a third time: c runs after it on the one thread */
	kt_napi_add(dev, &c, 'c', 64);
	napi_enable(&c.napi);
	napi_schedule(&c.napi);
	KT_EXPECT(kt_wait_word(&kt_polls, 3, KT_WAIT_MS));
	KT_EXPECT(c.polls == 1 && b.polls == 2);
	KT_EXPECT(KT_NAPI_IDLE(&b) && KT_NAPI_IDLE(&c));

	/* disabled: back to scheduled + not servicing; prep refuses */
	napi_disable(&b.napi);
	KT_EXPECT_EQ(b.napi.state, NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC | NAPIF_STATE_LISTED);
	napi_enable(&b.napi);
	set_bit(NAPI_STATE_DISABLE, &b.napi.state);
	KT_EXPECT(!napi_schedule_prep(&b.napi));
	KT_EXPECT(KT_NAPI_IDLE(&b));
	clear_bit(NAPI_STATE_DISABLE, &b.napi.state);

	/* deleted once disabled: off the device's list, a second delete is
	 * nothing, and the others stay listed */
	napi_disable(&b.napi);
	netif_napi_del(&b.napi);
	KT_EXPECT(!(b.napi.state & NAPIF_STATE_LISTED));
	KT_EXPECT(dev->napi_list.next == &c.napi.dev_list && c.napi.dev_list.next == &a.napi.dev_list);
	__netif_napi_del(&b.napi);
	KT_EXPECT(c.napi.dev_list.next == &a.napi.dev_list && a.napi.dev_list.next == &dev->napi_list);
}

KTEST_FN(napi_budget)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	static struct kt_napi d, e, f, g;

	/* d uses its whole budget twice; e, scheduled from d's first poll,
	 * runs before d's second */
	kt_napi_add(dev, &d, 'd', 4);
	kt_napi_add(dev, &e, 'e', 4);
	d.full_polls = 2;
	d.ret = 1;
	d.schedule_on_first = &e;
	napi_enable(&d.napi);
	napi_enable(&e.napi);
	napi_schedule(&d.napi);
	KT_EXPECT(kt_wait_word(&kt_polls, 4, KT_WAIT_MS));
	KT_EXPECT(!strcmp(kt_order, "dedd"));
	KT_EXPECT(d.done_rc[2]);
	/* the NAPI thread is a batch thread */
	KT_EXPECT_EQ(d.batch_polls, 3);
	KT_EXPECT(KT_NAPI_IDLE(&d) && KT_NAPI_IDLE(&e));

	/* f reports less than its budget without completing: not polled again
	 * until scheduled (g runs in between) */
	kt_napi_add(dev, &f, 'f', 4);
	kt_napi_add(dev, &g, 'g', 4);
	f.complete = 0;
	f.ret = 2;
	napi_enable(&f.napi);
	napi_enable(&g.napi);
	napi_schedule(&f.napi);
	KT_EXPECT(kt_wait_word(&kt_polls, 5, KT_WAIT_MS));
	napi_schedule(&g.napi);
	KT_EXPECT(kt_wait_word(&kt_polls, 6, KT_WAIT_MS));
	KT_EXPECT_EQ(f.polls, 1);
	KT_EXPECT(f.napi.state & NAPIF_STATE_SCHED);
	f.complete = 1;
	__napi_schedule(&f.napi);
	KT_EXPECT(kt_wait_word(&kt_polls, 7, KT_WAIT_MS));
	KT_EXPECT_EQ(f.polls, 2);
	KT_EXPECT(!strcmp(kt_order, "deddfgf"));
	KT_EXPECT(KT_NAPI_IDLE(&f));
}

/* Without an attached ring, received frames are freed and counted nowhere;
 * netif_rx has nothing to kick. */
KTEST_FN(net_receive_unattached)
{
	struct net_device *dev = kt_fake_dev(kt_mac0, 0);
	struct napi_struct napi = { .dev = dev };
	struct sk_buff *skb[3];
	unsigned int i;

	for (i = 0; i < 3; i++) {
		skb[i] = __netdev_alloc_skb(dev, 60, GFP_KERNEL);
		skb_put(skb[i], 60);
		skb_get(skb[i]);
	}
	KT_EXPECT_EQ(napi_gro_receive(&napi, skb[0]), GRO_NORMAL);
	KT_EXPECT_EQ(netif_receive_skb(skb[1]), NET_RX_SUCCESS);
	KT_EXPECT_EQ(netif_rx(skb[2]), NET_RX_SUCCESS);
	for (i = 0; i < 3; i++) {
		KT_EXPECT_EQ(refcount_read(&skb[i]->users), 1);
		consume_skb(skb[i]);
	}
	KT_EXPECT_EQ(lx_ports[0].count.rx_frames + lx_ports[0].count.rx_dropped, 0);
	KT_EXPECT_EQ(dev->stats.rx_packets, 0);
	free_netdev(dev);
}

/* An interrupt-like thread schedules the instance again and again while
 * the NAPI thread polls it: every schedule is followed by a poll that sees
 * it, whether it lands before, during or after the running poll. */
struct kt_race {
	struct napi_struct napi;
	volatile unsigned int wanted;	/* last schedule issued */
	volatile unsigned int seen;	/* last one a poll saw; futex word */
};

static int kt_race_poll(struct napi_struct *n, int budget)
{
	struct kt_race *r = container_of(n, struct kt_race, napi);

	__atomic_store_n(&r->seen, __atomic_load_n(&r->wanted, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&r->seen, 1);
	napi_complete_done(n, 0);
	return 0;
}

KTEST_FN(napi_no_lost_schedule)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	static struct kt_race r;
	unsigned int i, lost = 0;

	netif_napi_add_weight(dev, &r.napi, kt_race_poll, 64);
	napi_enable(&r.napi);
	for (i = 1; i <= 3000 && lost == 0; i++) {
		__atomic_store_n(&r.wanted, i, __ATOMIC_SEQ_CST);
		napi_schedule(&r.napi);
		/* every third round goes on at once, racing the poll it started */
		if (i % 3 && !kt_wait_word(&r.seen, i, KT_WAIT_MS))
			lost = i;
	}
	KT_EXPECT_EQ(lost, 0);
	KT_EXPECT(kt_wait_word(&r.seen, 3000, KT_WAIT_MS));
}

/* napi_disable waits for a running poll to complete; meanwhile nothing can
 * schedule the instance. */
struct kt_hold {
	struct napi_struct napi;
	volatile unsigned int in_poll, release, disabled;
};

static int kt_hold_poll(struct napi_struct *n, int budget)
{
	struct kt_hold *h = container_of(n, struct kt_hold, napi);

	__atomic_store_n(&h->in_poll, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&h->in_poll, 1);
	kt_wait_word(&h->release, 1, KT_WAIT_MS);
	napi_complete_done(n, 0);
	return 0;
}

static void kt_disabler(void *arg)
{
	struct kt_hold *h = arg;

	napi_disable(&h->napi);
	__atomic_store_n(&h->disabled, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&h->disabled, 1);
}

KTEST_FN(napi_disable_waits_for_poll)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	static struct kt_hold h;

	netif_napi_add_weight(dev, &h.napi, kt_hold_poll, 64);
	napi_enable(&h.napi);
	napi_schedule(&h.napi);
	KT_EXPECT(kt_wait_word(&h.in_poll, 1, KT_WAIT_MS));
	KT_EXPECT_EQ(lx_os_thread_create(kt_disabler, &h), 0);
	KT_EXPECT(KT_WAIT_UNTIL(test_bit(NAPI_STATE_DISABLE, &h.napi.state), KT_WAIT_MS));
	KT_EXPECT(!napi_schedule_prep(&h.napi));
	KT_EXPECT_EQ(h.disabled, 0);
	__atomic_store_n(&h.release, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(&h.release, 1);
	KT_EXPECT(kt_wait_word(&h.disabled, 1, KT_WAIT_MS));
	KT_EXPECT_EQ(h.napi.state, NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC | NAPIF_STATE_LISTED);
}

/* ---- a driver's filter list kept in step with the device's ---- */

static char kt_synced[16], kt_unsynced[16];
static int kt_nsync, kt_nunsync, kt_unsync_fails, kt_sync_fails;

static int kt_sync(struct net_device *dev, const unsigned char *addr)
{
	if (kt_sync_fails && kt_sync_fails-- == 1)
		return -ENOSPC;
	kt_synced[kt_nsync++] = addr[5];
	return 0;
}

static int kt_unsync(struct net_device *dev, const unsigned char *addr)
{
	if (addr[5] == kt_unsync_fails)
		return -EBUSY;
	kt_unsynced[kt_nunsync++] = addr[5];
	return 0;
}

/* an address the stack added: in the tree and at the list's end */
static struct netdev_hw_addr *kt_hw_addr_add(struct netdev_hw_addr_list *list, u8 last)
{
	struct rb_node **at = &list->tree.rb_node, *parent = NULL;
	struct netdev_hw_addr *ha = kzalloc(sizeof(*ha), GFP_KERNEL);

	memcpy(ha->addr, (u8[]){ 0x02, 0, 0, 0, 0, last }, ETH_ALEN);
	ha->refcount = 1;
	while (*at) {
		parent = *at;
		at = memcmp(ha->addr, rb_entry(parent, struct netdev_hw_addr, node)->addr, ETH_ALEN) < 0 ?
			     &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&ha->node, parent, at);
	rb_insert_color(&ha->node, &list->tree);
	list_add_tail(&ha->list, &list->list);
	list->count++;
	return ha;
}

static void kt_sync_clear(void)
{
	memset(kt_synced, 0, sizeof(kt_synced));
	memset(kt_unsynced, 0, sizeof(kt_unsynced));
	kt_nsync = kt_nunsync = 0;
}

KTEST_FN(net_hw_addr_sync)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	struct netdev_hw_addr_list *uc = &dev->uc;
	struct netdev_hw_addr *a, *b, *c;

	/* nothing to sync: no calls */
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), 0);
	KT_EXPECT(kt_nsync == 0 && kt_nunsync == 0);

	a = kt_hw_addr_add(uc, 1);
	b = kt_hw_addr_add(uc, 2);
	c = kt_hw_addr_add(uc, 3);
	/* each new address once, in list order, holding one reference more */
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), 0);
	KT_EXPECT(!strcmp(kt_synced, "\x01\x02\x03") && kt_nunsync == 0);
	KT_EXPECT(a->sync_cnt == 1 && a->refcount == 2 && c->sync_cnt == 1 && c->refcount == 2);
	kt_sync_clear();
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), 0);
	KT_EXPECT(kt_nsync == 0 && kt_nunsync == 0);

	/* the stack lets b and c go: b is unsynced and leaves the list and
	 * the tree; c's unsync fails, so c stays and is tried again */
	b->refcount--;
	c->refcount--;
	kt_unsync_fails = 3;
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), 0);
	KT_EXPECT(!strcmp(kt_unsynced, "\x02") && kt_nsync == 0);
	KT_EXPECT_EQ(uc->count, 2);
	KT_EXPECT(uc->list.next == &a->list && a->list.next == &c->list);
	KT_EXPECT(rb_first(&uc->tree) == &a->node && rb_next(&a->node) == &c->node &&
		  !rb_next(&c->node));
	kt_sync_clear();
	kt_unsync_fails = 0;
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), 0);
	KT_EXPECT(!strcmp(kt_unsynced, "\x03") && uc->count == 1);

	/* a failing sync stops the walk with its error, the rest unsynced */
	kt_sync_clear();
	kt_hw_addr_add(uc, 4);
	kt_hw_addr_add(uc, 5);
	kt_sync_fails = 1;
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), -ENOSPC);
	KT_EXPECT_EQ(kt_nsync, 0);
	KT_EXPECT_EQ(__dev_uc_sync(dev, kt_sync, kt_unsync), 0);
	KT_EXPECT(!strcmp(kt_synced, "\x04\x05"));

	/* unsyncing all: what the sync held goes, what the stack holds stays */
	kt_sync_clear();
	__dev_uc_unsync(dev, kt_unsync);
	KT_EXPECT(!strcmp(kt_unsynced, "\x01\x04\x05"));
	KT_EXPECT(uc->count == 3 && a->sync_cnt == 0 && a->refcount == 1);
	free_netdev(dev);
}

/* Statistics names formatted into their 32-byte slots, and no MAC address
 * from anywhere but the NIC. */
KTEST_FN(net_ethtool_strings_and_platform_mac)
{
	static u8 names[3 * ETH_GSTRING_LEN];
	u8 mac[ETH_ALEN] = { 1, 2, 3, 4, 5, 6 };
	u8 *p = names;

	memset(names, 0x55, sizeof(names));
	ethtool_sprintf(&p, "rx_queue_%u_packets", 3);
	ethtool_sprintf(&p, "%s", "a_name_much_longer_than_one_slot_of_32");
	KT_EXPECT(p == names + 2 * ETH_GSTRING_LEN);
	KT_EXPECT(!strcmp((char *)names, "rx_queue_3_packets"));
	KT_EXPECT(!memcmp(names + ETH_GSTRING_LEN, "a_name_much_longer_than_one_slo", 32));
	KT_EXPECT_EQ(names[2 * ETH_GSTRING_LEN], 0x55);

	KT_EXPECT_EQ(eth_platform_get_mac_address(NULL, mac), -ENODEV);
	KT_EXPECT_EQ(mac[0], 1);
}
