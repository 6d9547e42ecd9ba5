// SPDX-License-Identifier: GPL-2.0
/* Network devices and the host attachment. */
#include <linux/netdevice.h>

#include <lx_kshim.h>

void lx_net_bringup_all(void)
{
}

void lx_net_stats_log(void)
{
}
