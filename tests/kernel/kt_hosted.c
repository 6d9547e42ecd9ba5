// SPDX-License-Identifier: GPL-2.0
/* The kernel calls a second hosted driver (vmxnet3) reaches: XDP queue
 * records and page pools as its open and close use them, closing its own
 * device, bottom halves, RCU readers, the scheduler clock, and PCI power
 * states. */
#include <linux/bottom_half.h>
#include <linux/err.h>
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/preempt.h>
#include <linux/rcupdate.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/sched/clock.h>
#include <linux/string.h>
#include <net/page_pool/types.h>
#include <net/xdp.h>
#include "ktest.h"

/* vmxnet3's receive-queue life: the pool is created, the queue's record
 * registered with the pool as its memory model; closing unregisters the
 * record (which lets go of the model's hold) and destroys the pool. */
KTEST_FN(xdp_queue_and_pool_lifetime)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	const struct page_pool_params pp = {
		.flags = PP_FLAG_DMA_MAP | PP_FLAG_DMA_SYNC_DEV,
		.pool_size = 256,
		.offset = 256,
		.max_len = 2048,
		.dma_dir = DMA_FROM_DEVICE,
	};
	struct xdp_rxq_info rxq = { 0 };
	struct xdp_frame_bulk bq;
	struct page_pool *pool;

	KT_EXPECT(dev != NULL);
	if (!dev)
		return;
	pool = page_pool_create(&pp);
	KT_EXPECT(!IS_ERR(pool));
	if (IS_ERR(pool))
		return;
	KT_EXPECT_EQ(pool->p.offset, 256);
	KT_EXPECT_EQ(refcount_read(&pool->user_cnt), 1);

	KT_EXPECT(!xdp_rxq_info_is_reg(&rxq));
	KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_POOL, pool), -EFAULT);
	KT_EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 3, 7), 0);
	KT_EXPECT(xdp_rxq_info_is_reg(&rxq));
	KT_EXPECT(rxq.dev == dev);
	KT_EXPECT_EQ(rxq.queue_index, 3);
	KT_EXPECT_EQ(rxq.napi_id, 7);
	KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_POOL, NULL), -EINVAL);
	KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_POOL, pool), 0);
	KT_EXPECT_EQ(rxq.mem.type, MEM_TYPE_PAGE_POOL);
	KT_EXPECT(rxq.mem.id != 0);
	KT_EXPECT_EQ(pool->xdp_mem_id, rxq.mem.id);
	KT_EXPECT_EQ(refcount_read(&pool->user_cnt), 2);

	/* transmit completion flushes an empty bulk on every run */
	xdp_frame_bulk_init(&bq);
	xdp_flush_frame_bulk(&bq);

	xdp_rxq_info_unreg(&rxq);
	KT_EXPECT(!xdp_rxq_info_is_reg(&rxq));
	KT_EXPECT(rxq.dev == NULL);
	KT_EXPECT_EQ(rxq.mem.id, 0);
	/* the driver's own hold keeps the pool */
	KT_EXPECT_EQ(refcount_read(&pool->user_cnt), 1);
	page_pool_destroy(pool);
	/* unregistering twice and an unused record are harmless */
	xdp_rxq_info_unreg(&rxq);
	xdp_rxq_info_unused(&rxq);
	xdp_rxq_info_unreg(&rxq);
	KT_EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 0, 0), -EINVAL);
	free_netdev(dev);
}

/* the pool's parameters are checked as Linux checks them */
KTEST_FN(page_pool_parameters)
{
	static const struct {
		unsigned int flags;
		enum dma_data_direction dir;
		unsigned int order;
		bool ok;
	} cases[] = {
		{ 0, DMA_TO_DEVICE, 0, true },
		{ PP_FLAG_DMA_MAP, DMA_FROM_DEVICE, 0, true },
		{ PP_FLAG_DMA_MAP | PP_FLAG_DMA_SYNC_DEV, DMA_BIDIRECTIONAL, 0, true },
		{ PP_FLAG_DMA_MAP, DMA_TO_DEVICE, 0, false },
		{ PP_FLAG_DMA_SYNC_DEV, DMA_FROM_DEVICE, 0, false },
		{ PP_FLAG_ALL + 1, DMA_FROM_DEVICE, 0, false },
		{ 0, DMA_FROM_DEVICE, MAX_PAGE_ORDER + 1, false },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct page_pool_params pp = {
			.flags = cases[i].flags, .dma_dir = cases[i].dir, .order = cases[i].order,
		};
		struct page_pool *pool = page_pool_create(&pp);

		KT_EXPECT_EQ(!IS_ERR(pool), cases[i].ok);
		if (!IS_ERR(pool))
			page_pool_destroy(pool);
		else
			KT_EXPECT_EQ(PTR_ERR(pool), -EINVAL);
	}
}

static int kt_stops;

static int kt_stop(struct net_device *dev)
{
	kt_stops++;
	return 0;
}

static netdev_tx_t kt_xmit(struct sk_buff *skb, struct net_device *dev)
{
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_close_ops = {
	.ndo_stop = kt_stop,
	.ndo_start_xmit = kt_xmit,
};

/* A driver closing its own device: stopped once, every queue stopped, no
 * longer up; a device that is not running is left alone. */
KTEST_FN(dev_close_own_device)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 2, 1);
	u8 strings[2 * ETH_GSTRING_LEN], *p = strings;

	KT_EXPECT(dev != NULL);
	if (!dev)
		return;
	kt_stops = 0;
	dev->netdev_ops = &kt_close_ops;
	rtnl_lock();
	dev_close(dev);
	KT_EXPECT_EQ(kt_stops, 0);
	set_bit(__LINK_STATE_START, &dev->state);
	dev->flags |= IFF_UP;
	dev_close(dev);
	dev_close(dev);
	rtnl_unlock();
	KT_EXPECT_EQ(kt_stops, 1);
	KT_EXPECT(!netif_running(dev));
	KT_EXPECT(!(dev->flags & IFF_UP));
	KT_EXPECT(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
	KT_EXPECT(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 1)));
	free_netdev(dev);

	/* statistics names, one fixed-width slot each, cut to fit */
	memset(strings, 'x', sizeof(strings));
	ethtool_puts(&p, "rx_packets");
	ethtool_puts(&p, "a name longer than the thirty-two bytes of a slot");
	KT_EXPECT(p == strings + 2 * ETH_GSTRING_LEN);
	KT_EXPECT(strcmp((char *)strings, "rx_packets") == 0);
	KT_EXPECT_EQ(strlen((char *)strings + ETH_GSTRING_LEN), ETH_GSTRING_LEN - 1);
}

static volatile unsigned int kt_nesting_seen;

static void rcu_reader_elsewhere(void *arg)
{
	kt_nesting_seen = lx_current()->ts.rcu_read_lock_nesting + 1;
	lx_os_futex_wake(&kt_nesting_seen, 1);
}

/* bottom halves move the preemption count and back; an RCU reader's
 * nesting is its own thread's */
KTEST_FN(bh_rcu_and_clock)
{
	int before = preempt_count();
	u64 t0, t1;

	local_bh_disable();
	KT_EXPECT(in_softirq());
	local_bh_disable();
	local_bh_enable();
	local_bh_enable();
	KT_EXPECT_EQ(preempt_count(), before);

	rcu_read_lock();
	rcu_read_lock();
	KT_EXPECT_EQ(lx_current()->ts.rcu_read_lock_nesting, 2);
	kt_nesting_seen = 0;
	KT_EXPECT_EQ(lx_os_thread_create(rcu_reader_elsewhere, NULL), 0);
	while (!kt_nesting_seen)
		lx_os_futex_wait(&kt_nesting_seen, 0, -1);
	KT_EXPECT_EQ(kt_nesting_seen, 1);
	rcu_read_unlock();
	rcu_read_unlock();
	KT_EXPECT_EQ(lx_current()->ts.rcu_read_lock_nesting, 0);

	t0 = sched_clock();
	lx_os_sleep_ns(2000000);
	t1 = sched_clock();
	KT_EXPECT(t1 - t0 >= 2000000);
	KT_EXPECT(t1 <= lx_uptime_ns());
}

/* without platform power management: D3hot chosen for a function with the
 * PM capability, D0 otherwise and on resume; the function stays in D0 */
KTEST_FN(pci_power_states)
{
	static const struct {
		u8 pm_cap;
		int event;
		pci_power_t chosen;
	} cases[] = {
		{ 0xc8, PM_EVENT_SUSPEND, PCI_D3hot },
		{ 0xc8, PM_EVENT_ON, PCI_D0 },
		{ 0, PM_EVENT_SUSPEND, PCI_D0 },
	};
	static struct pci_dev dev;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		pm_message_t msg = { .event = cases[i].event };

		dev.pm_cap = cases[i].pm_cap;
		KT_EXPECT_EQ(pci_choose_state(&dev, msg), cases[i].chosen);
	}
	dev.current_state = PCI_D0;
	KT_EXPECT_EQ(pci_set_power_state(&dev, PCI_D3hot), -EIO);
	KT_EXPECT_EQ(dev.current_state, PCI_D0);
	KT_EXPECT_EQ(pci_set_power_state(&dev, PCI_D0), 0);
	KT_EXPECT_EQ(pci_msi_enabled(), 1);
}
