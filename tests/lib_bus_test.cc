// SPDX-License-Identifier: GPL-2.0-only
// The driver core of buses other than PCI (matching from either side,
// probe, remove, a probe that adds a device), the ID allocator, the CPU
// hotplug states and disabled work items.
#include "ktest.h"

KTEST(LibBus, bus_matches_from_either_side)
KTEST(LibBus, bus_failed_probe_leaves_device_unbound)
KTEST(LibBus, bus_own_probe_and_remove_come_first)
KTEST(LibBus, bus_probe_adds_a_device)
KTEST(LibBus, ida_smallest_free_in_range)
KTEST(LibBus, cpuhp_dynamic_states_and_instances)
KTEST(LibBus, work_disabled_is_not_queued)
