// SPDX-License-Identifier: GPL-2.0-only
// A cancel and a queueing of one item on two threads at once.
#include "ktest.h"

KTEST(WorkRace, work_cancel_racing_queue_leaves_one_state)
