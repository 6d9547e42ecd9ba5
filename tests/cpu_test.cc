// SPDX-License-Identifier: GPL-2.0-only
// The CPUs the kernel side reports, through the kernel-side harness.
#include "ktest.h"

KTEST(Cpu, cpu_report)
KTEST(Cpu, cpu_report_follows_the_affinity)
KTEST(Cpu, cpu_hotplug_state_on_every_cpu)
