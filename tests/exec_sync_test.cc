// SPDX-License-Identifier: GPL-2.0-only
// Lock words, spin locks, mutexes, RTNL, completions and wait queues.
#include "ktest.h"

KTEST(ExecSync, sync_flock_handoff)
KTEST(ExecSync, sync_mutual_exclusion)
KTEST(ExecSync, sync_spin_and_mutex_words)
KTEST(ExecSync, sync_rtnl)
KTEST(ExecSync, sync_completion_counting)
KTEST(ExecSync, sync_completion_across_threads)
KTEST(ExecSync, sync_complete_all_releases_everyone)
KTEST(ExecSync, sync_wake_up_exclusive_rule)
KTEST(ExecSync, sync_wait_entry_linking)
KTEST(ExecSync, sync_wait_event_no_lost_wake)
KTEST(ExecSync, sync_rcu_grace_period)
