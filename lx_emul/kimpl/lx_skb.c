// SPDX-License-Identifier: GPL-2.0
/* Socket buffers: one heap block for the sk_buff, one for the data area with
 * the shared info behind it (or a driver's page the buffer is built around),
 * and page fragments from the page arena that the driver attaches on its
 * split and jumbo receive paths. Never cloned, never chained: the only
 * sharing is the users count. */
#include <linux/etherdevice.h>
#include <linux/if_ether.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/refcount.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <net/checksum.h>

#include <lx_kshim.h>

#include "lx_arena.h"

/* What the driver's inline code and this file agree on. */
static_assert(SKB_DATA_ALIGN(sizeof(struct sk_buff)) == 256, "aligned sk_buff");
static_assert(SKB_DATA_ALIGN(sizeof(struct skb_shared_info)) == LX_SKB_SHINFO_BYTES,
	      "aligned shared info");
static_assert(offsetof(struct skb_shared_info, dataref) == 32, "shared info cleared part");
static_assert(offsetof(struct skb_shared_info, frags) == 48, "shared info fragments");
static_assert(sizeof(skb_frag_t) == 16, "fragment record");
static_assert(L1_CACHE_BYTES == 64 && NET_IP_ALIGN == 0, "receive headroom is 64 bytes");

/* A data block and its shared info: half an arena page when they fit (the
 * NIC reads and writes it in place), else heap, which the DMA layer
 * bounces. */
static u8 *lx_skb_head_alloc(struct sk_buff *skb, unsigned int bytes, gfp_t gfp)
{
	u8 *data = NULL;

	if (bytes <= LX_SKB_HALF_PAGE)
		data = lx_arena_half_alloc();
	skb->head_frag = !!data;
	if (!data)
		data = kmalloc(bytes, gfp & ~__GFP_ZERO);
	return data;
}

/* A head in a page is either one of the container's half pages or part of
 * a page the driver built the buffer around (napi_build_skb), whose
 * reference the buffer holds. */
static void lx_skb_head_free(const struct sk_buff *skb, u8 *head)
{
	if (!skb->head_frag)
		kfree(head);
	else if (lx_arena_half_owns(head))
		lx_arena_half_free(head);
	else
		page_frag_free(head);
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node)
{
	struct skb_shared_info *sh;
	struct sk_buff *skb;
	u8 *data;

	skb = kmalloc(sizeof(*skb), gfp & ~__GFP_ZERO);
	if (!skb)
		return NULL;
	memset(skb, 0, sizeof(*skb));

	size = SKB_DATA_ALIGN(size);
	data = lx_skb_head_alloc(skb, size + LX_SKB_SHINFO_BYTES, gfp);
	if (!data) {
		kfree(skb);
		return NULL;
	}

	skb->head = data;
	skb->data = data;
	skb->tail = 0;
	skb->end = size;
	skb->mac_header = (typeof(skb->mac_header))~0U;
	skb->transport_header = (typeof(skb->transport_header))~0U;
	skb->truesize = SKB_TRUESIZE(size);
	refcount_set(&skb->users, 1);

	sh = (struct skb_shared_info *)(data + size);
	memset(sh, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&sh->dataref, 1);
	return skb;
}

/* A buffer around data the driver owns: frag_size bytes of a page (or of a
 * page fragment), the shared info at their end; the buffer takes over the
 * driver's reference to the page. */
struct sk_buff *napi_build_skb(void *data, unsigned int frag_size)
{
	struct skb_shared_info *sh;
	struct sk_buff *skb;
	unsigned int size;

	/* a kmalloc'ed head (frag_size 0) is not a case any hosted driver has */
	if (WARN_ONCE(!frag_size, "napi_build_skb: no frag_size"))
		return NULL;
	skb = kmalloc(sizeof(*skb), GFP_ATOMIC);
	if (!skb)
		return NULL;
	memset(skb, 0, sizeof(*skb));

	size = frag_size - SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	skb->truesize = SKB_TRUESIZE(size);
	refcount_set(&skb->users, 1);
	skb->head = data;
	skb->data = data;
	skb_reset_tail_pointer(skb);
	skb_set_end_offset(skb, size);
	skb->mac_header = (typeof(skb->mac_header))~0U;
	skb->transport_header = (typeof(skb->transport_header))~0U;
	skb->head_frag = 1;
	skb_propagate_pfmemalloc(virt_to_head_page(data), skb);

	sh = skb_shinfo(skb);
	memset(sh, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&sh->dataref, 1);
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp)
{
	struct sk_buff *skb = __alloc_skb(len + NET_SKB_PAD, gfp, 0, NUMA_NO_NODE);

	if (!skb)
		return NULL;
	skb->data += NET_SKB_PAD;
	skb->tail += NET_SKB_PAD;
	skb->dev = dev;
	return skb;
}

struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int len)
{
	return __netdev_alloc_skb(napi ? napi->dev : NULL, len, GFP_ATOMIC);
}

/**
 * lx_skb_free() - free a socket buffer at once, whatever its users count
 * @skb: the buffer; not NULL
 *
 * Every release path ends here, on whichever thread drops the last
 * reference: the destructor (the ring's, for buffers whose fragments are
 * its TX slots), one page reference per fragment, then the head (heap, a
 * half page of the container's pool or a driver's page fragment) and the
 * buffer itself. No frag_list.
 */
void lx_skb_free(struct sk_buff *skb)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	int i;

	if (skb->destructor)
		skb->destructor(skb);
	for (i = 0; i < sh->nr_frags; i++)
		put_page(skb_frag_page(&sh->frags[i]));
	lx_skb_head_free(skb, skb->head);
	kfree(skb);
}

void __kfree_skb(struct sk_buff *skb)
{
	lx_skb_free(skb);
}

static void lx_skb_drop_user(struct sk_buff *skb)
{
	int old;

	if (!skb)
		return;
	if (refcount_read(&skb->users) == 1) {
		lx_skb_free(skb);
		return;
	}
	old = atomic_fetch_sub(1, &skb->users.refs);
	if (old == 1)
		lx_skb_free(skb);
	else if (old <= 0)
		refcount_warn_saturate(&skb->users, REFCOUNT_SUB_UAF);
}

void consume_skb(struct sk_buff *skb)
{
	lx_skb_drop_user(skb);
}

void sk_skb_reason_drop(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	lx_skb_drop_user(skb);
}

void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	lx_skb_drop_user(skb);
}

void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	lx_skb_drop_user(skb);
}

/* A transmit completion from a NAPI poll; budget 0 means another context,
 * which frees the same way here. */
void napi_consume_skb(struct sk_buff *skb, int budget)
{
	lx_skb_drop_user(skb);
}

void skb_add_rx_frag_netmem(struct sk_buff *skb, int i, netmem_ref netmem, int off, int size,
			    unsigned int truesize)
{
	DEBUG_NET_WARN_ON_ONCE(size > truesize);

	skb_fill_netmem_desc(skb, i, netmem, off, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_tail_pointer(skb);

	/* Linux's SKB_LINEAR_ASSERT: a BUG in the caller */
	if (unlikely(skb_is_nonlinear(skb)))
		lx_unimpl("skb_put: a nonlinear skb (Linux BUGs on it)");
	skb->tail += len;
	skb->len += len;
	if (unlikely(skb->tail > skb->end))
		lx_unimpl("skb_put: over panic (tail past end)");
	return tmp;
}

void *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		lx_unimpl("skb_push: under panic");
	return skb->data;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return NULL;
	/* Bytes in page fragments cannot be pulled; no caller here asks for it,
	 * and going on would walk data past tail. */
	if (unlikely(len > skb_headlen(skb)))
		lx_unimpl("skb_pull: pulled bytes beyond the linear area");
	skb->len -= len;
	skb->data += len;
	return skb->data;
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return;
	/* Linux's __skb_trim warns and leaves the buffer as it was: the
	 * caller meant pskb_trim */
	if (unlikely(skb_is_nonlinear(skb)))
		lx_unimpl("skb_trim: a nonlinear skb (Linux warns: pskb_trim was meant)");
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}

/* Linux's: fragments past len are let go, the one len ends in is cut; no
 * skb here has a frag_list. */
int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int offset = skb_headlen(skb), nfrags = sh->nr_frags, i = 0;
	int err;

	if (unlikely(skb_has_frag_list(skb)))
		lx_unimpl("___pskb_trim: an skb with a frag_list");
	if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
		return err;
	if (offset < len) {
		for (; i < nfrags; i++) {
			unsigned int end = offset + skb_frag_size(&sh->frags[i]);

			if (end < len) {
				offset = end;
				continue;
			}
			skb_frag_size_set(&sh->frags[i++], len - offset);
			break;
		}
	}
	sh->nr_frags = i;
	for (; i < nfrags; i++)
		put_page(skb_frag_page(&sh->frags[i]));
	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, len);
	}
	return 0;
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp)
{
	unsigned int size = SKB_DATA_ALIGN(nhead + skb->end + ntail);
	struct skb_shared_info *sh = skb_shinfo(skb);
	u8 *old = skb->head;
	u8 *data;

	if (refcount_read(&skb->users) != 1)
		lx_unimpl("pskb_expand_head on a shared skb");

	struct sk_buff tmp = { .head_frag = skb->head_frag };

	data = lx_skb_head_alloc(skb, size + LX_SKB_SHINFO_BYTES, gfp);
	if (!data) {
		skb->head_frag = tmp.head_frag;
		return -ENOMEM;
	}

	memcpy(data + nhead, old, skb_tail_pointer(skb) - old);
	memcpy(data + size, sh, offsetof(struct skb_shared_info, frags[sh->nr_frags]));
	lx_skb_head_free(&tmp, old);

	skb->head = data;
	skb->data = data + nhead + (skb->data - old);
	skb->end = size;
	skb->tail += nhead;
	if (skb_mac_header_was_set(skb))
		skb->mac_header += nhead;
	if (skb_transport_header_was_set(skb))
		skb->transport_header += nhead;
	skb->network_header += nhead;
	skb->cloned = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}

int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error)
{
	bool cloned = skb->cloned &&
		      (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
	int tailroom = skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
	int ntail, err;

	if (!cloned && tailroom >= pad) {
		memset(skb->data + skb->len, 0, pad);
		return 0;
	}

	ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
	if (cloned || ntail > 0) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (err)
			goto fail;
	}
	if (skb_is_nonlinear(skb)) {
		/* buffers are not linearised */
		err = -ENOMEM;
		goto fail;
	}
	memset(skb->data + skb->len, 0, pad);
	return 0;

fail:
	if (free_on_error)
		sk_skb_reason_drop(NULL, skb, SKB_DROP_REASON_NOT_SPECIFIED);
	return err;
}

/* The one's complement sum of n bytes at p, as csum_partial gives it.
 * Linux's x86 csum_partial reads whole words past the end of the buffer
 * (load_unaligned_zeropad), which only the kernel's page-fault fixup makes
 * safe; this reads the bytes it is given and no more. */
static __wsum lx_csum_bytes(const u8 *p, unsigned int n)
{
	u64 s = 0;
	unsigned int i;

	for (i = 0; i + 1 < n; i += 2)
		s += p[i] | (p[i + 1] << 8);
	if (n & 1)
		s += p[n - 1];
	while (s >> 32)
		s = (s & 0xffffffff) + (s >> 32);
	return (__force __wsum)s;
}

/**
 * skb_checksum_help - completes a partial checksum in software
 * @skb: a buffer with CHECKSUM_PARTIAL whose checksum field lies in its
 *	 linear part, not a super-frame
 *
 * As Linux's: the sum from csum_start to the end (linear part and page
 * fragments) goes folded into the field at csum_start + csum_offset, and
 * the buffer needs no checksum any more. Any context.
 *
 * Return: 0, or -EINVAL for a super-frame or a field outside the linear part.
 */
int skb_checksum_help(struct sk_buff *skb)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int start = skb_checksum_start_offset(skb), pos, i;
	unsigned int len = skb->len - start;
	__wsum csum;

	if (skb_is_gso(skb) || start >= skb_headlen(skb) ||
	    start + skb->csum_offset + sizeof(__sum16) > skb_headlen(skb))
		return -EINVAL;
	pos = skb_headlen(skb) - start;
	csum = lx_csum_bytes(skb->data + start, pos);
	for (i = 0; i < sh->nr_frags && pos < len; i++) {
		const skb_frag_t *f = &sh->frags[i];
		unsigned int c = min(skb_frag_size(f), len - pos);

		csum = csum_block_add(csum, lx_csum_bytes(skb_frag_address(f), c), pos);
		pos += c;
	}
	*(__sum16 *)(skb->data + start + skb->csum_offset) = csum_fold(csum) ?: CSUM_MANGLED_0;
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	int start = skb_headlen(skb);
	int copy, i;
	u8 *out = to;

	if (offset > (int)skb->len - len)
		return -EFAULT;

	copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		memcpy(out, skb->data + offset, copy);
		len -= copy;
		offset += copy;
		out += copy;
	}

	for (i = 0; i < sh->nr_frags && len > 0; i++) {
		const skb_frag_t *f = &sh->frags[i];
		int end = start + (int)skb_frag_size(f);

		copy = end - offset;
		if (copy > 0) {
			if (copy > len)
				copy = len;
			memcpy(out, (u8 *)page_address(skb_frag_page(f)) + skb_frag_off(f) +
				    (offset - start), copy);
			len -= copy;
			offset += copy;
			out += copy;
		}
		start = end;
	}
	return len == 0 ? 0 : -EFAULT;
}

/* Linux's, for buffers without a frag_list (none is built here): delta
 * bytes of the fragments move into the linear area, which grows when it
 * has no room for them; fragments emptied by it are released. */
void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	struct skb_shared_info *sh;
	int i, k, eat = (int)(skb->tail + delta) - (int)skb->end;

	/* nothing to pull from */
	if (!skb_is_nonlinear(skb))
		return skb_tail_pointer(skb);
	if (eat > 0 && pskb_expand_head(skb, 0, eat + 128, GFP_ATOMIC))
		return NULL;
	if (skb_copy_bits(skb, skb_headlen(skb), skb_tail_pointer(skb), delta))
		return NULL;
	sh = skb_shinfo(skb);
	eat = delta;
	k = 0;
	for (i = 0; i < sh->nr_frags; i++) {
		int size = skb_frag_size(&sh->frags[i]);

		if (size <= eat) {
			put_page(skb_frag_page(&sh->frags[i]));
			eat -= size;
		} else {
			skb_frag_t *frag = &sh->frags[k];

			*frag = sh->frags[i];
			if (eat) {
				skb_frag_off_add(frag, eat);
				skb_frag_size_sub(frag, eat);
				eat = 0;
			}
			k++;
		}
	}
	sh->nr_frags = k;
	skb->tail += delta;
	skb->data_len -= delta;
	return skb_tail_pointer(skb);
}

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	const struct ethhdr *eth;

	skb->dev = dev;
	skb_reset_mac_header(skb);
	eth = (const struct ethhdr *)skb->data;
	if (skb->len >= ETH_HLEN)
		skb_pull(skb, ETH_HLEN);

	if (!memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN)) {
		/* addressed to us: pkt_type stays as allocated */
	} else if (eth->h_dest[0] & 1) {
		skb->pkt_type = memcmp(eth->h_dest, dev->broadcast, ETH_ALEN) ?
				PACKET_MULTICAST : PACKET_BROADCAST;
	} else {
		skb->pkt_type = PACKET_OTHERHOST;
	}

	if (((const u8 *)&eth->h_proto)[0] >= 6)
		return eth->h_proto;
	return htons(ETH_P_802_2);
}

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
}
