// SPDX-License-Identifier: GPL-2.0-only
#include "tap_follow.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/futex.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <lx_emul.h>

#include "host_log.h"
#include "ring_host.h"

namespace qor_vfio {

namespace {

// The kernel's multicast join reports (Linux 6.13 on); an older kernel
// refuses to join these groups, and the host then cannot follow its list.
#ifdef RTNLGRP_IPV4_MCADDR
constexpr unsigned kGrpIpv4Mcaddr = RTNLGRP_IPV4_MCADDR;
constexpr unsigned kGrpIpv6Mcaddr = RTNLGRP_IPV6_MCADDR;
#else
// Headers without these names still build, with the two numbers that follow RTNLGRP_STATS.
constexpr unsigned kGrpIpv4Mcaddr = RTNLGRP_STATS + 1;
constexpr unsigned kGrpIpv6Mcaddr = RTNLGRP_STATS + 2;
#endif

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

void log_tap(const std::string &ifname, const char *what)
{
	lx_log("[qor-vfio] ");
	lx_log(ifname.c_str());
	lx_log(": ");
	lx_log(what);
}

// Interface ioctls reach the device through any socket; a Unix one is
// what the service unit's address families allow.
int ifreq_ioctl(unsigned long req, ifreq &ifr)
{
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -errno;
	int rc = ioctl(s, req, &ifr) < 0 ? -errno : 0;
	close(s);
	return rc;
}

int set_mtu(const std::string &ifname, unsigned mtu)
{
	ifreq ifr = {};
	// One byte less than the field is copied into a zeroed struct, so the name stays terminated; a
	// longer one is cut.
	strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
	ifr.ifr_mtu = static_cast<int>(mtu);
	return ifreq_ioctl(SIOCSIFMTU, ifr);
}

}  // namespace

// Updates st from one RTM_NEWLINK about ifindex and returns true; for anything else it returns
// false and leaves st alone. The work is done on a copy of st, so attributes the message lacks
// keep their earlier values. The multicast list is not part of this and stays as it was.
bool link_from_newlink(const nlmsghdr *h, unsigned len, int ifindex, IfState &st)
{
	if (len < sizeof(*h) || h->nlmsg_len > len || h->nlmsg_type != RTM_NEWLINK ||
	    h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return false;
	auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
	if (ifi->ifi_index != ifindex)
		return false;
	IfState n = st;
	n.up = ifi->ifi_flags & IFF_UP;
	// the flags say what a user set; the counts what sockets hold
	n.promisc = ifi->ifi_flags & IFF_PROMISC;
	n.allmulti = ifi->ifi_flags & IFF_ALLMULTI;
	// Signed, because RTA_NEXT subtracts aligned lengths and may take it below zero, which RTA_OK
	// then sees as the end.
	int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
	for (auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(ifi) + NLMSG_ALIGN(sizeof(ifinfomsg)));
	     RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
		unsigned plen = RTA_PAYLOAD(a);
		uint32_t v = 0;
		if (plen >= sizeof v)
			memcpy(&v, RTA_DATA(a), sizeof v);
		switch (a->rta_type) {
		case IFLA_MTU:
			if (plen >= sizeof v)
				n.mtu = v;
			break;
		case IFLA_ADDRESS:
			if (plen == n.mac.size())
				memcpy(n.mac.data(), RTA_DATA(a), n.mac.size());
			break;
		// A count can only switch the mode on; with a count of zero the flag read above decides.
		case IFLA_PROMISCUITY:
			if (plen >= sizeof v && v)
				n.promisc = true;
			break;
		case IFLA_ALLMULTI:
			if (plen >= sizeof v && v)
				n.allmulti = true;
			break;
		}
	}
	st = n;
	return true;
}

std::vector<Mac> mcast_from_proc(const std::string &text, const std::string &ifname)
{
	// "index name refcount global_use address-in-hex", one line each
	std::vector<Mac> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string index, name, refs, global, hex;
		// Lines of other interfaces and addresses that are not 6 bytes long are skipped.
		// "01005e000001" becomes 01:00:5e:00:00:01.
		if (!(f >> index >> name >> refs >> global >> hex) || name != ifname || hex.size() != 12)
			continue;
		Mac m;
		bool ok = true;
		for (unsigned i = 0; i < m.size(); i++) {
			int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
			ok &= hi >= 0 && lo >= 0;
			m[i] = static_cast<uint8_t>(hi << 4 | lo);
		}
		if (ok)
			out.push_back(m);
	}
	return out;
}

// Writes st into the shared configuration and announces it under the next generation number. The
// fields may be overwritten only once applied has caught up with gen; until then this returns
// false and writes nothing.
bool conf_publish(lx_net_conf *c, const IfState &st, bool exact)
{
	unsigned gen = c->gen;
	if (__atomic_load_n(&c->applied, __ATOMIC_ACQUIRE) != gen)
		return false;
	c->mtu = st.mtu;
	// Without an exact list all multicast is requested whatever the TAP's own flag says, because
	// the list cannot be relied on to name each joined group.
	c->flags = (st.promisc ? LX_NET_CONF_PROMISC : 0) | (st.allmulti || !exact ? LX_NET_CONF_ALLMULTI : 0) |
		   (st.up ? 0 : LX_NET_CONF_DOWN);
	memcpy(c->mac, st.mac.data(), sizeof c->mac);
	// A list that does not fit is not cut short: the count holds the overflow mark instead and no
	// entries are written.
	if (st.mc.size() > LX_NET_CONF_MC_MAX) {
		c->mc_count = LX_NET_CONF_MC_OVERFLOW;
	} else {
		for (unsigned i = 0; i < st.mc.size(); i++)
			memcpy(c->mc[i], st.mc[i].data(), sizeof c->mc[i]);
		c->mc_count = static_cast<unsigned short>(st.mc.size());
	}
	// This store comes after all the fields, so a reader that loads the new number with acquire
	// also sees what belongs to it.
	__atomic_store_n(&c->gen, gen + 1, __ATOMIC_SEQ_CST);
	return true;
}

// Wakes the transmit side so that it notices a new configuration. The bell advances before the
// sleeping place is read, so a thread about to wait on the old bell value finds it changed and
// does not sleep. Without wake_flags the bell is assumed to be the place, and a sleeper in the
// host with no callback to wake it is also tried through the bell.
void conf_kick(lx_net_ring *hdr, const lx_net_ring_ext *ext, bool wake_flags,
	       const std::function<void()> &wake_in_host)
{
	__atomic_add_fetch(&hdr->tx_doorbell, 1, __ATOMIC_SEQ_CST);
	unsigned where = wake_flags ? __atomic_load_n(&ext->xmit_sleeping, __ATOMIC_SEQ_CST) : LX_NET_XMIT_ON_BELL;
	if (where == LX_NET_XMIT_IN_HOST && wake_in_host)
		wake_in_host();
	else if (where != LX_NET_XMIT_RUNNING)
		futex_wake_all(&hdr->tx_doorbell);
}

bool tap_set_link(const std::string &ifname, unsigned speed, unsigned duplex)
{
	// the handshake: the kernel says how many mask words it has, then the
	// settings are read, changed and written back whole
	// (three masks of at most 127 words behind the settings)
	alignas(ethtool_link_settings) unsigned char buf[sizeof(ethtool_link_settings) + 3 * 127 * 4] = {};
	auto *s = reinterpret_cast<ethtool_link_settings *>(buf);
	ifreq ifr = {};
	strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
	ifr.ifr_data = reinterpret_cast<char *>(buf);
	s->cmd = ETHTOOL_GLINKSETTINGS;
	// The first call offers zero mask words, and the kernel answers with the needed count negated:
	// -4 means 4 words. Zero or a positive value is no such answer, so nothing is set.
	if (ifreq_ioctl(SIOCETHTOOL, ifr) < 0 || s->link_mode_masks_nwords >= 0)
		return false;
	int8_t words = static_cast<int8_t>(-s->link_mode_masks_nwords);
	memset(buf, 0, sizeof buf);
	s->cmd = ETHTOOL_GLINKSETTINGS;
	s->link_mode_masks_nwords = words;
	if (ifreq_ioctl(SIOCETHTOOL, ifr) < 0)
		return false;
	s->cmd = ETHTOOL_SLINKSETTINGS;
	s->speed = speed;
	s->duplex = static_cast<uint8_t>(duplex);
	return ifreq_ioctl(SIOCETHTOOL, ifr) == 0;
}

// On failure nl_ is -1 and no thread runs. On success the thread is detached and keeps using this
// object, so the object has to outlive it.
bool TapFollower::start()
{
	ifreq ifr = {};
	strncpy(ifr.ifr_name, ifname_.c_str(), IFNAMSIZ - 1);
	ifindex_ = ifreq_ioctl(SIOCGIFINDEX, ifr) == 0 ? ifr.ifr_ifindex : 0;
	nl_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	sockaddr_nl sa = {};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = RTMGRP_LINK;
	if (!ifindex_ || nl_ < 0 || bind(nl_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
		log_errno("rtnetlink for the TAP; what is set on it does not reach the NIC");
		if (nl_ >= 0)
			close(nl_);
		nl_ = -1;
		return false;
	}
	bool reports = true;
	// These group numbers lie beyond the 32 bits of nl_groups, so they are joined one by one after
	// the bind. A single refusal makes reports false, and automatic mode then falls back to all
	// multicast; McMode::exact ignores the refusal.
	for (unsigned g : {kGrpIpv4Mcaddr, kGrpIpv6Mcaddr})
		reports &= setsockopt(nl_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) == 0;
	exact_ = mode_ == McMode::exact || (mode_ == McMode::automatic && reports);

	log_tap(ifname_, exact_ ? "the NIC's multicast filter follows the groups joined here\n"
				: "the NIC takes all multicast; the groups joined here are not reported, "
				  "so this host filters\n");
	thread_ = std::thread([this] { run(); });
	pthread_setname_np(thread_.native_handle(), "vfio-tap-conf");
	thread_.detach();
	return true;
}

void TapFollower::link_up()
{
	// The acquire load of speed comes first, so a duplex stored before a released speed is seen
	// along with it.
	unsigned speed = __atomic_load_n(&conf_->speed, __ATOMIC_ACQUIRE);
	unsigned duplex = conf_->duplex;
	if (speed == LX_NET_SPEED_UNKNOWN || duplex == LX_NET_DUPLEX_UNKNOWN)
		return;
	if (!tap_set_link(ifname_, speed, duplex))
		log_errno("ETHTOOL_SLINKSETTINGS on the TAP");
}

// Returns false, with out untouched, when the list cannot be opened. An empty list is a valid
// result and returns true.
bool TapFollower::read_mcast(std::vector<Mac> &out) const
{
	std::ifstream f("/proc/net/dev_mcast");
	if (!f)
		return false;
	std::stringstream b;
	b << f.rdbuf();
	out = mcast_from_proc(b.str(), ifname_);
	return true;
}

// Asks the kernel for the TAP's link, answered as an RTM_NEWLINK.
static void request_link(int nl, int ifindex)
{
	struct {
		nlmsghdr h;
		ifinfomsg i;
	} req = {};
	req.h.nlmsg_len = sizeof req;
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST;
	req.i.ifi_family = AF_UNSPEC;
	req.i.ifi_index = ifindex;
	if (send(nl, &req, sizeof req, 0) < 0)
		log_errno("RTM_GETLINK for the TAP");
}

void TapFollower::refresh(IfState &st)
{
	std::vector<Mac> mc;
	// A failed read keeps the previous list, since an empty one would say that no group is joined.
	if (read_mcast(mc))
		st.mc = std::move(mc);
}

// Hands st to the container and waits for its answer; an MTU it refused
// goes back on the TAP.
void TapFollower::hand_over(const IfState &st)
{
	// sent_ holds what the TAP reported, even an MTU the driver refused. When that MTU is set
	// back, the kernel's report of it differs from sent_ and is handed over as a new state.
	if (have_sent_ && st == sent_)
		return;
	if (!conf_publish(conf_, st, exact_))
		return;	// the container has not answered the last one: never
	sent_ = st;
	have_sent_ = true;
	kick_();
	unsigned gen = conf_->gen, seen;
	// FUTEX_WAIT sleeps only while applied still equals seen, so an answer arriving between the
	// load and the call is not missed. There is no timeout; further netlink reports queue in the
	// socket meanwhile.
	while ((seen = __atomic_load_n(&conf_->applied, __ATOMIC_ACQUIRE)) != gen)
		syscall(SYS_futex, &conf_->applied, FUTEX_WAIT, seen, nullptr, nullptr, 0);
	// Read only after applied has matched gen, so the result belongs to the state just published.
	int err = conf_->mtu_err;
	unsigned now = conf_->mtu_now;
	if (err && st.mtu != now) {
		lx_log("[qor-vfio] ");
		lx_log(ifname_.c_str());
		lx_log(": MTU ");
		lx_log_u(st.mtu);
		lx_log(" refused by the driver (it takes ");
		lx_log_u(conf_->min_mtu);
		lx_log(" to ");
		lx_log_u(conf_->max_mtu);
		lx_log("); set back to ");
		lx_log_u(now);
		lx_log("\n");
		if (set_mtu(ifname_, now) < 0)
			log_errno("the driver's MTU back on the TAP");
	}
}

void TapFollower::run()
{
	static thread_local char buf[32768];
	IfState st;
	// the TAP starts as the NIC is, once the container said how that is
	unsigned mtu;
	// Zero means the MTU is not known yet. The value is checked again after each return, because a
	// futex wait can end without a change.
	while (!(mtu = __atomic_load_n(&conf_->mtu_now, __ATOMIC_ACQUIRE)))
		syscall(SYS_futex, &conf_->mtu_now, FUTEX_WAIT, 0, nullptr, nullptr, 0);
	if (set_mtu(ifname_, mtu) < 0)
		log_errno("the driver's MTU on the TAP");
	// The socket was bound in start, before this request, so a change made in between is queued
	// and not lost. The answer brings the first full link state.
	request_link(nl_, ifindex_);
	for (;;) {
		ssize_t n = recv(nl_, buf, sizeof buf, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == ENOBUFS) {
			// reports were lost: ask for the whole state again
			request_link(nl_, ifindex_);
			continue;
		}
		if (n < 0) {
			log_errno("rtnetlink read; the TAP is no longer followed");
			return;
		}
		// One read can carry several messages. They are merged into st, so there is at most one
		// hand-over per read.
		bool any = false, ask = false;
		unsigned left = static_cast<unsigned>(n);
		for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
			// The answer to request_link is itself an RTM_NEWLINK about the TAP and takes this
			// branch, so it does not cause another request.
			if (h->nlmsg_type == RTM_NEWLINK && link_from_newlink(h, h->nlmsg_len, ifindex_, st))
				any = true;
			else if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
				// a device stacked on the TAP (a VLAN, a macvlan) changes
				// its lists and counts without a message about the TAP
				ask = true;
			else if (h->nlmsg_type != NLMSG_DONE && h->nlmsg_type != NLMSG_ERROR)
				any = true;	// a multicast join or leave
		}
		if (ask)
			request_link(nl_, ifindex_);
		// A multicast report can arrive before the first link answer; st.mtu is still 0 then, and
		// publishing it would hand over an MTU of 0.
		if (!any || !st.mtu)
			continue;
		// A multicast message serves only as a trigger: its content is not parsed, and the whole
		// list is read again.
		refresh(st);
		hand_over(st);
	}
}

}  // namespace qor_vfio
