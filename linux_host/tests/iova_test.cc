// SPDX-License-Identifier: GPL-2.0-only
#include <gtest/gtest.h>

#include <cstring>
#include <linux/vfio.h>
#include <vector>

#include "iova.h"

using qor_vfio::IovaRange;
using qor_vfio::IovaSpace;
using qor_vfio::parse_iova_ranges;

namespace {

constexpr uint64_t kMsiLo = 0xfee00000, kMsiHi = 0xfeefffff, kTop = (1ull << 39) - 1;

// A VFIO_IOMMU_GET_INFO reply: header, then the given capabilities chained
// in order; each is (id, payload).
std::vector<unsigned char> info_reply(const std::vector<std::pair<uint16_t, std::vector<unsigned char>>> &caps)
{
	std::vector<unsigned char> buf(sizeof(vfio_iommu_type1_info));
	std::vector<size_t> at;
	for (auto &c : caps) {
		at.push_back(buf.size());
		vfio_info_cap_header h = {c.first, 1, 0};
		buf.insert(buf.end(), reinterpret_cast<unsigned char *>(&h),
			   reinterpret_cast<unsigned char *>(&h) + sizeof h);
		buf.insert(buf.end(), c.second.begin(), c.second.end());
		while (buf.size() % 8)
			buf.push_back(0);
	}
	for (size_t i = 0; i + 1 < at.size(); i++) {
		vfio_info_cap_header h;
		memcpy(&h, &buf[at[i]], sizeof h);
		h.next = static_cast<uint32_t>(at[i + 1]);
		memcpy(&buf[at[i]], &h, sizeof h);
	}
	vfio_iommu_type1_info info = {};
	info.argsz = static_cast<uint32_t>(buf.size());
	info.flags = VFIO_IOMMU_INFO_PGSIZES | (caps.empty() ? 0 : VFIO_IOMMU_INFO_CAPS);
	info.iova_pgsizes = 0x1000;
	info.cap_offset = caps.empty() ? 0 : static_cast<uint32_t>(at[0]);
	memcpy(buf.data(), &info, sizeof info);
	return buf;
}

std::vector<unsigned char> iova_cap(const std::vector<IovaRange> &r)
{
	// nr_iovas, reserved, then the ranges (the header is added by info_reply)
	std::vector<unsigned char> p(8 + 16 * r.size());
	uint32_t n = static_cast<uint32_t>(r.size());
	memcpy(p.data(), &n, 4);
	for (size_t i = 0; i < r.size(); i++) {
		memcpy(&p[8 + 16 * i], &r[i].start, 8);
		memcpy(&p[16 + 16 * i], &r[i].end, 8);
	}
	return p;
}

IovaSpace q35_space()
{
	IovaSpace s;
	s.set_usable({{kMsiHi + 1, kTop}, {0, kMsiLo - 1}});  // unsorted on purpose
	return s;
}

}  // namespace

TEST(VfioIova, ParsesTheIovaRangeCapabilityBehindAnotherOne)
{
	auto buf = info_reply({{VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION, std::vector<unsigned char>(24, 0)},
			       {VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, iova_cap({{0, kMsiLo - 1}, {kMsiHi + 1, kTop}})}});
	auto r = parse_iova_ranges(buf.data(), buf.size());
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].start, 0u);
	EXPECT_EQ(r[0].end, kMsiLo - 1);
	EXPECT_EQ(r[1].start, kMsiHi + 1);
	EXPECT_EQ(r[1].end, kTop);
}

TEST(VfioIova, WithoutTheCapabilityEverythingIsUsable)
{
	for (auto buf : {info_reply({}), info_reply({{VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL, std::vector<unsigned char>(8, 0)}})}) {
		auto r = parse_iova_ranges(buf.data(), buf.size());
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].start, 0u);
		EXPECT_EQ(r[0].end, ~0ull);
	}
	// a truncated reply is not walked past its end
	auto buf = info_reply({{VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE, iova_cap({{0, 0xffff}})}});
	auto r = parse_iova_ranges(buf.data(), buf.size() - 8);
	ASSERT_EQ(r.size(), 0u);
}

TEST(VfioIova, FirstFitAboveTheFloorAndNeverAcrossTheMsiWindow)
{
	IovaSpace s = q35_space();
	// everything below the window but one page
	uint64_t big = kMsiLo - IovaSpace::kFloor - IovaSpace::kPage;
	EXPECT_EQ(s.alloc(big, 32), IovaSpace::kFloor);
	// two pages do not fit in the page left: they go above the window
	EXPECT_EQ(s.alloc(2 * IovaSpace::kPage, 32), kMsiHi + 1);
	// one page does
	EXPECT_EQ(s.alloc(IovaSpace::kPage, 32), kMsiLo - IovaSpace::kPage);
	EXPECT_EQ(s.alloc(IovaSpace::kPage, 32), kMsiHi + 1 + 2 * IovaSpace::kPage);
	EXPECT_EQ(s.allocations(), 4u);
}

TEST(VfioIova, RespectsTheAddressBits)
{
	struct Case {
		uint64_t first;    // allocated before, at 32 bits
		uint64_t bytes;    // then this
		unsigned bits;
		bool fits;
		uint64_t at;
	};
	const uint64_t below4g = (1ull << 32) - (kMsiHi + 1);  // room above the window below 4 GiB
	const Case cases[] = {
		{0, 1ull << 31, 31, false, 0},                        // floor + 2 GiB > 2^31
		{0, (1ull << 31) - IovaSpace::kFloor, 31, true, IovaSpace::kFloor},
		{kMsiLo - IovaSpace::kFloor, below4g, 32, true, kMsiHi + 1},
		{kMsiLo - IovaSpace::kFloor, below4g + IovaSpace::kPage, 32, false, 0},
		{kMsiLo - IovaSpace::kFloor, below4g + IovaSpace::kPage, 39, true, kMsiHi + 1},
		{kMsiLo - IovaSpace::kFloor, kTop - kMsiHi, 64, true, kMsiHi + 1},   // to the very top
		{kMsiLo - IovaSpace::kFloor, kTop - kMsiHi + IovaSpace::kPage, 64, false, 0},
		{0, IovaSpace::kPage, 11, false, 0},
		{0, 100, 32, false, 0},   // not whole pages
		{0, 0, 32, false, 0},
	};
	for (const Case &c : cases) {
		IovaSpace s = q35_space();
		if (c.first) {
			ASSERT_EQ(s.alloc(c.first, 32), IovaSpace::kFloor);
		}
		auto r = s.alloc(c.bytes, c.bits);
		EXPECT_EQ(r.has_value(), c.fits) << "bytes " << c.bytes << " bits " << c.bits;
		if (r && c.fits) {
			EXPECT_EQ(*r, c.at);
			EXPECT_LE(*r + c.bytes - 1, c.bits >= 64 ? ~0ull : (1ull << c.bits) - 1);
		}
	}
}

TEST(VfioIova, FreedRangesAreReused)
{
	IovaSpace s = q35_space();
	const uint64_t p = IovaSpace::kPage;
	uint64_t a = *s.alloc(4 * p, 32), b = *s.alloc(2 * p, 32), c = *s.alloc(p, 32);
	EXPECT_EQ(b, a + 4 * p);
	EXPECT_EQ(c, b + 2 * p);
	EXPECT_TRUE(s.free(b));
	EXPECT_FALSE(s.free(b));
	EXPECT_FALSE(s.free(a + p));  // not the start of an allocation
	// three pages do not fit the two-page hole
	EXPECT_EQ(s.alloc(3 * p, 32), c + p);
	EXPECT_EQ(s.alloc(p, 32), b);
	EXPECT_EQ(s.alloc(p, 32), b + p);
	EXPECT_TRUE(s.free(a));
	EXPECT_EQ(s.alloc(4 * p, 32), a);
}
