// SPDX-License-Identifier: GPL-2.0-only
// The kernel calls vmxnet3 reaches beyond e1000e's.
#include "ktest.h"

KTEST(Hosted, xdp_queue_and_pool_lifetime)
KTEST(Hosted, page_pool_parameters)
KTEST(Hosted, dev_close_own_device)
KTEST(Hosted, bh_rcu_and_clock)
KTEST(Hosted, pci_power_states)
