// SPDX-License-Identifier: GPL-2.0
/* Socket buffers as the driver's inline header code sees them. */
#include <linux/etherdevice.h>
#include <linux/if_ether.h>
#include <linux/mm.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include "ktest.h"
#include "kt_net.h"

KTEST_FN(skb_alloc_sizes)
{
	static const struct {
		unsigned int size, end, truesize;
	} cases[] = {
		{ 0, 0, 576 }, { 1, 64, 640 }, { 64, 64, 640 }, { 65, 128, 704 },
		{ 1514, 1536, 2112 }, { 2048, 2048, 2624 },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct sk_buff *skb = __alloc_skb(cases[i].size, GFP_KERNEL | __GFP_ZERO, 0, NUMA_NO_NODE);

		KT_EXPECT(skb != NULL);
		if (!skb)
			continue;
		KT_EXPECT_EQ(skb->end, cases[i].end);
		KT_EXPECT_EQ(skb->truesize, cases[i].truesize);
		KT_EXPECT_EQ(skb_tailroom(skb), cases[i].end);
		KT_EXPECT_EQ(skb_headroom(skb), 0);
		KT_EXPECT(skb->data == skb->head);
		KT_EXPECT_EQ(skb->len, 0);
		KT_EXPECT_EQ(skb->mac_header, 0xffff);
		KT_EXPECT_EQ(skb->transport_header, 0xffff);
		KT_EXPECT_EQ(skb->network_header, 0);
		KT_EXPECT(!skb_mac_header_was_set(skb));
		KT_EXPECT_EQ(refcount_read(&skb->users), 1);
		KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
		KT_EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
		KT_EXPECT(skb_shinfo(skb)->frag_list == NULL);
		KT_EXPECT(skb->dev == NULL);
		KT_EXPECT_EQ(skb->pkt_type, PACKET_HOST);
		consume_skb(skb);
	}
}

/* Data and shared info that fit in half a page come from the DMA arena,
 * inside one page, and freed halves are used again; larger blocks are heap.
 * Expanding a head moves it between the two without losing a byte. */
KTEST_FN(skb_arena_heads)
{
	static const struct {
		unsigned int size;
		bool arena;
	} cases[] = {
		{ 0, true }, { 1522 + 64, true }, { 2048 - 320, true },
		{ 2048 - 320 + 1, false }, { 9000, false },
	};
	struct sk_buff *a, *b;
	unsigned int i;
	u8 *head;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct sk_buff *skb = __alloc_skb(cases[i].size, GFP_KERNEL, 0, NUMA_NO_NODE);

		KT_EXPECT(skb != NULL);
		if (!skb)
			continue;
		KT_EXPECT_EQ(skb->head_frag, cases[i].arena);
		KT_EXPECT_EQ(lx_arena_holds(skb->head), cases[i].arena);
		if (cases[i].arena)
			KT_EXPECT_EQ((unsigned long)skb->head / PAGE_SIZE,
				     ((unsigned long)skb_end_pointer(skb) + 319) / PAGE_SIZE);
		consume_skb(skb);
	}

	a = __alloc_skb(100, GFP_KERNEL, 0, NUMA_NO_NODE);
	head = a->head;
	consume_skb(a);
	a = __alloc_skb(100, GFP_KERNEL, 0, NUMA_NO_NODE);
	KT_EXPECT(a->head == head);

	/* arena head -> heap head -> arena head, the data kept */
	memset(skb_put(a, 100), 0x5a, 100);
	KT_EXPECT_EQ(pskb_expand_head(a, 0, 4000, GFP_KERNEL), 0);
	KT_EXPECT(!a->head_frag && !lx_arena_holds(a->head));
	b = __alloc_skb(100, GFP_KERNEL, 0, NUMA_NO_NODE);
	KT_EXPECT(b->head == head);	/* the old head went back */
	consume_skb(b);
	KT_EXPECT(a->data[0] == 0x5a && a->data[99] == 0x5a && a->len == 100);
	consume_skb(a);
}

KTEST_FN(skb_netdev_alloc)
{
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	struct napi_struct napi = { .dev = dev };
	struct sk_buff *skb;

	KT_EXPECT(dev != NULL);
	skb = __netdev_alloc_skb(dev, 1514, GFP_KERNEL);
	KT_EXPECT(skb != NULL);
	KT_EXPECT_EQ(skb_headroom(skb), 64);
	KT_EXPECT_EQ(skb->end, 1600);
	KT_EXPECT_EQ(skb_tailroom(skb), 1536);
	KT_EXPECT_EQ(skb->truesize, 2176);
	KT_EXPECT(skb->dev == dev);
	consume_skb(skb);

	skb = napi_alloc_skb(&napi, 100);
	KT_EXPECT(skb && skb->dev == dev && skb_headroom(skb) == 64 && skb->end == 192);
	consume_skb(skb);
	skb = napi_alloc_skb(NULL, 100);
	KT_EXPECT(skb && skb->dev == NULL);
	dev_kfree_skb_any(skb);
	free_netdev(dev);
}

KTEST_FN(skb_put_push_pull_trim)
{
	struct sk_buff *skb = __netdev_alloc_skb(NULL, 200, GFP_KERNEL);
	u8 *tail0 = skb_tail_pointer(skb);
	u8 *p;

	p = skb_put(skb, 100);
	KT_EXPECT(p == tail0);
	KT_EXPECT_EQ(skb->len, 100);
	KT_EXPECT(skb_tail_pointer(skb) == tail0 + 100);
	memset(p, 0xab, 100);

	p = skb_push(skb, 14);
	KT_EXPECT(p == skb->data && p == tail0 - 14);
	KT_EXPECT_EQ(skb->len, 114);
	KT_EXPECT_EQ(skb_headroom(skb), 50);

	KT_EXPECT(skb_pull(skb, 115) == NULL);
	KT_EXPECT_EQ(skb->len, 114);
	p = skb_pull(skb, 14);
	KT_EXPECT(p == tail0 && skb->data == tail0);
	KT_EXPECT_EQ(skb->len, 100);

	skb_trim(skb, 100);
	KT_EXPECT_EQ(skb->len, 100);
	skb_trim(skb, 150);
	KT_EXPECT_EQ(skb->len, 100);
	skb_trim(skb, 60);
	KT_EXPECT_EQ(skb->len, 60);
	KT_EXPECT(skb_tail_pointer(skb) == skb->data + 60);
	KT_EXPECT_EQ(___pskb_trim(skb, 10), 0);
	KT_EXPECT_EQ(skb->len, 10);
	KT_EXPECT(__pskb_pull_tail(skb, 4) == skb_tail_pointer(skb));
	KT_EXPECT_EQ(skb->len, 10);
	consume_skb(skb);
}

KTEST_FN(skb_users)
{
	struct sk_buff *skb = __alloc_skb(10, GFP_KERNEL, 0, NUMA_NO_NODE);

	skb_get(skb);
	KT_EXPECT_EQ(refcount_read(&skb->users), 2);
	consume_skb(skb);
	KT_EXPECT_EQ(refcount_read(&skb->users), 1);
	kfree_skb(skb);
	consume_skb(NULL);
	dev_kfree_skb_irq(NULL);
}

/* A buffer whose users are already gone is reported, not freed again. */
KTEST_FN(skb_drop_after_last_user)
{
	struct sk_buff *skb = __alloc_skb(10, GFP_KERNEL, 0, NUMA_NO_NODE);

	refcount_set(&skb->users, 0);
	consume_skb(skb);
	KT_EXPECT(skb->head != NULL);
	refcount_set(&skb->users, 1);
	__kfree_skb(skb);
}

/* Short transmit frames are padded in place when there is room, else grown
 * by exactly the missing bytes (rounded to the cache line). */
KTEST_FN(skb_pad)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);
	u8 *head = skb->head;
	unsigned int i;
	bool ok = true;

	memset(skb->head, 0x5a, 64);
	skb_put(skb, 58);
	KT_EXPECT_EQ(__skb_pad(skb, 3, true), 0);
	KT_EXPECT(skb->head == head);
	KT_EXPECT_EQ(skb->len, 58);
	KT_EXPECT(skb->data[58] == 0 && skb->data[59] == 0 && skb->data[60] == 0);
	KT_EXPECT_EQ(skb->data[61], 0x5a);

	skb_put(skb, 4); /* 62 of 64 */
	KT_EXPECT_EQ(__skb_pad(skb, 5, true), 0);
	KT_EXPECT(skb->head != NULL);
	KT_EXPECT_EQ(skb->end, 128); /* 64 + 3 missing, rounded */
	KT_EXPECT_EQ(skb->truesize, 640);
	KT_EXPECT_EQ(skb->len, 62);
	for (i = 0; i < 58; i++)
		ok = ok && skb->data[i] == 0x5a;
	KT_EXPECT(ok);
	for (i = 62; i < 67; i++)
		KT_EXPECT_EQ(skb->data[i], 0);
	KT_EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);

	/* skb_put_padto as the driver's transmit path uses it */
	KT_EXPECT_EQ(skb_put_padto(skb, 70), 0);
	KT_EXPECT_EQ(skb->len, 70);
	consume_skb(skb);
}

KTEST_FN(skb_expand_head)
{
	struct sk_buff *skb = __netdev_alloc_skb(NULL, 100, GFP_KERNEL);
	unsigned int i;
	bool same = true;
	u8 *p = skb_put(skb, 100);

	for (i = 0; i < 100; i++)
		p[i] = i;
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	skb->cloned = 1;
	KT_EXPECT_EQ(skb->mac_header, 64);

	KT_EXPECT_EQ(pskb_expand_head(skb, 32, 100, GFP_ATOMIC), 0);
	KT_EXPECT_EQ(skb->end, 384); /* 32 + 192 + 100 rounded */
	KT_EXPECT_EQ(skb_headroom(skb), 96);
	KT_EXPECT_EQ(skb->len, 100);
	KT_EXPECT_EQ(skb->mac_header, 96);
	KT_EXPECT_EQ(skb->network_header, 110);
	KT_EXPECT_EQ(skb->transport_header, 0xffff);
	KT_EXPECT_EQ(skb->cloned, 0);
	KT_EXPECT_EQ(skb->truesize, 768);
	KT_EXPECT(skb_tail_pointer(skb) == skb->data + 100);
	for (i = 0; i < 100; i++)
		same = same && skb->data[i] == i;
	KT_EXPECT(same);
	consume_skb(skb);
}

KTEST_FN(skb_eth_type_trans)
{
	static const u8 own[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };
	static const struct {
		u8 dst[ETH_ALEN];
		u16 type;
		unsigned int len;
		u8 pkt_type;
		u16 proto;
		unsigned int pulled;
	} cases[] = {
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x0800, 60, PACKET_HOST, 0x0800, 14 },
		{ { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, 0x0806, 60, PACKET_BROADCAST, 0x0806, 14 },
		{ { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 }, 0x0800, 60, PACKET_MULTICAST, 0x0800, 14 },
		{ { 0x02, 0, 0, 0, 0, 2 }, 0x86dd, 60, PACKET_OTHERHOST, 0x86dd, 14 },
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x05dc, 60, PACKET_HOST, ETH_P_802_2, 14 },
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x0600, 14, PACKET_HOST, 0x0600, 14 },
		{ { 0x02, 0, 0, 0, 0, 1 }, 0x0800, 10, PACKET_HOST, 0x0800, 0 },
	};
	struct net_device *dev = alloc_etherdev_mqs(0, 1, 1);
	unsigned int i;

	eth_hw_addr_set(dev, own);
	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct sk_buff *skb = __netdev_alloc_skb(NULL, 64, GFP_KERNEL);
		u8 *f = skb_put(skb, cases[i].len);
		u8 *data0 = skb->data;
		__be16 proto;

		memset(f, 0, cases[i].len);
		memcpy(f, cases[i].dst, ETH_ALEN);
		/* the type field lies in the tailroom of the 10-byte frame */
		data0[12] = cases[i].type >> 8;
		data0[13] = cases[i].type & 0xff;
		proto = eth_type_trans(skb, dev);
		KT_EXPECT_EQ(ntohs(proto), cases[i].proto);
		KT_EXPECT_EQ(skb->pkt_type, cases[i].pkt_type);
		KT_EXPECT(skb->dev == dev);
		KT_EXPECT(skb_mac_header(skb) == data0);
		KT_EXPECT(skb->data == data0 + cases[i].pulled);
		KT_EXPECT_EQ(skb->len, cases[i].len - cases[i].pulled);
		consume_skb(skb);
	}
	free_netdev(dev);
}

KTEST_FN(skb_copy_bits_linear)
{
	struct sk_buff *skb = __netdev_alloc_skb(NULL, 100, GFP_KERNEL);
	u8 out[101];
	unsigned int i;
	u8 *p = skb_put(skb, 100);

	for (i = 0; i < 100; i++)
		p[i] = 100 - i;
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, out, 100), 0);
	KT_EXPECT(memcmp(out, p, 100) == 0);
	KT_EXPECT_EQ(skb_copy_bits(skb, 40, out, 60), 0);
	KT_EXPECT(memcmp(out, p + 40, 60) == 0);
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, out, 101), -EFAULT);
	KT_EXPECT_EQ(skb_copy_bits(skb, 41, out, 60), -EFAULT);
	consume_skb(skb);
}

/* as the driver's split and jumbo receive paths attach a page */
void kt_add_frag(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	skb_fill_page_desc(skb, i, page, off, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += PAGE_SIZE;
}

/* 100 linear bytes and two arena page fragments of 300 and 200 bytes. */
static struct sk_buff *kt_frag_skb(struct page **pg)
{
	struct sk_buff *skb = __netdev_alloc_skb(NULL, 100, GFP_KERNEL);
	u8 *p = skb_put(skb, 100);
	unsigned int i;

	for (i = 0; i < 100; i++)
		p[i] = i;
	for (i = 0; i < 2; i++) {
		u8 *a;
		unsigned int k;

		pg[i] = alloc_page(GFP_ATOMIC);
		if (!pg[i])
			return skb;
		a = page_address(pg[i]);
		for (k = 0; k < 300; k++)
			a[16 + k] = (u8)(100 + i * 300 + k);
		kt_add_frag(skb, i, pg[i], 16, i ? 200 : 300);
	}
	return skb;
}

KTEST_FN(skb_fragments)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);
	static u8 out[601];
	unsigned int i;
	bool ok = true;

	KT_EXPECT(pg[0] && pg[1]);
	if (!pg[0] || !pg[1])
		return;
	KT_EXPECT_EQ(skb->len, 600);
	KT_EXPECT_EQ(skb->data_len, 500);
	KT_EXPECT(skb_is_nonlinear(skb));

	KT_EXPECT_EQ(skb_copy_bits(skb, 0, out, 600), 0);
	for (i = 0; i < 600; i++)
		ok = ok && out[i] == (u8)i;
	KT_EXPECT(ok);
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, out, 601), -EFAULT);
	KT_EXPECT_EQ(skb_copy_bits(skb, 350, out, 100), 0);
	KT_EXPECT(out[0] == (u8)350 && out[99] == (u8)449);

	/* nonlinear: left alone */
	skb_trim(skb, 600);
	KT_EXPECT_EQ(skb->len, 600);
	KT_EXPECT(pskb_may_pull(skb, 14));
	KT_EXPECT(!pskb_may_pull(skb, 601));
	KT_EXPECT_EQ(skb->len, 600);
	KT_EXPECT_EQ(__skb_pad(skb, 4, false), -ENOMEM);

	/* each fragment holds one page reference, dropped at the last user */
	get_page(pg[0]);
	get_page(pg[1]);
	skb_get(skb);
	consume_skb(skb);
	KT_EXPECT_EQ(page_ref_count(pg[0]), 2);
	consume_skb(skb);
	KT_EXPECT_EQ(page_ref_count(pg[0]), 1);
	KT_EXPECT_EQ(page_ref_count(pg[1]), 1);
	put_page(pg[0]);
	put_page(pg[1]);
}

/* Pulls move fragment bytes into the linear area, releasing the pages of
 * fragments they empty, and grow the area when it is too small. */
KTEST_FN(skb_pull_tail)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);
	const struct skb_shared_info *sh;
	unsigned int i;
	bool ok = true;

	KT_EXPECT(pg[0] && pg[1]);
	if (!pg[0] || !pg[1])
		return;
	get_page(pg[0]);
	get_page(pg[1]);
	sh = skb_shinfo(skb);
	KT_EXPECT(pskb_may_pull(skb, 110));
	KT_EXPECT_EQ(skb_headlen(skb), 110);
	KT_EXPECT_EQ(skb->len, 600);
	KT_EXPECT_EQ(sh->nr_frags, 2);
	KT_EXPECT_EQ(skb_frag_off(&sh->frags[0]), 26);
	KT_EXPECT_EQ(skb_frag_size(&sh->frags[0]), 290);
	/* past the first fragment and the room the head has */
	KT_EXPECT(__pskb_pull_tail(skb, 300) == skb_tail_pointer(skb));
	KT_EXPECT_EQ(skb_headlen(skb), 410);
	KT_EXPECT_EQ(skb->data_len, 190);
	sh = skb_shinfo(skb);
	KT_EXPECT_EQ(sh->nr_frags, 1);
	KT_EXPECT(skb_frag_page(&sh->frags[0]) == pg[1]);
	KT_EXPECT_EQ(skb_frag_off(&sh->frags[0]), 26);
	KT_EXPECT_EQ(page_ref_count(pg[0]), 1);
	for (i = 0; i < 410; i++)
		ok = ok && skb->data[i] == (u8)i;
	KT_EXPECT(ok);
	/* more than there is */
	KT_EXPECT(__pskb_pull_tail(skb, 191) == NULL);
	consume_skb(skb);
	KT_EXPECT_EQ(page_ref_count(pg[1]), 1);
	put_page(pg[0]);
	put_page(pg[1]);
}

/* __skb_pad on a nonlinear buffer with free_on_error frees it. */
KTEST_FN(skb_pad_nonlinear_frees)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);

	KT_EXPECT(pg[0] && pg[1]);
	if (!pg[0] || !pg[1])
		return;
	get_page(pg[0]);
	KT_EXPECT_EQ(__skb_pad(skb, 4, true), -ENOMEM);
	KT_EXPECT_EQ(page_ref_count(pg[0]), 1);
	put_page(pg[0]);
}

/* Fatal misuse: each ends the container through the trap. */
void kt_skb_put_over(void)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);

	skb_put(skb, 65);
}

void kt_skb_push_under(void)
{
	struct sk_buff *skb = __netdev_alloc_skb(NULL, 10, GFP_KERNEL);

	skb_push(skb, 65);
}

void kt_skb_expand_shared(void)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);

	skb_get(skb);
	pskb_expand_head(skb, 0, 64, GFP_ATOMIC);
}

/* pskb_trim as Linux's: the fragment the length ends in is cut, those
 * after it let go (their page reference dropped), and a length inside
 * the linear part leaves a linear buffer. */
KTEST_FN(skb_pskb_trim)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);
	static u8 out[450];
	unsigned int i;
	bool ok = true;

	KT_EXPECT(pg[0] && pg[1]);
	if (!pg[0] || !pg[1])
		return;
	get_page(pg[0]);
	get_page(pg[1]);
	/* 100 linear, 300 and 200 in the fragments */
	KT_EXPECT_EQ(pskb_trim(skb, 450), 0);
	KT_EXPECT_EQ(skb->len, 450);
	KT_EXPECT_EQ(skb->data_len, 350);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	KT_EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[1]), 50);
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, out, 450), 0);
	for (i = 0; i < 450; i++)
		ok = ok && out[i] == (u8)i;
	KT_EXPECT(ok);
	KT_EXPECT_EQ(page_ref_count(pg[1]), 2);

	KT_EXPECT_EQ(pskb_trim(skb, 400), 0);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
	KT_EXPECT_EQ(skb->data_len, 300);
	KT_EXPECT_EQ(page_ref_count(pg[1]), 1);

	KT_EXPECT_EQ(pskb_trim(skb, 60), 0);
	KT_EXPECT(!skb_is_nonlinear(skb));
	KT_EXPECT_EQ(skb->len, 60);
	KT_EXPECT_EQ(skb_headlen(skb), 60);
	KT_EXPECT(skb_tail_pointer(skb) == skb->data + 60);
	KT_EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	KT_EXPECT_EQ(page_ref_count(pg[0]), 1);
	consume_skb(skb);
	put_page(pg[0]);
	put_page(pg[1]);
}

void kt_skb_put_nonlinear(void)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);

	skb_put(skb, 10);
}

void kt_skb_trim_nonlinear(void)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);

	skb_trim(skb, 50);
}

void kt_skb_pull_into_frags(void)
{
	struct page *pg[2] = { NULL, NULL };
	struct sk_buff *skb = kt_frag_skb(pg);

	skb_pull(skb, 101);
}

/* With the heap refusing large blocks (the caller limits the address
 * space), every allocation path reports the failure and leaves what it was
 * given as it was. */
KTEST_FN(net_alloc_failures)
{
	struct sk_buff *skb = __alloc_skb(64, GFP_KERNEL, 0, NUMA_NO_NODE);
	u8 *head = skb->head;

	KT_EXPECT(__alloc_skb(0x7fff0000, GFP_KERNEL, 0, NUMA_NO_NODE) == NULL);
	KT_EXPECT(__netdev_alloc_skb(NULL, 0x7fff0000, GFP_KERNEL) == NULL);

	memset(skb_put(skb, 10), 0x33, 10);
	KT_EXPECT_EQ(pskb_expand_head(skb, 0, 0x7fff0000, GFP_ATOMIC), -ENOMEM);
	KT_EXPECT(skb->head == head && skb->end == 64 && skb->len == 10 && skb->data[9] == 0x33);
	KT_EXPECT_EQ(__skb_pad(skb, 0x7fff0000, false), -ENOMEM);
	KT_EXPECT(skb->head == head && skb->len == 10);
	consume_skb(skb);

	KT_EXPECT(alloc_netdev_mqs(0x7fff0000, "kt%d", NET_NAME_ENUM, NULL, 1, 1) == NULL);
	KT_EXPECT(alloc_etherdev_mqs(0, 0x1000000, 1) == NULL);
}

/* A buffer built around half of a driver's receive page: its head is in
 * the page, the shared info at the end of the half, and it holds the
 * reference the driver gave it; a fragment of the page's other half holds
 * one more. Freeing gives both back to the page, never to the container's
 * half pages, and a half page's buffer still goes back to those. */
KTEST_FN(skb_build_around_driver_page)
{
	static const struct {
		unsigned int order, off, frag_size;
	} cases[] = {
		{ 0, 2048, 2048 },	/* a 2 KiB half, as igb receives at 1500 bytes */
		{ 0, 0, 2048 },
		{ 1, 4096, 4096 },	/* the second half of a compound page */
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned int size = cases[i].frag_size - SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
		struct page *page = alloc_pages(GFP_ATOMIC | __GFP_COMP, cases[i].order);
		struct sk_buff *skb, *half;
		u8 *va, *h;

		KT_EXPECT(page != NULL);
		if (!page)
			continue;
		va = page_address(page);
		page_ref_add(page, 9);	/* the driver's bias: 10 */
		skb = napi_build_skb(va + cases[i].off, cases[i].frag_size);
		KT_EXPECT(skb != NULL);
		if (!skb)
			continue;
		KT_EXPECT(skb->head_frag && skb->head == va + cases[i].off && skb->data == skb->head);
		KT_EXPECT_EQ(skb->end, size);
		KT_EXPECT_EQ(skb->truesize, SKB_TRUESIZE(size));
		KT_EXPECT((u8 *)skb_shinfo(skb) == va + cases[i].off + size);
		KT_EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
		KT_EXPECT(skb->mac_header == 0xffff && refcount_read(&skb->users) == 1);
		KT_EXPECT(!lx_arena_half_owns(skb->head));
		skb_reserve(skb, NET_SKB_PAD);
		__skb_put(skb, 100);
		KT_EXPECT_EQ(skb_headroom(skb), NET_SKB_PAD);

		skb_add_rx_frag(skb, 0, page, cases[i].off ? 0 : 2048, 1000, 2048);
		KT_EXPECT(skb->len == 1100 && skb->data_len == 1000 && skb_shinfo(skb)->nr_frags == 1);
		KT_EXPECT_EQ(skb->truesize, SKB_TRUESIZE(size) + 2048);
		napi_consume_skb(skb, 64);
		KT_EXPECT_EQ(page_count(page), 8);

		/* a half page's head goes back to the halves, the page keeps
		 * its one reference */
		half = __alloc_skb(100, GFP_KERNEL, 0, NUMA_NO_NODE);
		KT_EXPECT(half != NULL && half->head_frag);
		if (half) {
			h = half->head;
			KT_EXPECT(lx_arena_half_owns(h));
			consume_skb(half);
			KT_EXPECT_EQ(page_count(virt_to_page(h)), 1);
		}
		__page_frag_cache_drain(page, 8);
		KT_EXPECT_EQ(page_ref_count(page), 0);
	}
}
