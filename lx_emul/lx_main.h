/* SPDX-License-Identifier: GPL-2.0-only */
/* The container's life cycle as main() runs it, open to tests that run it
 * with a driver of their own in a child process. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* how long the orderly stop may take before the process gives up on it */
#define LX_STOP_DEADLINE_MS 5000

struct lx_container_entry {
	int (*init)(void);      /* the driver's init_module; null: not linked */
	void (*cleanup)(void);  /* its cleanup_module, or null */
	int stop_deadline_ms;
};

/* Banner, driver load, bring-up, serving until SIGTERM or SIGINT, the
 * orderly stop; returns the exit status. Blocks the handled signals in the
 * calling thread first: call it before any thread starts. */
int lx_container_run(const struct lx_container_entry *e);

#ifdef __cplusplus
}
#endif
