// SPDX-License-Identifier: GPL-2.0
/* Small kernel library routines. */
#include <linux/bitmap.h>
#include <linux/crc32.h>
#include <linux/err.h>
#include <linux/etherdevice.h>
#include <linux/ethtool.h>
#include <linux/kernel.h>
#include <linux/kstrtox.h>
#include <linux/linkmode.h>
#include <linux/module.h>
#include <linux/net.h>
#include <linux/netdevice.h>
#include <linux/printk.h>
#include <linux/ptp_clock_kernel.h>
#include <linux/ratelimit.h>
#include <linux/refcount.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <net/checksum.h>

#include <lx_kshim.h>

/* The driver calls snprintf directly. Entering the C library's variadic
 * snprintf from kernel code is unsafe (the caller's stack is only 8-byte
 * aligned and %al is not set up), so the walk over the arguments happens here
 * and the C library gets a va_list on a realigned stack. */
int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

/* the same for sprintf (vmxnet3 names its vectors with it) */
int sprintf(char *buf, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, INT_MAX, fmt, ap);
	va_end(ap);
	return n;
}

/* ---- strings and bitmaps ---- */

ssize_t sized_strscpy(char *dst, const char *src, size_t count)
{
	size_t i;

	if (!count)
		return -E2BIG;
	for (i = 0; i < count - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = '\0';
	return src[i] ? -E2BIG : (ssize_t)i;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	size_t len;
	char *p;

	if (!s)
		return NULL;
	len = strlen(s) + 1;
	p = malloc(len);
	if (p)
		memcpy(p, s, len);
	return p;
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *src1,
		     const unsigned long *src2, unsigned int nbits)
{
	unsigned int full = nbits / BITS_PER_LONG, k;
	unsigned long any = 0;

	for (k = 0; k < full; k++)
		any |= (dst[k] = src1[k] & ~src2[k]);
	if (nbits % BITS_PER_LONG)
		any |= (dst[k] = src1[k] & ~src2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return any != 0;
}

void get_random_bytes(void *buf, size_t len)
{
	lx_os_random(buf, len);
}

/* ---- checksums ---- */

/* Bit by bit, no inversion: the caller seeds and inverts, as with Linux's. */
u32 crc32_le(u32 crc, unsigned char const *p, size_t len)
{
	int bit;

	while (len--) {
		crc ^= *p++;
		for (bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
	}
	return crc;
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr,
			__u32 len, __u8 proto, __wsum csum)
{
	u64 sum = (__force u32)csum;
	int i;

	for (i = 0; i < 4; i++)
		sum += (__force u32)saddr->s6_addr32[i] + (u64)(__force u32)daddr->s6_addr32[i];
	sum += (__force u32)htonl(len);
	sum += (__force u32)htonl(proto);
	while (sum >> 32)
		sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
	while (sum >> 16)
		sum = (sum & 0xFFFFu) + (sum >> 16);
	return (__force __sum16)(u16)~sum;
}

/* ---- ethtool and Ethernet ---- */

void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32)
{
	linkmode_zero(dst);
	dst[0] = legacy_u32;
}

/* bits 32 to 63 of the first word have no legacy bit and are dropped */
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src)
{
	*legacy_u32 = (u32)src[0];
	return src[1] == 0;
}

u32 ethtool_op_get_link(struct net_device *dev)
{
	return netif_carrier_ok(dev) ? 1 : 0;
}

/* no hardware clock and no software timestamps to advertise */
int ethtool_op_get_ts_info(struct net_device *dev, struct kernel_ethtool_ts_info *info)
{
	info->so_timestamping = 0;
	info->phc_index = -1;
	info->tx_types = 0;
	info->rx_filters = 0;
	return 0;
}

int eth_validate_addr(struct net_device *dev)
{
	return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

/* ---- hooks ---- */

int net_ratelimit(void)
{
	return 1;
}

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	return 1;
}

void __warn_printk(const char *fmt, ...)
{
	lx_log("[lx_emul] WARN from driver (see preceding context)\n");
}

/* Every WARN and BUG site of the kernel-side objects is a ud2 with an
 * entry in their __bug_table, as on x86 Linux; the linker bounds the
 * table in the image. */
extern struct bug_entry __start___bug_table[], __stop___bug_table[];

int lx_bug_site(unsigned long addr, const char **file, unsigned int *line)
{
	struct bug_entry *b;

	for (b = __start___bug_table; b < __stop___bug_table; b++) {
		if ((unsigned long)&b->bug_addr_disp + b->bug_addr_disp != addr)
			continue;
		*file = (const char *)&b->file_disp + b->file_disp;
		*line = b->line;
		if (!(b->flags & BUGFLAG_WARNING))
			return LX_BUG_SITE_BUG;
		/* a WARN_ONCE says so once, as lib/bug.c's report_bug */
		if (b->flags & BUGFLAG_ONCE) {
			if (b->flags & BUGFLAG_DONE)
				return LX_BUG_SITE_WARNED;
			b->flags |= BUGFLAG_DONE;
		}
		return LX_BUG_SITE_WARN;
	}
	return LX_BUG_SITE_NONE;
}

/* the counter is left as it is: the bug is reported, not papered over */
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	lx_log("[lx_emul] refcount saturated - a real refcount bug in the shim\n");
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
		    int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	lx_log("[lx_emul] hexdump ");
	lx_log(prefix_str);
	lx_log(" len=");
	lx_log_u(len);
	lx_log(" (contents omitted)\n");
}

/* user and kernel memory are the same process memory */
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	memcpy(to, (const void __force *)from, n);
	return 0;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	memcpy((void __force *)to, from, n);
	return 0;
}

/* ---- PTP: there is no hardware clock to offer ----
 * Answered as Linux answers without PHC support (CONFIG_PTP_1588_CLOCK
 * off): NULL, which drivers take as "no clock" and say nothing about; an
 * error pointer would be a failed registration, logged on every start. */

struct ptp_clock *ptp_clock_register(struct ptp_clock_info *info, struct device *parent)
{
	return NULL;
}

int ptp_clock_unregister(struct ptp_clock *ptp)
{
	return 0;
}

int ptp_clock_index(struct ptp_clock *ptp)
{
	return -1;
}

/* ---- number parsing: no sign, no white space, wraps on overflow ---- */

/* UINT_MAX for a character that is no digit in any base */
static unsigned int lx_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return UINT_MAX;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long v = 0;
	bool hex_prefix = cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X');
	unsigned int d;

	if (!base)
		base = hex_prefix ? 16 : cp[0] == '0' ? 8 : 10;
	if (base == 16 && hex_prefix)
		cp += 2;
	while ((d = lx_digit(*cp)) < base) {
		v = v * base + d;
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	return v;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}
