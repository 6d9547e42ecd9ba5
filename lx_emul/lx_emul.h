/* SPDX-License-Identifier: GPL-2.0-only */
/* Host-side view of the container runtime: the contract of lx_host.h, and
 * the initcall registry. */
#pragma once

#include "lx_host.h"

#ifdef __cplusplus
extern "C" {
#endif

int _printk(const char *fmt, ...);

/* initcall registry */
#define LX_MAX_INITCALLS 32
typedef int (*lx_initcall_t)(void);
typedef void (*lx_exitcall_t)(void);
void lx_register_init(lx_initcall_t fn, const char *name);
void lx_register_exit(lx_exitcall_t fn, const char *name);
int lx_initcall_count(void);
int lx_run_initcalls(void);
void lx_run_exitcalls(void);


/* per-CPU views (lx_percpu.cc): each thread lx_os_thread_create starts
 * takes a view of its own, or the shared one when none is free, and gives
 * it back when its function returns */
void lx_percpu_thread_start(void);
void lx_percpu_thread_end(void);

void __SCT__might_resched(void);
void __SCT__preempt_schedule_notrace(void);

#ifdef __cplusplus
}
#endif
