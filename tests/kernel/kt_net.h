/* SPDX-License-Identifier: GPL-2.0 */
/* Kernel-side helpers of the network tests: a fake net device whose
 * transmit records what it is handed, waiting on counters, and the ring's
 * host side of tests/support/test_net_host.h. */
#ifndef QOR_KT_NET_H
#define QOR_KT_NET_H

#include <lx_broker.h>

/* the ring's host side */
#include <test_net_host.h>

/* ---- the fake device ---- */
#define KT_FAKE_MAX 16

struct kt_fake {
	volatile unsigned int xmits;	/* ndo_start_xmit calls; futex word */
	int open_rc;
	int busy_left;			/* refuse this many frames first */
	int stop_after;			/* netif_stop_queue after this many accepted */
	int accepted;
	int opened, stopped;
	/* streaming: frames carry a 32-bit sequence number behind the
	 * Ethernet header; stop the queue after every stop_every-th accepted
	 * frame (stops counts it, a futex word), refuse every busy_every-th */
	int check_seq, stop_every, busy_every;
	unsigned int seq_errors, attempts;
	volatile unsigned int stops;
	/* hold_xmit: ndo_start_xmit stays in the driver (in_xmit, a futex
	 * word) until ndo_stop runs or 300 ms pass; stop_saw_xmit records
	 * whether ndo_stop found a transmit in progress */
	int hold_xmit, stop_saw_xmit;
	volatile unsigned int in_xmit;
	struct {
		unsigned int len, headroom;
		unsigned char head[16];
		int refused, lock_owner, locked, mac_ok, net_ok, proto_ok;
		int batch;	/* sent from a batch thread (SCHED_BATCH) */
		int summed, mapping;
	} rec[KT_FAKE_MAX];
};

struct net_device;
/* an Ethernet device with a kt_fake as its private area and the given MAC */
struct net_device *kt_fake_dev(const unsigned char *mac, int open_rc);
#define kt_fake_of(dev) ((struct kt_fake *)netdev_priv(dev))

/* waits until *w >= at_least, woken by futex wakes on w; 1 when reached */
int kt_wait_word(volatile unsigned int *w, unsigned int at_least, int timeout_ms);
/* for container-internal state that nobody wakes on: looks once a
 * millisecond, at most timeout_ms */
#define KT_WAIT_UNTIL(cond, timeout_ms) ({				\
	int __left = (timeout_ms);					\
	while (!(cond) && __left-- > 0)					\
		lx_os_sleep_ns(1000000);				\
	!!(cond); })

#define KT_WAIT_MS 10000

/* fatal misuses of socket buffers (kt_skb.c): each ends in the trap */
void kt_skb_put_over(void);
void kt_skb_put_nonlinear(void);
void kt_skb_trim_nonlinear(void);
void kt_skb_push_under(void);
void kt_skb_expand_shared(void);
void kt_skb_pull_into_frags(void);
struct sk_buff;
struct page;
/* attaches a page fragment the way the driver does */
void kt_add_frag(struct sk_buff *skb, int i, struct page *page, int off, int size);

#endif
