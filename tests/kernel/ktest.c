// SPDX-License-Identifier: GPL-2.0
#include <linux/module.h>
#include "ktest.h"

static int kt_failures;
int kt_heap_reuses = 1;

/* the kernel-side tests are a module of their own */
struct module __this_module = { .name = "qor_ktest" };

void kt_fail(const char *file, int line, const char *what)
{
	lx_log("[ktest] FAILED ");
	lx_log(file);
	lx_log(":");
	lx_log_u(line);
	lx_log(": ");
	lx_log_line(what);
	__atomic_fetch_add(&kt_failures, 1, __ATOMIC_SEQ_CST);
}

int kt_take_failures(void)
{
	return __atomic_exchange_n(&kt_failures, 0, __ATOMIC_SEQ_CST);
}

MODULE_LICENSE("GPL");
