// SPDX-License-Identifier: GPL-2.0-only
// Per-thread views of the per-CPU variables, run through the kernel-side
// harness on the main thread, which has the shared copy.
#include "ktest.h"

KTEST(Percpu, percpu_softnet_is_each_threads)
KTEST(Percpu, percpu_the_rest_is_shared)
KTEST(Percpu, percpu_a_view_is_not_inherited)
KTEST(Percpu, percpu_views_come_back)
