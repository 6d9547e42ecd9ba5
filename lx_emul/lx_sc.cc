// SPDX-License-Identifier: GPL-2.0-only
// Static-call trampolines called by code inlined from the Linux headers at
// its voluntary rescheduling points; scheduling is the host's business.
#include "lx_emul.h"

extern "C" {
void __SCT__might_resched(void) {}
void __SCT__preempt_schedule_notrace(void) {}
// cond_resched(): nothing was rescheduled
int __SCT__cond_resched(void) { return 0; }
}
