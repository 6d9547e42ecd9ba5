// SPDX-License-Identifier: GPL-2.0
/* General kernel memory: every allocator is the host heap, so any of the
 * release functions frees memory from any of the allocators. Of the GFP
 * flags only __GFP_ZERO means anything here. */
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <lx_kshim.h>

void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	/* a zero-byte request still gets a real, freeable block */
	void *p = malloc(size ? size : 1);

	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

/* one node: the host heap */
void *__kmalloc_node_noprof(DECL_BUCKET_PARAMS(size, b), gfp_t flags, int node)
{
	return __kmalloc_noprof(size, flags);
}

void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size)
{
	return __kmalloc_noprof(size, flags);
}

/* Linux's kmalloc sizes, which the heap's blocks are never smaller than,
 * so a caller may use all of what it asks for with the rounded size. */
size_t kmalloc_size_roundup(size_t size)
{
	unsigned int i;

	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		i = __kmalloc_index(size, false);
		return i == 1 ? 96 : i == 2 ? 192 : 1UL << i;
	}
	if (size && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	return size;
}

/* what the heap block really holds */
size_t ksize(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return 0;
	return malloc_usable_size((void *)p);
}

void kfree(const void *p)
{
	/* ZERO_SIZE_PTR (from krealloc to size 0) never reaches the host */
	if (ZERO_OR_NULL_PTR(p))
		return;
	free((void *)p);
}

void *vmalloc_noprof(unsigned long size)
{
	return malloc(size ? size : 1);
}

void *vzalloc_noprof(unsigned long size)
{
	return __kmalloc_noprof(size, __GFP_ZERO);
}

void vfree(const void *p)
{
	kfree(p);
}

/* Nothing is vmalloc memory: the DMA mapping paths never refuse heap memory
 * for being vmalloc'ed. */
bool is_vmalloc_addr(const void *x)
{
	return false;
}

void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	return __kmalloc_noprof(size, flags);
}

void kvfree(const void *addr)
{
	kfree(addr);
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_noprof(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

/* The host's realloc: a grown tail is not zeroed, whatever the flags say,
 * because the old size is not known here. */
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	if (ZERO_OR_NULL_PTR(p))
		p = NULL;
	return realloc((void *)p, new_size);
}
