// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio: MSI and MSI-X vectors and the INTx line as eventfds, relayed to the doorbell page or waited for by the container's interrupt threads.
#include "vfio_host_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/vfio.h>
#include <sys/ioctl.h>
#include <vector>

#include <lx_broker.h>

#include "cli.h"

namespace qor_vfio {

namespace {

// Points vectors 0 to count-1 of one VFIO interrupt index at the given eventfds in a single ioctl.
// A count of 0 sends DATA_NONE with the trigger action, which VFIO takes as turning the whole
// index off; fds is not read then and may be null.
bool set_irqs(Host &h, unsigned index, unsigned count, const int *fds)
{
	// vfio_irq_set ends in a variable-length array, so header and descriptors share one buffer:
	// three vectors take 20 + 3 * 4 = 32 bytes, and argsz has to cover them all.
	std::vector<unsigned char> buf(sizeof(vfio_irq_set) + count * sizeof(int32_t));
	auto *s = reinterpret_cast<vfio_irq_set *>(buf.data());
	s->argsz = static_cast<uint32_t>(buf.size());
	s->flags = VFIO_IRQ_SET_ACTION_TRIGGER |
		   (count ? VFIO_IRQ_SET_DATA_EVENTFD : VFIO_IRQ_SET_DATA_NONE);
	s->index = index;
	s->start = 0;
	s->count = count;
	if (count)
		memcpy(s->data, fds, count * sizeof(int32_t));
	if (ioctl(h.device, VFIO_DEVICE_SET_IRQS, s) < 0) {
		log_errno("VFIO_DEVICE_SET_IRQS");
		return false;
	}
	return true;
}

// Undoes grab_vectors for n vectors. A kind of -1 is what marks a vector as free to the alloc
// functions.
void release_vectors(Host &h, int first, int n)
{
	for (int v = first; v < first + n; v++) {
		h.irq.remove(static_cast<unsigned>(v));
		h.kind[v] = -1;
	}
}

// vectors first..first+n-1 get fresh eventfds watched by the relay thread
bool grab_vectors(Host &h, int first, int n, int kind, int *fds)
{
	for (int i = 0; i < n; i++) {
		fds[i] = h.irq.add(static_cast<unsigned>(first + i));
		if (fds[i] < 0) {
			log_errno("eventfd for a vector");
			// Vector first + i got no eventfd and no kind, so only the i before it are undone: a
			// failure at i = 2 releases first and first + 1.
			release_vectors(h, first, i);
			return false;
		}
		h.kind[first + i] = kind;
	}
	return true;
}

// Returns the vector number, or a negative error with the vector table left as it was found.
long msi_alloc(Host &h)
{
	if (h.irq_count[VFIO_PCI_MSI_IRQ_INDEX] == 0 || options().no_msi)
		return kENODEV;
	if (h.msix_n > 0)
		return kEBUSY;
	for (int v = 0; v < LX_MAX_VECTORS; v++)
		if (h.kind[v] == VFIO_PCI_MSI_IRQ_INDEX || h.kind[v] == VFIO_PCI_INTX_IRQ_INDEX)
			return kEBUSY;  // vfio-pci signals one MSI vector, and one kind at a time
	int v = 0;
	while (v < LX_MAX_VECTORS && h.kind[v] >= 0)
		v++;
	if (v == LX_MAX_VECTORS)
		return kENOMEM;
	int fd;
	if (!grab_vectors(h, v, 1, VFIO_PCI_MSI_IRQ_INDEX, &fd))
		return kENOMEM;
	// The eventfd has to exist before VFIO can be given it, so the vector is grabbed first and
	// released again if the ioctl fails.
	if (!set_irqs(h, VFIO_PCI_MSI_IRQ_INDEX, 1, &fd)) {
		release_vectors(h, v, 1);
		return kEIO;
	}
	return v;
}

long msi_free(Host &h, long v)
{
	if (v < 0 || v >= LX_MAX_VECTORS || h.kind[v] != VFIO_PCI_MSI_IRQ_INDEX)
		return kEINVAL;
	// VFIO is told to drop the eventfd before release_vectors takes the vector out of the relay.
	set_irqs(h, VFIO_PCI_MSI_IRQ_INDEX, 0, nullptr);
	release_vectors(h, static_cast<int>(v), 1);
	return 0;
}

// Grants up to wanted vectors, always starting at vector 0. The return value is only the first
// vector; a caller learns how many it got from op_msix_count.
long msix_alloc(Host &h, long wanted)
{
	if (wanted <= 0)
		return kEINVAL;
	if (h.irq_count[VFIO_PCI_MSIX_IRQ_INDEX] == 0 || options().no_msi)
		return kENODEV;
	if (h.msix_n > 0)
		return kEBUSY;
	for (int v = 0; v < LX_MAX_VECTORS; v++)
		if (h.kind[v] >= 0)
			return kEBUSY;  // MSI and MSI-X exclude each other
	// Asking for 16 on a function that reports 5 gives 5, if LX_MAX_VECTORS is no smaller. The cap
	// also keeps n within fds.
	long n = std::min<long>({wanted, h.irq_count[VFIO_PCI_MSIX_IRQ_INDEX], LX_MAX_VECTORS});
	int fds[LX_MAX_VECTORS];
	if (!grab_vectors(h, 0, static_cast<int>(n), VFIO_PCI_MSIX_IRQ_INDEX, fds))
		return kENOMEM;
	if (!set_irqs(h, VFIO_PCI_MSIX_IRQ_INDEX, static_cast<unsigned>(n), fds)) {
		release_vectors(h, 0, static_cast<int>(n));
		return kEIO;
	}
	// Recorded only once VFIO has accepted the set, since a msix_n above 0 makes later allocations
	// busy and allows msix_free.
	h.msix_first = 0;
	h.msix_n = static_cast<int>(n);
	return h.msix_first;
}

// Frees the set as a whole; a second call finds msix_n at 0 and gets kEINVAL.
long msix_free(Host &h)
{
	if (h.msix_n == 0)
		return kEINVAL;
	set_irqs(h, VFIO_PCI_MSIX_IRQ_INDEX, 0, nullptr);
	release_vectors(h, h.msix_first, h.msix_n);
	h.msix_first = -1;
	h.msix_n = 0;
	return 0;
}

// The function's INTx line (vfio-pci reports one when it has a pin), only
// while no MSI or MSI-X vector is in use, since vfio-pci signals one kind
// at a time: so on vector 0. vfio-pci masks the line at each interrupt
// until VFIO_IRQ_SET_ACTION_UNMASK.
long intx_alloc(Host &h)
{
	if (h.irq_count[VFIO_PCI_INTX_IRQ_INDEX] == 0)
		return kENODEV;
	for (int v = 0; v < LX_MAX_VECTORS; v++)
		if (h.kind[v] >= 0)
			return kEBUSY;
	const int v = 0;
	int fd;
	if (!grab_vectors(h, v, 1, VFIO_PCI_INTX_IRQ_INDEX, &fd))
		return kENOMEM;
	if (!set_irqs(h, VFIO_PCI_INTX_IRQ_INDEX, 1, &fd)) {
		release_vectors(h, v, 1);
		return kEIO;
	}
	return v;
}

// The range tests come first so that a caller's number never indexes kind out of bounds.
bool is_intx(const Host &h, long v)
{
	return v >= 0 && v < LX_MAX_VECTORS && h.kind[v] == VFIO_PCI_INTX_IRQ_INDEX;
}

long intx_unmask(Host &h, long v)
{
	if (!is_intx(h, v))
		return kEINVAL;
	// Unmasking carries no descriptors, so the bare struct is enough; set_irqs can't serve here
	// because it always asks for the trigger action.
	vfio_irq_set s = {};
	s.argsz = sizeof s;
	s.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK;
	s.index = VFIO_PCI_INTX_IRQ_INDEX;
	s.start = 0;
	s.count = 1;
	if (ioctl(h.device, VFIO_DEVICE_SET_IRQS, &s) < 0) {
		log_errno("VFIO_DEVICE_SET_IRQS (unmask INTx)");
		return kEIO;
	}
	return 0;
}

long intx_free(Host &h, long v)
{
	if (!is_intx(h, v))
		return kEINVAL;
	set_irqs(h, VFIO_PCI_INTX_IRQ_INDEX, 0, nullptr);
	release_vectors(h, static_cast<int>(v), 1);
	return 0;
}

}  // namespace

long op_intx_alloc(Host &h, long, long, long, long)
{
	return intx_alloc(h);
}

long op_intx_unmask(Host &h, long a0, long, long, long)
{
	return intx_unmask(h, a0);
}

long op_intx_free(Host &h, long a0, long, long, long)
{
	return intx_free(h, a0);
}

// a0 is the vector plus one: 1 reads the count of vector 0, while 0 names no vector and just
// answers 0.
long op_query(Host &h, long a0, long, long, long)
{
	if (a0 == 0)
		return 0;
	if (a0 >= 1 && a0 <= LX_MAX_VECTORS)
		return static_cast<long>(h.irq.count(static_cast<unsigned>(a0 - 1)));
	return kEINVAL;
}

long op_irq_page(Host &h, long a0, long, long, long)
{
	if (!a0 || a0 % LX_DOORBELL_BYTES)
		return kEINVAL;
	h.irq.set_doorbell(reinterpret_cast<volatile unsigned int *>(a0));
	return 0;
}

long op_msi_alloc(Host &h, long, long, long, long)
{
	return msi_alloc(h);
}

long op_msi_free(Host &h, long a0, long, long, long)
{
	return msi_free(h, a0);
}

// a0 is the bdf, already matched by the dispatcher, so the wanted count comes in a1.
long op_msix_alloc(Host &h, long, long a1, long, long)
{
	return msix_alloc(h, a1);
}

long op_msix_free(Host &h, long, long, long, long)
{
	return msix_free(h);
}

long op_msix_count(Host &h, long, long, long, long)
{
	return h.msix_n;
}

// Runs without the host's lock, so it checks the vector's range but does not read kind.
long op_irq_wait(Host &h, long a0, long a1, long, long)
{
	if (a0 < 0 || a0 >= LX_MAX_VECTORS)
		return kEINVAL;
	return h.irq.wait(static_cast<unsigned>(a0), static_cast<unsigned>(a1));
}

long op_irq_wait_set(Host &h, long a0, long a1, long, long)
{
	// the seen counts are the container's, in this process
	if (!a1 || a1 % alignof(unsigned int))
		return kEINVAL;
	return h.irq.wait_set(static_cast<unsigned long>(a0), reinterpret_cast<const volatile unsigned int *>(a1));
}

long op_irq_group(Host &h, long a0, long a1, long, long)
{
	// A negative group is refused before the cast, which would turn -1 into a huge unsigned
	// number.
	if (a0 < 0 || a0 >= LX_MAX_VECTORS || a1 < 0)
		return kEINVAL;
	return h.irq.set_group(static_cast<unsigned>(a0), static_cast<unsigned>(a1)) ? 0 : kEINVAL;
}

long op_irq_wake(Host &h, long a0, long, long, long)
{
	if (a0 < 0 || a0 >= LX_MAX_VECTORS)
		return kEINVAL;
	h.irq.wake(static_cast<unsigned>(a0));
	return 0;
}

}  // namespace qor_vfio
