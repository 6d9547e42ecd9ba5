// SPDX-License-Identifier: GPL-2.0-only
// The broker ops on Linux:
//   PCI: sysfs finds the function, which must be bound to vfio-pci; its group
//        joins a type1v2 IOMMU container and the device fd serves config
//        space (pread/pwrite), BAR mmaps and interrupts (vfio_device.cc).
//   DMA: reserved ranges are mapped into the IOMMU at IOVAs allocated here;
//        the IOVA is the bus address (vfio_dma.cc).
//   IRQ: one eventfd per vector (MSI, MSI-X or the INTx line); one thread waits on all of them and rings
//        the doorbell word of the vector (atomic add, shared futex wake),
//        unless an interrupt thread waits for its vector itself (vfio_irq.cc).
//   NET: the ring's host side is a TAP device (vfio_tap.cc).
// Each op is one row of the table here.
#include "vfio_host.h"
#include "vfio_host_impl.h"

#include <mutex>
#include <string>

#include <lx_broker.h>
#include <lx_emul.h>

namespace qor_vfio {

void log_bdf_name(const std::string &name)
{
	lx_log(name.c_str());
}

void log_hex4(unsigned v)
{
	char s[5];
	lx_fmt_hex(s, v, 4);
	lx_log(s);
}

Host &host()
{
	static Host *h = new Host;  // never destroyed: its threads outlive main
	return *h;
}

namespace {

// How an op runs: outside the host's lock (it may block, or touches only
// state with locks of its own), under it, or under it for the opened
// function only (a0 is its bdf).
enum class Runs { unlocked, locked, on_device };

struct Op {
	long op;
	const char *name;
	OpFn fn;
	Runs runs;
};

long op_ops(Host &h, long a0, long a1, long a2, long a3);

const Op kOps[] = {
	{LX_BROKER_OPS, "OPS", op_ops, Runs::unlocked},
	{LX_BROKER_PCI_FIND, "PCI_FIND", op_pci_find, Runs::locked},
	{LX_BROKER_CFG_READ, "CFG_READ", op_cfg_read, Runs::on_device},
	{LX_BROKER_CFG_WRITE, "CFG_WRITE", op_cfg_write, Runs::on_device},
	{LX_BROKER_BAR_READ, "BAR_READ", op_bar_read, Runs::on_device},
	{LX_BROKER_ENABLE, "ENABLE", op_enable, Runs::on_device},
	{LX_BROKER_BAR_SIZE, "BAR_SIZE", op_bar_size, Runs::on_device},
	{LX_BROKER_DISABLE, "DISABLE", op_disable, Runs::on_device},
	{LX_BROKER_QUERY, "QUERY", op_query, Runs::unlocked},
	{LX_BROKER_MAP_BAR, "MAP_BAR", op_map_bar, Runs::on_device},
	{LX_BROKER_DMA_ALLOC, "DMA_ALLOC", op_dma_alloc, Runs::locked},
	{LX_BROKER_DMA_FREE, "DMA_FREE", op_dma_free, Runs::locked},
	{LX_BROKER_IRQ_PAGE, "IRQ_PAGE", op_irq_page, Runs::locked},
	{LX_BROKER_MSI_ALLOC, "MSI_ALLOC", op_msi_alloc, Runs::on_device},
	{LX_BROKER_MSI_FREE, "MSI_FREE", op_msi_free, Runs::locked},
	{LX_BROKER_MSIX_ALLOC, "MSIX_ALLOC", op_msix_alloc, Runs::on_device},
	{LX_BROKER_MSIX_FREE, "MSIX_FREE", op_msix_free, Runs::on_device},
	{LX_BROKER_MSIX_COUNT, "MSIX_COUNT", op_msix_count, Runs::on_device},
	{LX_BROKER_IRQ_WAIT, "IRQ_WAIT", op_irq_wait, Runs::unlocked},
	{LX_BROKER_IRQ_WAKE, "IRQ_WAKE", op_irq_wake, Runs::unlocked},
	{LX_BROKER_INTX_ALLOC, "INTX_ALLOC", op_intx_alloc, Runs::on_device},
	{LX_BROKER_INTX_UNMASK, "INTX_UNMASK", op_intx_unmask, Runs::locked},
	{LX_BROKER_INTX_FREE, "INTX_FREE", op_intx_free, Runs::locked},
	{LX_BROKER_IRQ_WAIT_SET, "IRQ_WAIT_SET", op_irq_wait_set, Runs::unlocked},
	{LX_BROKER_IRQ_GROUP, "IRQ_GROUP", op_irq_group, Runs::unlocked},
	{LX_BROKER_NET_ATTACH_QUEUE, "NET_ATTACH_QUEUE", op_net_attach_queue, Runs::locked},
	{LX_BROKER_NET_ATTACH, "NET_ATTACH", op_net_attach, Runs::locked},
	{LX_BROKER_NET_LINK, "NET_LINK", op_net_link, Runs::unlocked},
	{LX_BROKER_NET_RX_KICK, "NET_RX_KICK", op_net_kick, Runs::unlocked},
	{LX_BROKER_NET_TICK, "NET_TICK", op_net_tick, Runs::unlocked},
	{LX_BROKER_NET_TX_WAIT, "NET_TX_WAIT", op_net_tx_wait, Runs::unlocked},
	{LX_BROKER_NET_TX_WAKE, "NET_TX_WAKE", op_net_tx_wake, Runs::unlocked},
};

// the table above is what this host serves
long op_ops(Host &, long a0, long, long, long)
{
	long mask = 0;

	if (a0 == 0)
		return LX_BROKER_VERSION;
	if (a0 < 1 || a0 > LX_BROKER_OP_WORDS)
		return kEINVAL;
	for (const Op &row : kOps)
		if (row.op / 32 == a0 - 1)
			mask |= 1L << (row.op % 32);
	return mask;
}

}  // namespace

const char *op_name(long op)
{
	for (const Op &row : kOps)
		if (row.op == op)
			return row.name;
	return nullptr;
}

}  // namespace qor_vfio

using namespace qor_vfio;

extern "C" long lx_broker_host_call(long op, long a0, long a1, long a2, long a3)
{
	const Op *o = nullptr;
	for (const Op &row : kOps)
		if (row.op == op) {
			o = &row;
			break;
		}
	if (!o)
		return kENOSYS;
	Host &h = host();
	if (o->runs == Runs::unlocked)
		return o->fn(h, a0, a1, a2, a3);
	std::lock_guard<std::mutex> l(h.m);
	// the rest name the function by its bdf
	if (o->runs == Runs::on_device && (h.device < 0 || static_cast<uint32_t>(a0) != h.bdf))
		return kENODEV;
	return o->fn(h, a0, a1, a2, a3);
}
