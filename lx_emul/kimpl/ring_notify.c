// SPDX-License-Identifier: GPL-2.0
/* What the container tells the host besides the ring's indices: the carrier
 * (NET_LINK), frames or room waiting (NET_RX_KICK), and the plain ring's
 * periodic NET_TICK. */
#include <linux/jiffies.h>
#include <linux/timer.h>

#include "ring.h"
#include "ring_conf.h"

/* The carrier state the host is to show. A refused NET_LINK is sent again
 * every 10 ms until the host takes it: the carrier is reported only on a
 * change, so one lost call would leave the host's link wrong for good. */

#define LX_LINK_RETRY_MS 10

static bool lx_link_send_locked(void)
{
	if (lx_net_broker(LX_BROKER_NET_LINK, lx_port.link.want) >= 0) {
		if (lx_port.link.retrying)
			lx_log("[lx_net] broker NET_LINK taken again\n");
		lx_port.link.retrying = false;
		return true;
	}
	if (!lx_port.link.retrying)
		lx_log("[lx_net] broker NET_LINK refused; sending it again every 10 ms\n");
	lx_port.link.retrying = true;
	return false;
}

static void lx_link_retry(struct timer_list *t)
{
	bool again;

	lx_flock(&lx_port.link.lock);
	again = lx_port.link.retrying && !lx_link_send_locked();
	lx_funlock(&lx_port.link.lock);
	if (again)
		mod_timer(t, jiffies + msecs_to_jiffies(LX_LINK_RETRY_MS));
}

void lx_net_link(int up)
{
	bool again;

	if (up)
		lx_conf_link();
	lx_flock(&lx_port.link.lock);
	lx_port.link.want = up;
	again = !lx_link_send_locked();
	lx_funlock(&lx_port.link.lock);
	if (again) {
		if (!lx_port.link.timer.function)
			timer_setup(&lx_port.link.timer, lx_link_retry, 0);
		lx_jiffies_update();
		mod_timer(&lx_port.link.timer, jiffies + msecs_to_jiffies(LX_LINK_RETRY_MS));
	}
}

/* NET_RX_KICK, sent again every 10 ms while the host refuses it: a host
 * woken only on demand would otherwise leave frames in the ring, or wait
 * for room, until the next kick that may never come. */

void lx_kick_retry(struct timer_list *t)
{
	__atomic_store_n(&lx_port.kick.retrying, 0, __ATOMIC_RELEASE);
	lx_host_kick();
}

void lx_host_kick(void)
{
	if (lx_net_broker(LX_BROKER_NET_RX_KICK, 0) >= 0)
		return;
	if (__atomic_exchange_n(&lx_port.kick.retrying, 1, __ATOMIC_ACQ_REL))
		return;	/* a retry is on its way */
	lx_jiffies_update();
	mod_timer(&lx_port.kick.timer, jiffies + msecs_to_jiffies(LX_LINK_RETRY_MS));
}

/* A word of its own that nobody wakes: the futex wait is the timed sleep. */
static volatile unsigned int lx_tick_word;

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
