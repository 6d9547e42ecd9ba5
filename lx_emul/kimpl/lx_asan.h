/* SPDX-License-Identifier: GPL-2.0 */
/* Memory the container keeps but nobody may touch (free arena pages, free
 * half pages, bounce slots not mapped) is marked for AddressSanitizer in
 * the sanitizer build, so that a use after free of DMA memory is reported
 * where it happens; otherwise the marks are nothing. The runtime's own
 * interface header is a C library one, out of the kernel side's reach:
 * the two calls it wraps are declared here as it declares them. */
#ifndef LX_ASAN_H
#define LX_ASAN_H

#include <linux/types.h>

#ifdef __SANITIZE_ADDRESS__
void __asan_poison_memory_region(void const volatile *addr, size_t size);
void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#define ASAN_POISON_MEMORY_REGION(addr, size) __asan_poison_memory_region((addr), (size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) __asan_unpoison_memory_region((addr), (size))
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#endif
