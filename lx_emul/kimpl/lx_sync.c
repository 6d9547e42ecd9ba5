// SPDX-License-Identifier: GPL-2.0
/* Locks, wait queues and completions. Every lock is one futex lock word:
 * 0 unlocked, 1 locked, 2 locked with possible sleepers. */
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <asm/processor.h>

#include <lx_kshim.h>

/* compare-and-swap returning the old value */
static inline unsigned int lx_cas(volatile unsigned int *w, unsigned int old, unsigned int new)
{
	return cmpxchg((unsigned int *)w, old, new);
}

void lx_flock(volatile unsigned int *w)
{
	unsigned int c = lx_cas(w, 0, 1);
	int i;

	if (c == 0)
		return;
	/* a short critical section elsewhere usually ends within the spin */
	for (i = 0; i < 100; i++) {
		cpu_relax();
		c = lx_cas(w, 0, 1);
		if (c == 0)
			return;
	}
	/* From here on the word says 2, so whoever unlocks it wakes us. */
	if (c != 2 && xchg((unsigned int *)w, 2) == 0)
		return;
	for (;;) {
		lx_os_futex_wait(w, 2, -1);
		if (xchg((unsigned int *)w, 2) == 0)
			return;
	}
}

void lx_funlock(volatile unsigned int *w)
{
	/* 1 -> 0 is the uncontended case: nobody can be asleep */
	if (atomic_sub_return(1, (atomic_t *)w) == 0)
		return;
	WRITE_ONCE(*w, 0);
	lx_os_futex_wake(w, 1);
}

int lx_ftrylock(volatile unsigned int *w)
{
	return lx_cas(w, 0, 1) == 0;
}
