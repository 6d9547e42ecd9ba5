/* SPDX-License-Identifier: GPL-2.0 */
/* The host's interface state applied to the attached device (ring_conf.c):
 * the hooks the ring's attachment, transmit side and carrier reports call. */
#ifndef LX_RING_CONF_H
#define LX_RING_CONF_H

struct net_device;

/**
 * lx_conf_attach() - follow the host's interface state from now on
 * @dev: the device just attached to the host ring
 * @area: the ring's header page
 * @features: the ring features NET_ATTACH accepted
 * @frame_max: the longest frame the ring carries, link header included
 *
 * After NET_ATTACH, on the attaching thread. Without LX_NET_F_CONF among
 * @features nothing is done; with it the container fills in its side of
 * the configuration block (mtu_now last) and has a state the host stated
 * already applied.
 */
void lx_conf_attach(struct net_device *dev, unsigned char *area, unsigned int features,
		    unsigned int frame_max);
/**
 * lx_conf_check() - have a new state of the host's applied
 *
 * From the transmit side after each tx_doorbell it read: a generation not
 * seen before queues the work item that applies it under RTNL on the
 * system workqueue.
 */
void lx_conf_check(void);
/**
 * lx_conf_link() - the device's speed and duplex for the host
 *
 * Before NET_LINK(1). Read from the driver outside an interrupt handler;
 * inside one the last values read stand.
 */
void lx_conf_link(void);
/**
 * lx_conf_detach() - stop following the host's state
 *
 * The attached device goes (its transmit side has ended, so no new state
 * is seen): a state being applied is waited for, none is applied after.
 */
void lx_conf_detach(void);
/**
 * lx_conf_closed() - whether the device is closed for the host's down
 *
 * The transmit side, which drops what the host sends while this holds.
 *
 * Return: true from the close the host's down made until the open its up
 * made
 */
bool lx_conf_closed(void);

#endif
