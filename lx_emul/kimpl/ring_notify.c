// SPDX-License-Identifier: GPL-2.0
/* What the container tells the host besides the ring's indices: the carrier
 * (NET_LINK), frames or room waiting (NET_RX_KICK), and the plain ring's
 * periodic NET_TICK. */
#include <linux/jiffies.h>
#include <linux/timer.h>

#include "ring.h"
#include "ring_conf.h"

/* A notice is sent again until it is taken: the carrier is reported only
 * on a change, so one lost NET_LINK would leave the host's link wrong for
 * good, and a host woken only on demand would leave frames in the ring, or
 * wait for room, until a NET_RX_KICK that may never come. */
#define LX_NOTICE_RETRY_MS 10

/* with n->lock held: true when the host took it; its answer in *got */
static bool lx_notice_try_locked(struct lx_notice *n, long *got)
{
	*got = lx_net_broker(n->op, n->arg);
	if (*got >= 0) {
		if (n->retrying && n->name) {
			lx_log("[lx_net] broker ");
			lx_log(n->name);
			lx_log(" taken again\n");
		}
		n->retrying = false;
		return true;
	}
	if (!n->retrying && n->name) {
		lx_log("[lx_net] broker ");
		lx_log(n->name);
		lx_log(" refused; sending it again every 10 ms\n");
	}
	n->retrying = true;
	return false;
}

static void lx_notice_arm(struct lx_notice *n)
{
	lx_jiffies_update();
	mod_timer(&n->timer, jiffies + msecs_to_jiffies(LX_NOTICE_RETRY_MS));
}

/**
 * lx_notice_retry() - the retry timer of a notice
 * @t: the notice's timer
 *
 * The timer thread. Sends the notice again under its lock while the host
 * refuses it, every 10 ms. TX frames a kick's answer reports placed are
 * the transmit thread's to send.
 */
void lx_notice_retry(struct timer_list *t)
{
	struct lx_notice *n = from_timer(n, t, timer);
	bool again;
	long got = 0;

	lx_flock(&n->lock);
	again = n->retrying && !lx_notice_try_locked(n, &got);
	lx_funlock(&n->lock);
	if (again)
		lx_notice_arm(n);
	else if (n->op == LX_BROKER_NET_RX_KICK && got > 0 &&
		 lx_has(container_of(n, struct lx_ring_port, kick), LX_NET_F_KICK_TX))
		lx_port_xmit_wake(container_of(n, struct lx_ring_port, kick));
}

/**
 * lx_notice_send() - tell the host something it must not miss
 * @n: the notice (NET_LINK or NET_RX_KICK)
 * @arg: what to send
 *
 * Any thread; takes the notice's lock, never held by the caller. Sends
 * @arg at once; refused, it goes again every 10 ms until taken, with the
 * latest argument.
 *
 * Return: the host's answer, negative when it refused
 */
long lx_notice_send(struct lx_notice *n, long arg)
{
	bool was, again;
	long got;

	lx_flock(&n->lock);
	was = n->retrying;
	n->arg = arg;
	/* a retry already on its way sends the new argument too */
	again = !lx_notice_try_locked(n, &got) && !was;
	lx_funlock(&n->lock);
	if (again)
		lx_notice_arm(n);
	return got;
}

/**
 * lx_net_link() - report the carrier to the host (NET_LINK)
 * @up: 1 carrier on, 0 off
 *
 * Any thread (the driver's carrier changes, the bring-up, the
 * unregistering); sleeps on the notice's lock. With the link up, the
 * host's configuration block hears the link speed first.
 */
void lx_net_link(int up)
{
	if (up)
		lx_conf_link();
	lx_notice_send(&lx_ports[0].link, up);
}

/**
 * lx_host_notify() - NET_RX_KICK: RX frames, or TX room, wait for the host
 * @p: the ring
 *
 * Any thread. Sent again until the host takes it.
 *
 * Return: with LX_NET_F_KICK_TX, the TX frames the host placed and woke
 * nobody for, which the caller sees sent; else 0
 */
unsigned int lx_host_notify(struct lx_ring_port *p)
{
	long got = lx_notice_send(&p->kick, p->index);

	return got > 0 && lx_has(p, LX_NET_F_KICK_TX) ? (unsigned int)got : 0;
}

/* A word of its own that nobody wakes: the futex wait is the timed sleep. */
static volatile unsigned int lx_tick_word;

/**
 * lx_net_tick_thread() - the plain ring's periodic NET_TICK
 * @arg: unused
 *
 * Its own thread, "qor-nettick", started at attachment when the host is
 * not woken on demand; never returns.
 *
 * Return: 0, never
 */
int lx_net_tick_thread(void *arg)
{
	for (;;) {
		unsigned long long end = lx_os_now_ns() + 10000000ULL;
		unsigned long long now;

		while ((now = lx_os_now_ns()) < end)
			lx_os_futex_wait(&lx_tick_word, 0, (long long)(end - now));
		lx_net_broker(LX_BROKER_NET_TICK, 0);
	}
	return 0;
}
