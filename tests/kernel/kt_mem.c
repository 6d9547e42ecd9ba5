// SPDX-License-Identifier: GPL-2.0
/* General kernel memory: every allocator is the host heap. */
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include "ktest.h"

static bool kt_all_zero(const void *p, size_t n)
{
	const unsigned char *b = p;

	while (n--)
		if (*b++)
			return false;
	return true;
}

KTEST_FN(mem_zero_size_is_real)
{
	void *p = kmalloc(0, GFP_KERNEL);
	void *v = vmalloc(0);

	KT_EXPECT(p != NULL);
	KT_EXPECT(!ZERO_OR_NULL_PTR(p));
	KT_EXPECT(v != NULL && !ZERO_OR_NULL_PTR(v));
	kfree(p);
	vfree(v);
	kfree(NULL);
	vfree(NULL);
	kvfree(NULL);
}

/* A block is dirtied and freed first so that the zeroing allocation most
 * likely gets the same dirty memory back from the host heap. */
KTEST_FN(mem_zeroing_allocators)
{
	static const size_t sizes[] = { 1, 24, 256, 4096, 70000 };
	unsigned int i, k;

	for (i = 0; i < ARRAY_SIZE(sizes); i++) {
		for (k = 0; k < 3; k++) {
			size_t n = sizes[i];
			void *dirty = kmalloc(n, GFP_KERNEL);
			void *p;

			KT_EXPECT(dirty != NULL);
			memset(dirty, 0xA5, n);
			kfree(dirty);
			p = k == 0 ? kzalloc(n, GFP_KERNEL) :
			    k == 1 ? vzalloc(n) : kvzalloc(n, GFP_KERNEL);
			KT_EXPECT(p != NULL);
			KT_EXPECT(kt_all_zero(p, n));
			kvfree(p);
		}
	}
}

KTEST_FN(mem_alignment_and_vmalloc)
{
	size_t n;

	for (n = 1; n <= 200; n += 13) {
		void *p = kmalloc(n, GFP_ATOMIC);
		void *v = vmalloc(n);

		KT_EXPECT_EQ((unsigned long)p & 15, 0);
		KT_EXPECT_EQ((unsigned long)v & 15, 0);
		/* never refused for DMA as vmalloc memory */
		KT_EXPECT(!is_vmalloc_addr(v));
		KT_EXPECT(!is_vmalloc_addr(p));
		kfree(p);
		vfree(v);
	}
}

KTEST_FN(mem_krealloc)
{
	char *p = kmalloc(8, GFP_KERNEL);
	char *q;
	int i;

	memcpy(p, "abcdefg", 8);
	q = krealloc(p, 100000, GFP_KERNEL);
	KT_EXPECT(q != NULL);
	KT_EXPECT(memcmp(q, "abcdefg", 8) == 0);
	for (i = 8; i < 100000; i++)
		q[i] = (char)i;
	p = krealloc(q, 3, GFP_KERNEL);
	KT_EXPECT(p != NULL);
	KT_EXPECT(memcmp(p, "abc", 3) == 0);

	/* size 0 frees and answers ZERO_SIZE_PTR, the value 16 */
	q = krealloc(p, 0, GFP_KERNEL);
	KT_EXPECT(q == ZERO_SIZE_PTR);
	KT_EXPECT_EQ((unsigned long)q, 16);
	/* which the release functions and krealloc itself accept */
	kfree(q);
	kvfree(q);
	vfree(q);
	p = krealloc(q, 16, GFP_KERNEL);
	KT_EXPECT(p != NULL && !ZERO_OR_NULL_PTR(p));
	memset(p, 1, 16);
	kfree(p);
	p = krealloc(NULL, 5, GFP_KERNEL);
	KT_EXPECT(p != NULL);
	KT_EXPECT(krealloc(p, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

KTEST_FN(mem_kmemdup_kstrdup)
{
	static const unsigned char src[5] = { 1, 2, 0, 4, 5 };
	unsigned char *d = kmemdup(src, sizeof(src), GFP_KERNEL);
	char *s = kstrdup("e1000e", GFP_KERNEL);

	KT_EXPECT(d != NULL && d != src);
	KT_EXPECT(memcmp(d, src, sizeof(src)) == 0);
	KT_EXPECT(s != NULL);
	KT_EXPECT(strcmp(s, "e1000e") == 0);
	KT_EXPECT(kstrdup(NULL, GFP_KERNEL) == NULL);
	kvfree(d);
	vfree(s);
}

/* One heap behind every allocator: any release takes any allocation. */
KTEST_FN(mem_any_free_releases_any_allocation)
{
	int round;

	for (round = 0; round < 64; round++) {
		vfree(kmalloc(32 + round, GFP_KERNEL));
		kfree(vmalloc(32 + round));
		kfree(kvmalloc(4096, GFP_KERNEL));
		kvfree(kmemdup("xy", 3, GFP_KERNEL));
		vfree(kstrdup("z", GFP_KERNEL));
		kvfree(krealloc(NULL, 40, GFP_KERNEL));
	}
}

/* Sizes rounded as Linux's kmalloc rounds them, which the heap's blocks
 * always hold, as ksize says. */
KTEST_FN(mem_size_roundup_and_ksize)
{
	static const struct {
		size_t size, rounded;
	} cases[] = {
		{ 0, 0 }, { 1, 8 }, { 8, 8 }, { 9, 16 }, { 65, 96 }, { 96, 96 }, { 97, 128 },
		{ 129, 192 }, { 193, 256 }, { 1000, 1024 }, { 8192, 8192 }, { 8193, 16384 },
		{ 70000, 131072 },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		size_t r = kmalloc_size_roundup(cases[i].size);
		void *p;

		KT_EXPECT_EQ(r, cases[i].rounded);
		if (!r)
			continue;
		p = kmalloc(r, GFP_KERNEL);
		KT_EXPECT(p != NULL && ksize(p) >= r);
		kfree(p);
	}
	KT_EXPECT_EQ(ksize(NULL), 0);
	KT_EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0);
}
