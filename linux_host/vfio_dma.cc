// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio: DMA memory, reserved ranges mapped into the IOMMU at IOVAs allocated here.
#include "vfio_host_impl.h"

#include <cerrno>
#include <cstdint>
#include <linux/vfio.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <lx_broker.h>
#include <lx_emul.h>

#include "hints.h"

namespace qor_vfio {

namespace {

long dma_alloc(Host &h, uintptr_t va, long pages, long bits)
{
	if (h.container < 0)
		return kENODEV;
	if (va % LX_BROKER_PAGE || pages <= 0 || pages > (1l << 30) || bits < 12 || bits > 64)
		return kEINVAL;
	uint64_t bytes = static_cast<uint64_t>(pages) * LX_BROKER_PAGE;
	// a range that overlaps one granted before would be pinned twice
	// and freed under the other's feet
	if (h.dma.overlaps(va, bytes))
		return kEEXIST;
	std::optional<uint64_t> iova = h.iova.alloc(bytes, static_cast<unsigned>(bits));
	if (!iova) {
		lx_log("[qor-vfio] DMA_ALLOC: no room for ");
		lx_log_u(static_cast<unsigned long>(pages));
		lx_log(" pages below 2^");
		lx_log_u(static_cast<unsigned long>(bits));
		lx_log("\n");
		return kENOMEM;
	}
	vfio_iommu_type1_dma_map map = {};
	map.argsz = sizeof map;
	map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
	map.vaddr = va;
	map.iova = *iova;
	map.size = bytes;
	if (ioctl(h.container, VFIO_IOMMU_MAP_DMA, &map) < 0) {
		// pinned pages count against RLIMIT_MEMLOCK (unless CAP_IPC_LOCK)
		Facts why;
		why.err = errno;
		rlimit lim = {};
		getrlimit(RLIMIT_MEMLOCK, &lim);
		why.memlock_cur = lim.rlim_cur;
		why.memlock_unlimited = lim.rlim_cur == RLIM_INFINITY;
		say_once(h.name, Trouble::dma_pin, why);
		h.iova.free(*iova);
		return -why.err;
	}
	// ops that change the ranges run under the host's lock: still free
	h.dma.add(va, bytes, *iova);
	return static_cast<long>(*iova);
}

long dma_free(Host &h, uintptr_t va)
{
	std::optional<DmaRanges::Range> r = h.dma.remove(va);
	if (!r)
		return kEINVAL;
	vfio_iommu_type1_dma_unmap un = {};
	un.argsz = sizeof un;
	un.iova = r->iova;
	un.size = r->bytes;
	if (ioctl(h.container, VFIO_IOMMU_UNMAP_DMA, &un) < 0)
		log_errno("VFIO_IOMMU_UNMAP_DMA");
	h.iova.free(r->iova);
	return 0;
}

}  // namespace

long op_dma_alloc(Host &h, long a0, long a1, long a2, long)
{
	return dma_alloc(h, static_cast<uintptr_t>(a0), a1, a2);
}

const void *dma_bytes(Host &h, uint64_t va, uint64_t n)
{
	return h.dma.holds(va, n) ? reinterpret_cast<const void *>(static_cast<uintptr_t>(va)) : nullptr;
}

long op_dma_free(Host &h, long a0, long, long, long)
{
	return dma_free(h, static_cast<uintptr_t>(a0));
}

}  // namespace qor_vfio
