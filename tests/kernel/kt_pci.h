/* SPDX-License-Identifier: GPL-2.0 */
/* Kernel-side view of the scripted test broker (tests/support/test_broker.h)
 * and the test-only resets of the PCI records. */
#ifndef QOR_KT_PCI_H
#define QOR_KT_PCI_H

#include <lx_broker.h>

struct tb_call {
	long op, a0, a1, a2, a3, result;
};

void tb_reset(void);
void tb_add_82574l(unsigned int bdf);
/* cfg: 256 bytes; bar_size: 6 entries or NULL */
void tb_add_image(unsigned int bdf, const unsigned char *cfg, const unsigned long long *bar_size);
unsigned char *tb_cfg(unsigned int bdf);
/* the next `times` calls of op (-1: all, and OPS no longer lists it)
 * answer value; times 0 lifts it */
void tb_refuse(long op, int times, long value);
void tb_set_msi(long answer);
void tb_set_msix(long first, long count);
void tb_set_intx(long answer);
void tb_ring(int vector, unsigned int times);
void tb_ring_set(const int *vectors, int n);
/* serve IRQ_WAIT and IRQ_WAKE until tb_reset (not IRQ_WAIT_SET) */
void tb_serve_irq_wait(int on);
/* threads in IRQ_WAIT on the vector now */
unsigned int tb_irq_waiting(int vector);
void *tb_bar_va(unsigned int bdf, int bar);
unsigned long long tb_dma_bus_of(const void *va);
void *tb_dma_va_of(unsigned long long bus);
void tb_clear_calls(void);
int tb_count(long op);
/* copies up to max calls of op, returns how many there were */
int tb_calls_of(long op, struct tb_call *out, int max);

/* Puts the broker and the container's PCI records back to "no function":
 * drivers unregistered, record cleared, windows and doorbell forgotten.
 * Vectors must have been freed by the test that requested them. */
void kt_pci_reset(void);

#endif
