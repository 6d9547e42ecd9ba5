/* SPDX-License-Identifier: GPL-2.0-only */
// The parts of qor-vfio's broker (vfio_device, vfio_dma, vfio_irq,
// vfio_tap) share the host's state and the ops' signature through this
// header; vfio_host.cc dispatches to them from one table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <linux/vfio.h>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <lx_broker.h>

#include "dma_ranges.h"
#include "host_log.h"
#include "iova.h"
#include "irq_relay.h"
#include "ring_host.h"
#include "sysfs_pci.h"
#include "tap_follow.h"

namespace qor_vfio {

constexpr long kENODEV = -19, kEINVAL = -22, kENOMEM = -12, kEBUSY = -16, kENOSYS = -38,
	       kEIO = -5, kEEXIST = -17;

void log_bdf_name(const std::string &name);
void log_hex4(unsigned v);

// The rings (and TAP queues) a host gives a device with LX_NET_F_MQ.
constexpr unsigned kMaxNetQueues = 8;

struct Host {
	std::mutex m;  // device, DMA and vector tables

	// the one opened function
	int container = -1, group = -1, device = -1;
	uint32_t bdf = LX_BDF_NONE;
	std::string name;
	vfio_region_info regions[VFIO_PCI_NUM_REGIONS] = {};
	unsigned irq_count[VFIO_PCI_NUM_IRQS] = {};

	IovaSpace iova;
	DmaRanges dma;  // changed under m; looked up without it

	IrqRelay irq;
	std::array<int, LX_MAX_VECTORS> kind = per_vector(-1);  // VFIO irq index per vector
	int msix_first = -1, msix_n = 0;

	// network: ring q is bridged to the TAP's queue q (its own fd)
	struct NetQueue {
		std::mutex rx_m;  // one RX consumer at a time
		std::unique_ptr<RingHost> ring;
		std::unique_ptr<TxPump> pump;
		int tx_kick = -1;  // eventfd: NET_TX_WAKE ends a NET_TX_WAIT
		int tap = -1;
	};
	std::array<NetQueue, kMaxNetQueues> net;
	std::atomic<unsigned> net_queues{0};  // rings attached; each is set before it counts
	unsigned net_given = 1;  // rings ring 0's answer gives (--rings), under m
	std::string tap_name;  // as the kernel named it, for the further queues
	bool tap_vnet = false;  // every queue of a TAP is opened with the same flags
	std::unique_ptr<TapFollower> follow;  // with LX_NET_F_CONF: the TAP is followed
	std::atomic<bool> attached{false};  // ring 0, its pump and TAP queue are set

	PciFunction named_ids;  // --device: the named function, once looked up
};


Host &host();

// The op's name as the table gives it ("NET_ATTACH"), or null.
const char *op_name(long op);

// A broker op: the arguments as the call gives them.
using OpFn = long (*)(Host &h, long a0, long a1, long a2, long a3);

// vfio_device.cc
long op_pci_find(Host &, long, long, long, long);
long op_cfg_read(Host &, long, long, long, long);
long op_cfg_write(Host &, long, long, long, long);
long op_bar_read(Host &, long, long, long, long);
long op_bar_size(Host &, long, long, long, long);
long op_enable(Host &, long, long, long, long);
long op_disable(Host &, long, long, long, long);
long op_map_bar(Host &, long, long, long, long);
// vfio_dma.cc
long op_dma_alloc(Host &, long, long, long, long);
// Where the container's n bytes at va are, when DMA_ALLOC backed them all
// in one range; null else. Does not take m.
const void *dma_bytes(Host &h, uint64_t va, uint64_t n);
long op_dma_free(Host &, long, long, long, long);
// vfio_irq.cc
long op_query(Host &, long, long, long, long);
long op_irq_page(Host &, long, long, long, long);
long op_msi_alloc(Host &, long, long, long, long);
long op_msi_free(Host &, long, long, long, long);
long op_msix_alloc(Host &, long, long, long, long);
long op_msix_free(Host &, long, long, long, long);
long op_msix_count(Host &, long, long, long, long);
long op_irq_wait(Host &, long, long, long, long);
long op_irq_wake(Host &, long, long, long, long);
long op_irq_wait_set(Host &, long, long, long, long);
long op_irq_group(Host &, long, long, long, long);
long op_intx_alloc(Host &, long, long, long, long);
long op_intx_unmask(Host &, long, long, long, long);
long op_intx_free(Host &, long, long, long, long);
// vfio_tap.cc
long op_net_attach(Host &, long, long, long, long);
long op_net_attach_queue(Host &, long, long, long, long);
long op_net_link(Host &, long, long, long, long);
long op_net_kick(Host &, long, long, long, long);
long op_net_tick(Host &, long, long, long, long);
long op_net_tx_wait(Host &, long, long, long, long);
long op_net_tx_wake(Host &, long, long, long, long);

}  // namespace qor_vfio
