// SPDX-License-Identifier: GPL-2.0-only
#include "dma_ranges.h"

#include <mutex>

namespace qor_vfio {

// The caller must hold m_, shared or exclusive. add calls this rather than overlaps, which would
// lock m_ a second time in the same thread.
bool DmaRanges::overlaps_locked(uintptr_t va, uint64_t bytes) const
{
	if (!bytes)
		return false;
	if (va + bytes < va)
		return true;
	// the last range starting below the end is the only one that can reach in
	auto it = by_va_.lower_bound(va + bytes);
	if (it == by_va_.begin())
		return false;
	--it;
	// Stored ranges are disjoint, so an earlier one ends before this one starts. Ranges that only
	// touch do not overlap: 0x1000 bytes at 0x1000 leave 0x2000 free.
	return it->first + it->second.bytes > va;
}

bool DmaRanges::overlaps(uintptr_t va, uint64_t bytes) const
{
	std::shared_lock<std::shared_mutex> l(m_);
	return overlaps_locked(va, bytes);
}

bool DmaRanges::add(uintptr_t va, uint64_t bytes, uint64_t iova)
{
	std::unique_lock<std::shared_mutex> l(m_);
	if (!bytes || overlaps_locked(va, bytes))
		return false;
	by_va_[va] = {iova, bytes};
	return true;
}

std::optional<DmaRanges::Range> DmaRanges::remove(uintptr_t va)
{
	std::unique_lock<std::shared_mutex> l(m_);
	auto it = by_va_.find(va);
	if (it == by_va_.end())
		return std::nullopt;
	Range r = it->second;
	by_va_.erase(it);
	return r;
}

bool DmaRanges::holds(uint64_t va, uint64_t n) const
{
	std::shared_lock<std::shared_mutex> l(m_);
	auto it = by_va_.upper_bound(static_cast<uintptr_t>(va));
	if (!n || it == by_va_.begin())
		return false;
	--it;
	uint64_t off = va - it->first;
	// Subtracting off first keeps a huge n from wrapping, as va + n could.
	return off < it->second.bytes && n <= it->second.bytes - off;
}

}  // namespace qor_vfio
