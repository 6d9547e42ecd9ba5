// SPDX-License-Identifier: GPL-2.0-only
// General kernel memory, checked from kernel-side code.
#include "ktest.h"

KTEST(LibMem, mem_zero_size_is_real)
KTEST(LibMem, mem_zeroing_allocators)
KTEST(LibMem, mem_alignment_and_vmalloc)
KTEST(LibMem, mem_krealloc)
KTEST(LibMem, mem_kmemdup_kstrdup)
KTEST(LibMem, mem_any_free_releases_any_allocation)
KTEST(LibMem, mem_size_roundup_and_ksize)
