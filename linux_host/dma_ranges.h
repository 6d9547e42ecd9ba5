/* SPDX-License-Identifier: GPL-2.0-only */
// The container's DMA memory as DMA_ALLOC granted it: ranges by address,
// none overlapping another. What the container hands the host to read or
// write (the ring, RX references) must lie inside one of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>

namespace qor_vfio {

class DmaRanges {
public:
	struct Range {
		uint64_t iova;
		uint64_t bytes;
	};

	// Whether any byte of [va, va + bytes) is granted already (a range
	// that wraps the address space counts as overlapping).
	bool overlaps(uintptr_t va, uint64_t bytes) const;
	// Records a granted range; false, recording nothing, when it overlaps.
	bool add(uintptr_t va, uint64_t bytes, uint64_t iova);
	// The range that starts at va, no longer recorded; none when no
	// range starts there.
	std::optional<Range> remove(uintptr_t va);
	// Whether the n bytes at va (n > 0) lie inside one granted range.
	bool holds(uint64_t va, uint64_t n) const;

private:
	bool overlaps_locked(uintptr_t va, uint64_t bytes) const;

	// changes (made under the host's lock) against lookups from the ring
	mutable std::shared_mutex m_;
	std::map<uintptr_t, Range> by_va_;
};

}  // namespace qor_vfio
