/* SPDX-License-Identifier: GPL-2.0-only */
// The bus-address space the IOMMU gives a VFIO container: the usable ranges
// it reports, and first-fit allocation of contiguous IOVA inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qor_vfio {

struct IovaRange {
	uint64_t start;
	uint64_t end;  // inclusive
};

// The usable ranges in a VFIO_IOMMU_GET_INFO reply (header plus capability
// chain, len bytes). Without the IOVA-range capability, one range covering
// everything.
std::vector<IovaRange> parse_iova_ranges(const void *info, size_t len);

class IovaSpace {
public:
	static constexpr uint64_t kPage = 4096;
	// Nothing below this is handed out: bus address 0 stays invalid.
	static constexpr uint64_t kFloor = 0x100000;

	void set_usable(std::vector<IovaRange> ranges);
	const std::vector<IovaRange> &usable() const { return usable_; }

	// bytes (a positive multiple of kPage) of contiguous IOVA, every byte
	// inside one usable range and below 2^bits.
	std::optional<uint64_t> alloc(uint64_t bytes, unsigned bits);
	// Releases an allocation by its start; false when there is none.
	bool free(uint64_t iova);
	size_t allocations() const { return used_.size(); }

private:
	std::vector<IovaRange> usable_;
	std::map<uint64_t, uint64_t> used_;  // start -> bytes
};

}  // namespace qor_vfio
