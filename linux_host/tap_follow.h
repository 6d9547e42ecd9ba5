/* SPDX-License-Identifier: GPL-2.0-only */
// qor-vfio follows the TAP: what is set on it (up or down, MTU, promiscuous
// and all-multicast mode, MAC, the multicast groups joined) goes to the
// container through the ring's configuration block (LX_NET_F_CONF), and
// the TAP shows the NIC's link speed and duplex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <lx_broker.h>

struct nlmsghdr;

namespace qor_vfio {

using Mac = std::array<uint8_t, 6>;

// How the NIC's multicast filter follows the TAP's groups.
enum class McMode {
	automatic,  // exact where the kernel reports joins (RTNLGRP_*_MCADDR), else all-multicast
	all,        // all-multicast always; the host's stack filters
	exact,      // the list as it is at each interface event, even without join reports
};

// The TAP's state as the container is to have it.
struct IfState {
	bool up = true;  // IFF_UP: down closes the NIC
	unsigned mtu = 0;
	bool promisc = false, allmulti = false;
	Mac mac{};
	std::vector<Mac> mc;  // the link-layer groups, in the kernel's order
	bool operator==(const IfState &) const = default;
};

// An RTM_NEWLINK for ifindex into st: up or down, MTU, address, and the promiscuous and
// all-multicast modes whoever set them (the flags a user set, or the
// counts a packet socket holds). False, st untouched, for anything else.
bool link_from_newlink(const nlmsghdr *h, unsigned len, int ifindex, IfState &st);

// The link-layer multicast addresses /proc/net/dev_mcast lists for ifname.
std::vector<Mac> mcast_from_proc(const std::string &text, const std::string &ifname);

// Writes st as the container's next state and moves gen: false, nothing
// written, while the container has not applied the last one. A list longer
// than the block holds, or one the host cannot follow (exact false), is
// all-multicast.
bool conf_publish(lx_net_conf *c, const IfState &st, bool exact);

// Tells the transmit side that gen moved, as a frame would: tx_doorbell
// + 1, and a wake where it waits (a futex wake, or with LX_NET_F_WAKE
// only where xmit_sleeping says; in the host's NET_TX_WAIT through wake_in_host).
void conf_kick(lx_net_ring *hdr, const lx_net_ring_ext *ext, bool wake_flags,
	       const std::function<void()> &wake_in_host);

// The TAP's reported speed (Mb/s) and duplex (LX_NET_DUPLEX_*), through
// ETHTOOL_SLINKSETTINGS; false when the kernel refused.
bool tap_set_link(const std::string &ifname, unsigned speed, unsigned duplex);

// The thread "vfio-tap-conf": waits in poll on an rtnetlink socket that
// reports the TAP's link changes (and multicast joins where the kernel
// sends them), hands each new state to the container, and waits on the
// block's applied word until the container answered. An MTU the driver
// refused is put back on the TAP.
class TapFollower {
public:
	TapFollower(lx_net_conf *conf, std::string ifname, McMode mode, std::function<void()> kick)
		: conf_(conf), ifname_(std::move(ifname)), mode_(mode), kick_(std::move(kick))
	{
	}

	// Starts the thread, which gives the TAP the driver's MTU once the
	// container wrote it, then states the TAP's first state; false (and a
	// line saying why) when rtnetlink cannot be had: the TAP is not
	// followed then.
	bool start();
	// At NET_LINK(1): the speed and duplex the container wrote.
	void link_up();
	// Whether the NIC's list is exact (the kernel reports joins).
	bool exact() const { return exact_; }

private:
	void run();
	bool read_mcast(std::vector<Mac> &out) const;
	void refresh(IfState &st);
	void hand_over(const IfState &st);

	lx_net_conf *conf_;
	std::string ifname_;
	McMode mode_;
	std::function<void()> kick_;
	int ifindex_ = 0;
	int nl_ = -1;
	bool exact_ = false;
	IfState sent_;
	bool have_sent_ = false;
	std::thread thread_;
};

}  // namespace qor_vfio
