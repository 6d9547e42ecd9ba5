// SPDX-License-Identifier: GPL-2.0
/* RCU read-side sections. */
#include <linux/compiler.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>

#include <lx_kshim.h>

/* A reader's nesting is kept on its own task, as Linux keeps it. Nothing
 * waits for readers: the container provides no grace periods (no
 * synchronize_rcu, no call_rcu), so no free is deferred past one. */
void __rcu_read_lock(void)
{
	lx_current()->ts.rcu_read_lock_nesting++;
	barrier();
}

void __rcu_read_unlock(void)
{
	barrier();
	lx_current()->ts.rcu_read_lock_nesting--;
}
