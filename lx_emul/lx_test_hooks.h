/* SPDX-License-Identifier: GPL-2.0-only */
/* Hooks into the kernel side's state for tests only: the threads tests
 * check callbacks run on, and the private headers of lx_emul/kimpl whose
 * records and counters test support looks at or puts back between cases.
 * Production files do not include it. */
#ifndef LX_TEST_HOOKS_H
#define LX_TEST_HOOKS_H

#include <lx_kshim.h>
#include <kimpl/lx_arena.h>
#include <kimpl/lx_net.h>
#include <kimpl/lx_pci.h>

/* the timer and NAPI threads, NULL until started */
extern struct lx_task *lx_tmr_task;
extern struct lx_task *lx_napi_task;

#endif
