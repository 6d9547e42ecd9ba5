/* SPDX-License-Identifier: GPL-2.0 */
/* The host's interface state applied to the attached device (ring_conf.c):
 * the hooks the ring's attachment, transmit side and carrier reports call. */
#ifndef LX_RING_CONF_H
#define LX_RING_CONF_H

struct net_device;

/* After NET_ATTACH: with LX_NET_F_CONF among the accepted features the
 * container fills in its side of the configuration block and follows the
 * host's from now on; frame_max is the longest frame, link header
 * included, the ring carries. */
void lx_conf_attach(struct net_device *dev, unsigned char *area, unsigned int features,
		    unsigned int frame_max);
/* From the transmit side after each tx_doorbell it read: a new state is
 * applied on a work item. */
void lx_conf_check(void);
/* Before NET_LINK(1): the device's speed and duplex for the host. */
void lx_conf_link(void);
/* The attached device goes (its transmit side has ended, so no new state
 * is seen): a state being applied is waited for, none is applied after. */
void lx_conf_detach(void);

#endif
