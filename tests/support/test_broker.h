/* SPDX-License-Identifier: GPL-2.0-only */
// The scripted test broker: an in-process host that serves every broker
// call of the container (it defines lx_broker_host_call, so linking it is
// what selects it). Each test programs it: PCI functions with their
// configuration-space images, BAR sizes, MSI and MSI-X grants, refusals,
// doorbells; it logs every call.
//
// State shared by all tests of the one process: reset() puts the function
// table, grants, refusals, doorbell and call log back. DMA grants are not
// reset: the container keeps arena and bounce chunks DMA-able for the life
// of the process, so their bus addresses must stay valid.
//
// Network ops (NET_ATTACH, NET_LINK, NET_RX_KICK, NET_TICK, and any op of 64
// or above): register a handler with set_op_handler(), e.g. from
// tests/support/test_net_host.cc. Handlers survive reset(); every call to
// them is logged like the others and refusals apply to them too. Without a
// handler such an op answers -38.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lx_broker.h"

namespace tb {

struct Function {
	uint32_t bdf = 0;
	uint8_t cfg[256] = {};
	uint64_t bar_size[6] = {};  // BAR_SIZE answers; 0 refuses

	void put8(unsigned off, uint8_t v) { cfg[off] = v; }
	void put16(unsigned off, uint16_t v) { put8(off, v & 0xFF); put8(off + 1, v >> 8); }
	void put32(unsigned off, uint32_t v) { put16(off, v & 0xFFFF); put16(off + 2, v >> 16); }
	uint32_t get32(unsigned off) const
	{
		return cfg[off] | cfg[off + 1] << 8 | cfg[off + 2] << 16 | (uint32_t)cfg[off + 3] << 24;
	}
};

// The 82574L (8086:10d3) as it presents itself: capabilities PM 0xc8, MSI
// 0xd0, PCI Express 0xe0, MSI-X 0xa0; BAR0 128 KiB memory, BAR1 128 KiB
// memory (flash), BAR2 32-byte I/O, BAR3 16 KiB memory (MSI-X table).
Function image_82574l(uint32_t bdf = LX_BDF(0, 3, 0));
// A bare header: IDs, class 0x020000, no capability list, no BARs.
Function image_plain(uint16_t vendor, uint16_t device, uint32_t bdf);

struct Call {
	long op, a0, a1, a2, a3, result;
};

void reset();
void add_function(const Function &f);
// the live image of a function (CFG_WRITE lands here), or null
Function *function(uint32_t bdf);

// The next `times` calls of op (-1: all of them) answer `value` instead.
void refuse(long op, int times = -1, long value = -1);
// MSI_ALLOC's answer (default 0, which grants vector 0)
void set_msi(long answer);
// MSIX_ALLOC answers `first`; MSIX_COUNT answers `count` (-1: as many as
// were asked for, which is the default)
void set_msix(long first, long count);
// INTX_ALLOC's answer (default 0, which wires the line to vector 0);
// INTX_UNMASK and INTX_FREE are granted for the vector it gave
void set_intx(long answer);

// The host raises vector v `times` times: doorbell word v goes up and its
// waiters are woken; QUERY(v + 1) counts them.
void ring(int vector, unsigned times = 1);
// One interrupt on each of n vectors, all words moved before any wake-up.
// A vector given IRQ_GROUP(v, w) also moves word w and wakes it.
void ring_set(const int *vectors, int n);
volatile uint32_t *doorbell();
// Serve IRQ_WAIT and IRQ_WAKE (listed by OPS) until reset(): IRQ_WAIT(v,
// seen) returns 0 once word v differs from seen or IRQ_WAKE(v) was called
// (a wake before the wait ends the next one). IRQ_WAIT_SET stays unserved.
void serve_irq_wait(bool on);
// threads in IRQ_WAIT on vector v now
unsigned irq_waiting(int vector);

// Where MAP_BAR put BAR `bar` of the function, or null.
uint8_t *bar_va(uint32_t bdf, int bar);
// The bus address DMA_ALLOC gave the byte at va (0 when none), and back.
uint64_t dma_bus_of(const void *va);
void *dma_va_of(uint64_t bus);

std::vector<Call> calls();
std::vector<Call> calls_of(long op);
void clear_calls();
// op numbers of the log in order, as text ("16 1 2 ..."), for order checks
std::string op_trace();

using OpHandler = std::function<long(long a0, long a1, long a2, long a3)>;
void set_op_handler(long op, OpHandler handler);
void clear_op_handler(long op);

} // namespace tb
