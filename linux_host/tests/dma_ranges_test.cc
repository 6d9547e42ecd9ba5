// SPDX-License-Identifier: GPL-2.0-only
#include <gtest/gtest.h>

#include <cstdint>

#include "dma_ranges.h"

using qor_vfio::DmaRanges;

namespace {

constexpr uintptr_t kVa = 0x40000000;
constexpr uint64_t kLen = 0x40000;  // one 256 KiB range granted at kVa

}  // namespace

// A range is refused when any of its bytes were granted already, not only
// when it starts where another does.
TEST(VfioDma, ARangeThatOverlapsAGrantedOneAnywhereIsRefused)
{
	struct Case {
		const char *what;
		uintptr_t va;
		uint64_t bytes;
		bool overlaps;
	} cases[] = {
		{"the same start", kVa, 0x1000, true},
		{"starts inside", kVa + 0x3f000, 0x2000, true},
		{"ends inside", kVa - 0x1000, 0x2000, true},
		{"covers it", kVa - 0x1000, kLen + 0x2000, true},
		{"ends where it starts", kVa - 0x2000, 0x2000, false},
		{"starts where it ends", kVa + kLen, 0x1000, false},
		{"far below", 0x1000, 0x1000, false},
		{"wraps the address space", UINTPTR_MAX & ~0xfffUL, 0x2000, true},
	};
	for (const Case &c : cases) {
		DmaRanges d;
		ASSERT_TRUE(d.add(kVa, kLen, 0x100000));
		EXPECT_EQ(d.overlaps(c.va, c.bytes), c.overlaps) << c.what;
		EXPECT_EQ(d.add(c.va, c.bytes, 0x200000), !c.overlaps) << c.what;
	}
}

TEST(VfioDma, BytesAreHeldOnlyInsideOneGrantedRange)
{
	DmaRanges d;
	ASSERT_TRUE(d.add(kVa, kLen, 0x100000));
	ASSERT_TRUE(d.add(kVa + kLen, kLen, 0x200000));  // adjacent, but another range
	struct Case {
		const char *what;
		uint64_t va, n;
		bool held;
	} cases[] = {
		{"all of it", kVa, kLen, true},
		{"its last byte", kVa + kLen - 1, 1, true},
		{"across into the next range", kVa + kLen - 1, 2, false},
		{"below it", kVa - 1, 2, false},
		{"past both", kVa + 2 * kLen, 1, false},
		{"nothing", kVa, 0, false},
		{"more than the address space", kVa, UINT64_MAX, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(d.holds(c.va, c.n), c.held) << c.what;

	auto r = d.remove(kVa);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->iova, 0x100000u);
	EXPECT_EQ(r->bytes, kLen);
	EXPECT_FALSE(d.holds(kVa, 1));
	EXPECT_FALSE(d.remove(kVa));
	EXPECT_FALSE(d.remove(kVa + kLen + 0x1000));  // not where a range starts
	EXPECT_TRUE(d.holds(kVa + kLen, kLen));
}
