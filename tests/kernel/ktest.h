/* SPDX-License-Identifier: GPL-2.0 */
/* Kernel-side test support: expectations log file and line and count. */
#ifndef QOR_KTEST_H
#define QOR_KTEST_H

#include <lx_kshim.h>
#include <lx_test_hooks.h>

void kt_fail(const char *file, int line, const char *what);
/* 0 when the host heap holds freed blocks back (AddressSanitizer's
 * quarantine): a freed block is then not the next one handed out */
extern int kt_heap_reuses;
int kt_take_failures(void);
/* 1 when the calling thread runs as a batch thread (SCHED_BATCH) */
int kt_thread_batch(void);

#define KT_EXPECT(cond) \
	do { if (!(cond)) kt_fail(__FILE__, __LINE__, #cond); } while (0)
#define KT_EXPECT_EQ(a, b) \
	do { if ((long)(a) != (long)(b)) kt_fail(__FILE__, __LINE__, #a " == " #b); } while (0)

/* kt_NAME() runs a body and returns the failures it counted */
#define KTEST_FN(name) \
	static void kt_body_##name(void); \
	int kt_##name(void); \
	int kt_##name(void) { kt_body_##name(); return kt_take_failures(); } \
	static void kt_body_##name(void)

/* Calls fn(arg) with the stack 8 bytes off the 16-byte alignment the C ABI
 * promises, as kernel code compiled with -mpreferred-stack-boundary=3 may. */
void kt_call_misaligned(void (*fn)(void *), void *arg);

#endif
