// SPDX-License-Identifier: GPL-2.0-only
#include "iova.h"

#include <algorithm>
#include <cstring>
#include <linux/vfio.h>

namespace qor_vfio {

// Turns the kernel's IOMMU info reply into usable address ranges and hands out page-aligned blocks
// from them, first fit in order of range start. alloc() finds nothing until set_usable() has
// supplied ranges; it records each block under its start address, and free() drops that record.
// The parser copies every structure out with memcpy, so the buffer needs no alignment, and it
// falls back to one full range when it finds no range capability.
std::vector<IovaRange> parse_iova_ranges(const void *buf, size_t len)
{
	std::vector<IovaRange> out;
	const auto *base = static_cast<const unsigned char *>(buf);
	vfio_iommu_type1_info info;
	if (len >= sizeof info) {
		memcpy(&info, base, sizeof info);
		// cap_offset has meaning only with the flag set; 0 skips the walk and leads to the
		// fallback range.
		uint32_t off = (info.flags & VFIO_IOMMU_INFO_CAPS) ? info.cap_offset : 0;
		// the chain is walked defensively: offsets must move forward
		while (off >= sizeof info && off + sizeof(vfio_info_cap_header) <= len) {
			vfio_info_cap_header hdr;
			memcpy(&hdr, base + off, sizeof hdr);
			if (hdr.id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE &&
			    off + sizeof(vfio_iommu_type1_info_cap_iova_range) <= len) {
				vfio_iommu_type1_info_cap_iova_range cap;
				memcpy(&cap, base + off, sizeof cap);
				size_t at = off + sizeof cap;
				for (uint32_t i = 0; i < cap.nr_iovas && at + sizeof(vfio_iova_range) <= len;
				     i++, at += sizeof(vfio_iova_range)) {
					vfio_iova_range r;
					memcpy(&r, base + at, sizeof r);
					if (r.start <= r.end)
						out.push_back({r.start, r.end});
				}
				return out;
			}
			if (hdr.next <= off)
				break;
			off = hdr.next;
		}
	}
	out.push_back({0, ~0ull});
	return out;
}

void IovaSpace::set_usable(std::vector<IovaRange> ranges)
{
	std::sort(ranges.begin(), ranges.end(),
		  [](const IovaRange &a, const IovaRange &b) { return a.start < b.start; });
	usable_ = std::move(ranges);
}

std::optional<uint64_t> IovaSpace::alloc(uint64_t bytes, unsigned bits)
{
	if (bytes == 0 || bytes % kPage || bits < 12)
		return std::nullopt;
	// Shifting a 64-bit value by 64 is undefined, hence the separate case. 32 bits give
	// 0xFFFFFFFF, the last address allowed.
	const uint64_t limit = bits >= 64 ? ~0ull : (1ull << bits) - 1;
	for (const IovaRange &r : usable_) {
		uint64_t lo = std::max(r.start, kFloor);
		lo = (lo + kPage - 1) & ~(kPage - 1);
		if (lo < r.start)  // rounding wrapped
			continue;
		const uint64_t hi = std::min(r.end, limit);
		// first fit: walk the allocations that end above the cursor
		uint64_t cur = lo;
		// upper_bound skips a block starting at or below the cursor, yet that block may still
		// cover it, so the predecessor is checked too.
		auto it = used_.upper_bound(cur);
		if (it != used_.begin()) {
			auto prev = std::prev(it);
			if (prev->first + prev->second > cur)
				cur = prev->first + prev->second;
		}
		for (;;) {
			// hi is inclusive: one page at 0x100000 fits when hi is at least 0x100FFF.
			if (cur < lo || cur > hi || hi - cur < bytes - 1)
				break;  // no room left in this range
			if (it == used_.end() || it->first - cur >= bytes) {
				used_[cur] = bytes;
				return cur;
			}
			cur = std::max(cur, it->first + it->second);
			++it;
		}
	}
	return std::nullopt;
}

bool IovaSpace::free(uint64_t iova)
{
	return used_.erase(iova) != 0;
}

}  // namespace qor_vfio
