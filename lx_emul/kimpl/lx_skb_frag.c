// SPDX-License-Identifier: GPL-2.0
/* Socket buffers around the driver's own memory: heads built on its page
 * fragments (build_skb), receive fragments grown, the page
 * fragments it carves its receive buffers from, and the scatter lists it
 * hands its rings. */
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/scatterlist.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <lx_kshim.h>

/* The same as napi_build_skb here: no per-CPU cache of sk_buffs. */
struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	return napi_build_skb(data, frag_size);
}

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

	skb_frag_size_add(frag, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

/* Linux's, except that fragments come from single pages (its fallback):
 * the arena keeps no compound-page records, which a fragment of a tail
 * page would need to find its head. */
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->page) {
		if (page_ref_count(pfrag->page) == 1) {
			pfrag->offset = 0;
			return true;
		}
		if (pfrag->offset + sz <= pfrag->size)
			return true;
		put_page(pfrag->page);
	}
	pfrag->offset = 0;
	pfrag->page = alloc_page(gfp);
	if (!pfrag->page)
		return false;
	pfrag->size = PAGE_SIZE;
	return true;
}

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	u32 csum_end = (u32)start + (u32)off + sizeof(__sum16);
	u32 csum_start = skb_headroom(skb) + (u32)start;

	if (unlikely(csum_start >= U16_MAX || csum_end > skb_headlen(skb))) {
		lx_log("[lx_net] bad partial checksum offsets: dropped\n");
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = csum_start;
	skb->csum_offset = off;
	skb->transport_header = csum_start;
	return true;
}

/* ---- scatter lists ---- */

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_init_marker(sgl, nents);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

/* Linux's, for buffers without a frag_list (none is built here). */
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int start = skb_headlen(skb);
	int i, copy = start - offset;
	int elt = 0;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		sg_set_buf(sg, skb->data + offset, copy);
		elt++;
		len -= copy;
		offset += copy;
	}
	for (i = 0; len && i < skb_shinfo(skb)->nr_frags; i++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		int end = start + skb_frag_size(frag);

		copy = end - offset;
		if (copy > 0) {
			if (unlikely(elt && sg_is_last(&sg[elt - 1])))
				return -EMSGSIZE;
			if (copy > len)
				copy = len;
			sg_set_page(&sg[elt], skb_frag_page(frag), copy,
				    skb_frag_off(frag) + offset - start);
			elt++;
			len -= copy;
			offset += copy;
		}
		start = end;
	}
	if (len)
		return -EMSGSIZE;
	if (elt)
		sg_mark_end(&sg[elt - 1]);
	return elt;
}
