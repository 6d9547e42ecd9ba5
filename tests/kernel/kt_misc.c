// SPDX-License-Identifier: GPL-2.0
/* Library routines that take kernel structures, and the log hooks. */
#include <linux/err.h>
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/in6.h>
#include <linux/netdevice.h>
#include <linux/printk.h>
#include <linux/ptp_clock_kernel.h>
#include <linux/ratelimit.h>
#include <linux/refcount.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <net/checksum.h>
#include <net/ip6_checksum.h>
#include "ktest.h"

/* RFC 1071 over the pseudo-header laid out in memory: source, destination,
 * upper-layer length (32 bits, big endian), three zero bytes and the next
 * header, then the partial sum's own four bytes. */
static u16 kt_pseudo_csum(const struct in6_addr *s, const struct in6_addr *d,
			  u32 len, u8 proto, __wsum csum)
{
	u8 b[44];
	u32 sum = 0;
	int i;

	memcpy(b, s, 16);
	memcpy(b + 16, d, 16);
	b[32] = len >> 24;
	b[33] = len >> 16;
	b[34] = len >> 8;
	b[35] = len;
	b[36] = b[37] = b[38] = 0;
	b[39] = proto;
	// The partial sum goes in as its bytes lie in memory, because a ones' complement sum comes out
	// the same in either byte order, apart from a swap of the result's two bytes.
	memcpy(b + 40, &csum, 4);
	for (i = 0; i < 44; i += 2) {
		sum += (b[i] << 8) | b[i + 1];
		// Folding after each word keeps sum at or below 0xFFFF, so one fold is enough: 0xFFFF +
		// 0xFFFF = 0x1FFFE folds to 0xFFFF.
		sum = (sum & 0xFFFF) + (sum >> 16);
	}
	return (u16)~sum;
}

// Checks csum_ipv6_magic against the plain byte-wise sum above. The all-ones case stresses the
// carries: the addresses and length fold to 0xFFFF, the next header's 0x00FF makes that 0x100FE,
// which folds to 0x00FF, the partial sum leaves it there, and the complement is 0xFF00.
KTEST_FN(misc_csum_ipv6_magic)
{
	static const struct {
		u8 s[16], d[16];
		u32 len;
		u8 proto;
		u32 csum;
	} cases[] = {
		{ { 0 }, { 0 }, 0, 0, 0 },
		{ { 0xfe, 0x80, [15] = 1 }, { 0xff, 0x02, [15] = 1 }, 32, IPPROTO_ICMPV6, 0 },
		{ { 0x20, 0x01, 0x0d, 0xb8, [15] = 0x10 }, { 0x20, 0x01, 0x0d, 0xb8, [14] = 0xab, 0xcd },
		  1480, IPPROTO_TCP, 0x12345678 },
		{ { [0 ... 15] = 0xff }, { [0 ... 15] = 0xff }, 0xFFFFFFFF, 0xff, 0xFFFFFFFF },
		{ { [0 ... 15] = 0x80 }, { [0 ... 15] = 0x7f }, 0x10000, IPPROTO_UDP, 0x0000FFFF },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct in6_addr s, d;
		__sum16 got;
		u16 want;
		u8 bytes[2];

		memcpy(&s, cases[i].s, 16);
		memcpy(&d, cases[i].d, 16);
		got = csum_ipv6_magic(&s, &d, cases[i].len, cases[i].proto,
				      (__force __wsum)cases[i].csum);
		want = kt_pseudo_csum(&s, &d, cases[i].len, cases[i].proto,
				      (__force __wsum)cases[i].csum);
		/* the result goes into the packet as stored */
		memcpy(bytes, &got, 2);
		// want was built from big-endian pairs, so its high byte has to be the first one stored,
		// whatever the host's byte order.
		KT_EXPECT_EQ(bytes[0], want >> 8);
		KT_EXPECT_EQ(bytes[1], want & 0xff);
	}
}

// Group addresses (lowest bit of the first byte set, broadcast included) and the all-zero address
// are refused. The last case differs from zero only in its sixth byte, so a check that skips the
// tail fails here.
KTEST_FN(misc_eth_validate_addr)
{
	static const struct { u8 addr[ETH_ALEN]; int ret; } cases[] = {
		{ { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 }, -EADDRNOTAVAIL },
		{ { 0, 0, 0, 0, 0, 0 }, -EADDRNOTAVAIL },
		{ { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, -EADDRNOTAVAIL },
		{ { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 }, 0 },
		{ { 0x00, 0x1b, 0x21, 0x3a, 0x4b, 0x5c }, 0 },
		{ { 0, 0, 0, 0, 0, 1 }, 0 },
	};
	struct net_device *nd = kzalloc(sizeof(*nd), GFP_KERNEL);
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		// The device only borrows the table's address, so the kfree below releases nothing but the
		// structure.
		nd->dev_addr = cases[i].addr;
		KT_EXPECT_EQ(eth_validate_addr(nd), cases[i].ret);
	}
	// The table uses the macro for its expected values, so the number behind it is pinned
	// separately.
	KT_EXPECT_EQ(-EADDRNOTAVAIL, -99);
	kfree(nd);
}

KTEST_FN(misc_ethtool_helpers)
{
	__ETHTOOL_DECLARE_LINK_MODE_MASK(mask);
	struct kernel_ethtool_ts_info ts;
	struct net_device *nd = kzalloc(sizeof(*nd), GFP_KERNEL);
	u32 legacy = 0;

	KT_EXPECT_EQ(sizeof(mask), 2 * sizeof(unsigned long));
	// Set every bit first, so that the zero in mask[1] proves the conversion clears the upper
	// word. Bit 31 in the input would also show up as high bits in mask[0] if it were
	// sign-extended.
	memset(mask, 0xff, sizeof(mask));
	ethtool_convert_legacy_u32_to_link_mode(mask, 0x8000002F);
	KT_EXPECT_EQ(mask[0], 0x8000002FUL);
	KT_EXPECT_EQ(mask[1], 0);

	mask[0] = 0xABCD00000000002FUL;
	KT_EXPECT(ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
	KT_EXPECT_EQ(legacy, 0x2F);
	// This is link mode 64 + 38 = 102, which 32 legacy bits cannot hold, so the conversion reports
	// false but still has to store the low bits.
	mask[1] = 1UL << 38;
	legacy = 0;
	KT_EXPECT(!ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
	KT_EXPECT_EQ(legacy, 0x2F);

	nd->state = 0;
	KT_EXPECT_EQ(ethtool_op_get_link(nd), 1);
	// The state bit means "no carrier", so setting it turns the link answer from 1 to 0.
	set_bit(__LINK_STATE_NOCARRIER, &nd->state);
	KT_EXPECT_EQ(__LINK_STATE_NOCARRIER, 2);
	KT_EXPECT_EQ(ethtool_op_get_link(nd), 0);

	// The garbage fill shows that the helper writes the zeros itself; cmd is set afterwards
	// because it must survive the call.
	memset(&ts, 0x5a, sizeof(ts));
	ts.cmd = ETHTOOL_GET_TS_INFO;
	KT_EXPECT_EQ(ethtool_op_get_ts_info(nd, &ts), 0);
	KT_EXPECT_EQ(ts.cmd, ETHTOOL_GET_TS_INFO);
	KT_EXPECT_EQ(ts.so_timestamping, 0);
	KT_EXPECT_EQ(ts.phc_index, -1);
	KT_EXPECT_EQ(ts.tx_types, 0);
	KT_EXPECT_EQ(ts.rx_filters, 0);
	kfree(nd);
}

// Registration yields NULL here, so the other clock calls must accept NULL, with index -1 meaning
// no clock. The copy routines return the number of bytes left uncopied, and the length 6 takes in
// the terminator that strcmp needs.
KTEST_FN(misc_ptp_and_user_copies)
{
	struct ptp_clock *clk = ptp_clock_register(NULL, NULL);
	char from[6] = "hello", to[6] = { };

	KT_EXPECT(clk == NULL);
	KT_EXPECT_EQ(ptp_clock_unregister(clk), 0);
	KT_EXPECT_EQ(ptp_clock_index(clk), -1);

	KT_EXPECT_EQ(_copy_from_user(to, (const void __user *)from, 6), 0);
	KT_EXPECT(strcmp(to, "hello") == 0);
	KT_EXPECT_EQ(_copy_to_user((void __user *)to, "world", 6), 0);
	KT_EXPECT(strcmp(to, "world") == 0);
	KT_EXPECT_EQ(copy_from_user(to, (const void __user *)"abcde", 6), 0);
	KT_EXPECT(strcmp(to, "abcde") == 0);
}

/* Rate limits never suppress and leave their state alone. */
KTEST_FN(misc_ratelimits)
{
	// With a burst of 1 in five seconds, a limiter that counted would refuse the second call
	// already.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 1);
	struct ratelimit_state before;
	int i;

	memcpy(&before, &rs, sizeof(rs));
	for (i = 0; i < 50; i++) {
		KT_EXPECT_EQ(net_ratelimit(), 1);
		KT_EXPECT_EQ(__ratelimit(&rs), 1);
	}
	KT_EXPECT(memcmp(&before, &rs, sizeof(rs)) == 0);
}

/* The hooks' log lines; the host side compares them. */
int kt_misc_hook_lines(void);
// Returns how many of the two counter checks failed, so 0 is a pass.
int kt_misc_hook_lines(void)
{
	refcount_t r = REFCOUNT_INIT(0);
	int bad = 0;

	// The buffer is NULL although the length is 64, so the hook must log without reading the data.
	print_hex_dump(KERN_ERR, NULL, DUMP_PREFIX_OFFSET, 16, 1, NULL, 64, true);
	print_hex_dump(KERN_DEBUG, "rx: ", DUMP_PREFIX_NONE, 32, 4, NULL, 0, false);
	__warn_printk("never shown %d\n", 1);
	// The saturation hook may only report: the counter has to keep its value, 0 here and -5 below,
	// rather than be moved to a saturated one.
	refcount_warn_saturate(&r, REFCOUNT_ADD_UAF);
	if (refcount_read(&r) != 0)
		bad++;
	refcount_set(&r, -5);
	refcount_warn_saturate(&r, REFCOUNT_SUB_UAF);
	if (atomic_read(&r.refs) != -5)
		bad++;
	return bad;
}

/* A WARN resumes after its ud2 with a line naming the site (the loop
 * reaches its end); a WARN_ON_ONCE says so once in the process. The
 * sites' lines, for the log check. */
int kt_warn_line, kt_warn_once_line;

KTEST_FN(misc_warn_resumes)
{
	int i, after = 0;

	for (i = 0; i < 2; i++) {
		// The stored number is right only while the WARN_ON directly follows this line; the same
		// holds for the pair below.
		kt_warn_line = __LINE__ + 1;
		WARN_ON(i >= 0);
		kt_warn_once_line = __LINE__ + 1;
		WARN_ON_ONCE(i >= 0);
		after++;
	}
	KT_EXPECT_EQ(after, 2);
}
