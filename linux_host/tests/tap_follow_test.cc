// SPDX-License-Identifier: GPL-2.0-only
// What qor-vfio reads off the TAP and writes for the container.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

#include "tap_follow.h"

using namespace qor_vfio;

namespace {

// An RTM_NEWLINK as the kernel sends it: the header, then attributes.
struct Link {
	// The bytes of the message. Growing the vector can move them, so a pointer from h() holds only
	// until the next attr().
	std::vector<unsigned char> b;
	explicit Link(int index, unsigned flags, unsigned short type = RTM_NEWLINK)
	{
		// resize fills with zeros, so header fields not set below are 0. The two headers take 16
		// bytes each, and the first attribute starts at byte 32.
		b.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
		auto *h = reinterpret_cast<nlmsghdr *>(b.data());
		h->nlmsg_type = type;
		auto *i = static_cast<ifinfomsg *>(NLMSG_DATA(h));
		i->ifi_index = index;
		i->ifi_flags = flags;
		fix();
	}
	// RTA_SPACE includes the padding and RTA_LENGTH does not: a 6-byte address gets rta_len 10 but
	// takes 12 bytes, which keeps the next attribute aligned. The rtattr pointer is taken after
	// the resize because the buffer may have moved.
	Link &attr(unsigned short type, const void *p, unsigned n)
	{
		size_t at = b.size();
		b.resize(at + RTA_SPACE(n));
		auto *a = reinterpret_cast<rtattr *>(b.data() + at);
		a->rta_type = type;
		a->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
		memcpy(RTA_DATA(a), p, n);
		fix();
		return *this;
	}
	Link &u32(unsigned short type, uint32_t v) { return attr(type, &v, sizeof v); }
	// The length in the header has to follow each growth, or a parser would see a message that
	// ends before its last attribute.
	void fix() { reinterpret_cast<nlmsghdr *>(b.data())->nlmsg_len = static_cast<unsigned>(b.size()); }
	const nlmsghdr *h() const { return reinterpret_cast<const nlmsghdr *>(b.data()); }
	unsigned len() const { return static_cast<unsigned>(b.size()); }
};

const Mac kMac = {0x52, 0x54, 0x00, 0x00, 0x00, 0x01};

}  // namespace

TEST(TapFollow, NewLinkGivesMtuAddressAndModesWhoeverSetThem)
{
	// Either source is enough for a mode: the interface flag or a nonzero count. The tcpdump row
	// has only promiscuity 1, and the socket row only an all-multicast count of 2. Up or down
	// comes from IFF_UP alone and leaves the modes as they are.
	struct Case {
		const char *what;
		unsigned flags;
		uint32_t promiscuity, allmulti;
		bool promisc, all, up;
	} cases[] = {
		{"nothing set", IFF_UP, 0, 0, false, false, true},
		{"ip link set promisc on", IFF_UP | IFF_PROMISC, 1, 0, true, false, true},
		{"tcpdump: a count, no flag", IFF_UP, 1, 0, true, false, true},
		{"ip link set allmulticast on", IFF_UP | IFF_ALLMULTI, 0, 1, false, true, true},
		{"a socket's all-multicast count", IFF_UP, 0, 2, false, true, true},
		{"ip link set down", 0, 0, 0, false, false, false},
		{"down, promiscuous", IFF_PROMISC, 1, 0, true, false, false},
	};
	for (const Case &c : cases) {
		// A fresh state for each row, so that no mode carries over from the row before.
		IfState st;
		Link m(7, c.flags);
		m.u32(IFLA_MTU, 9000).attr(IFLA_ADDRESS, kMac.data(), 6).u32(IFLA_PROMISCUITY, c.promiscuity)
			.u32(IFLA_ALLMULTI, c.allmulti);
		ASSERT_TRUE(link_from_newlink(m.h(), m.len(), 7, st)) << c.what;
		EXPECT_EQ(st.mtu, 9000u) << c.what;
		EXPECT_EQ(st.mac, kMac) << c.what;
		EXPECT_EQ(st.promisc, c.promisc) << c.what;
		EXPECT_EQ(st.allmulti, c.all) << c.what;
		EXPECT_EQ(st.up, c.up) << c.what;
	}
}

TEST(TapFollow, OtherMessagesLeaveTheStateAlone)
{
	IfState st;
	// Differs from the 9000 in the messages below, so a refused message that still wrote its MTU
	// would show.
	st.mtu = 1500;
	IfState before = st;
	Link other(8, IFF_PROMISC);
	other.u32(IFLA_MTU, 9000);
	EXPECT_FALSE(link_from_newlink(other.h(), other.len(), 7, st));
	// The right index this time, but a message type that is not RTM_NEWLINK.
	Link del(7, IFF_PROMISC, RTM_DELLINK);
	EXPECT_FALSE(link_from_newlink(del.h(), del.len(), 7, st));
	Link cut(7, 0);
	cut.u32(IFLA_MTU, 9000);
	// The message is 40 bytes, 32 of headers and 8 for the MTU attribute. Passing 32 cuts the
	// attribute off while nlmsg_len still says 40.
	EXPECT_FALSE(link_from_newlink(cut.h(), cut.len() - 8, 7, st));  // shorter than it says
	EXPECT_EQ(st, before);
	// an address of another length is no MAC
	Link odd(7, 0);
	odd.attr(IFLA_ADDRESS, "\1\2\3\4", 4);
	// The message itself is accepted; only the address is passed over. The MTU stays at 1500
	// because the message carries none.
	EXPECT_TRUE(link_from_newlink(odd.h(), odd.len(), 7, st));
	EXPECT_EQ(st.mac, Mac{});
	EXPECT_EQ(st.mtu, 1500u);
}

TEST(TapFollow, MulticastListOfTheTapOnly)
{
	// The name is the second field and the address the fifth. qor01 begins with qor0, so the name
	// must match whole. The row with zz is not hexadecimal and the last one has no address; both
	// are skipped. The matches keep the order of the text.
	const char text[] =
		"1    lo              1     0     01005e000001\n"
		"4    qor0            1     0     333300000001\n"
		"4    qor0            2     0     01005e000001\n"
		"4    qor0            1     0     3333ff000001\n"
		"5    qor01           1     0     01005e0000fb\n"
		"4    qor0            1     0     zz005e0000fb\n"
		"4    qor0\n";
	std::vector<Mac> want = {{0x33, 0x33, 0, 0, 0, 1}, {0x01, 0x00, 0x5e, 0, 0, 1}, {0x33, 0x33, 0xff, 0, 0, 1}};
	EXPECT_EQ(mcast_from_proc(text, "qor0"), want);
	EXPECT_TRUE(mcast_from_proc(text, "qor9").empty());
}

TEST(TapFollow, PublishWritesTheStateThenTheGeneration)
{
	static lx_net_conf c;
	// With gen and applied both 0 nothing is waiting for an answer, so the first publish goes
	// through.
	memset(&c, 0, sizeof c);
	IfState st;
	st.mtu = 9000;
	st.promisc = true;
	st.mac = kMac;
	st.mc = {{0x01, 0x00, 0x5e, 0, 0, 1}, {0x33, 0x33, 0, 0, 0, 1}};
	ASSERT_TRUE(conf_publish(&c, st, true));
	EXPECT_EQ(c.gen, 1u);
	EXPECT_EQ(c.mtu, 9000u);
	EXPECT_EQ(c.flags, LX_NET_CONF_PROMISC);
	EXPECT_EQ(c.mc_count, 2u);
	EXPECT_EQ(0, memcmp(c.mc[1], st.mc[1].data(), 6));
	EXPECT_EQ(0, memcmp(c.mac, kMac.data(), 6));
	// not answered yet: nothing is written over what the container reads
	st.mtu = 1500;
	EXPECT_FALSE(conf_publish(&c, st, true));
	EXPECT_EQ(c.gen, 1u);
	EXPECT_EQ(c.mtu, 9000u);
	// The test plays the container here: setting applied to the current gen is the answer that
	// lets the next publish write.
	c.applied = 1;
	// a list the host cannot follow is all-multicast
	ASSERT_TRUE(conf_publish(&c, st, false));
	EXPECT_EQ(c.gen, 2u);
	EXPECT_EQ(c.flags, LX_NET_CONF_PROMISC | LX_NET_CONF_ALLMULTI);
	c.applied = 2;
	// one that does not fit the block is too
	st.promisc = false;
	st.mc.assign(LX_NET_CONF_MC_MAX + 1, Mac{0x01, 0x00, 0x5e, 0, 0, 2});
	ASSERT_TRUE(conf_publish(&c, st, true));
	// Overflow is told by the special count and not by a flag, so flags is 0 once promiscuous mode
	// is off.
	EXPECT_EQ(c.mc_count, LX_NET_CONF_MC_OVERFLOW);
	EXPECT_EQ(c.flags, 0u);
	c.applied = 3;
	// Exactly the maximum still fits and is published as an ordinary count.
	st.mc.resize(LX_NET_CONF_MC_MAX);
	ASSERT_TRUE(conf_publish(&c, st, true));
	EXPECT_EQ(c.mc_count, LX_NET_CONF_MC_MAX);
	c.applied = 4;
	// the interface down: the NIC closes; up again: it opens
	st.up = false;
	st.promisc = true;
	ASSERT_TRUE(conf_publish(&c, st, true));
	// The down bit is added to the mode bits and does not replace them.
	EXPECT_EQ(c.flags, LX_NET_CONF_PROMISC | LX_NET_CONF_DOWN);
	c.applied = 5;
	st.up = true;
	ASSERT_TRUE(conf_publish(&c, st, true));
	EXPECT_EQ(c.flags, LX_NET_CONF_PROMISC);
}
