// SPDX-License-Identifier: GPL-2.0-only
// Socket buffers: sizes, data-area operations, fragments and the fatal
// misuses, through the kernel-side cases of tests/kernel/kt_skb.c.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>

#include "ktest.h"
#include "support/sanitize.h"
#include "support/test_net_host.h"

extern "C" {
// Checks socket buffers in three ways, chosen by what a case does to the process. Harmless cases
// run in the test process itself, some with stderr captured to check the log. Fatal misuses run
// under EXPECT_EXIT, which expects a child to end with a given status and message. The allocation
// failure case lowers a limit of its whole process, so it gets a child too.
void kt_skb_put_over(void);
void kt_skb_push_under(void);
void kt_skb_expand_shared(void);
void kt_skb_pull_into_frags(void);
void kt_skb_put_nonlinear(void);
void kt_skb_trim_nonlinear(void);
int kt_skb_fragments(void);
int kt_skb_pad_nonlinear_frees(void);
int kt_skb_drop_after_last_user(void);
int kt_net_alloc_failures(void);
}

KTEST(NetSkb, skb_alloc_sizes)
KTEST(NetSkb, skb_arena_heads)
KTEST(NetSkb, skb_netdev_alloc)
KTEST(NetSkb, skb_put_push_pull_trim)
KTEST(NetSkb, skb_pskb_trim)
KTEST(NetSkb, skb_users)
KTEST(NetSkb, skb_pad)
KTEST(NetSkb, skb_expand_head)
KTEST(NetSkb, skb_eth_type_trans)
KTEST(NetSkb, skb_copy_bits_linear)
KTEST(NetSkb, skb_build_around_driver_page)
KTEST(NetSkb, skb_pull_tail)

TEST(NetSkb, FragmentsCopyAndRelease)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_skb_fragments());
	std::string err = testing::internal::GetCapturedStderr();
	// copies, pulls and releases log nothing
	EXPECT_EQ("", err);
}

TEST(NetSkb, DropAfterLastUserIsReported)
{
	// Capturing has to start before the case runs. The exact comparison wants the report once and
	// nothing else.
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_skb_drop_after_last_user());
	EXPECT_EQ("[lx_emul] refcount saturated - a real refcount bug in the shim\n",
		  testing::internal::GetCapturedStderr());
}

TEST(NetSkb, PadOfNonlinearFreesOnError)
{
	EXPECT_EQ(0, kt_skb_pad_nonlinear_frees());
}

TEST(NetSkbDeathTest, FatalMisuseTraps)
{
	// The texts are regular expressions matched against the child's stderr, hence the escaped
	// parentheses.
	const struct {
		void (*fn)(void);
		const char *text;
	} cases[] = {
		{ kt_skb_put_over, "LX_UNIMPL: skb_put: over panic \\(tail past end\\)" },
		{ kt_skb_push_under, "LX_UNIMPL: skb_push: under panic" },
		{ kt_skb_expand_shared, "LX_UNIMPL: pskb_expand_head on a shared skb" },
		{ kt_skb_pull_into_frags, "LX_UNIMPL: skb_pull: pulled bytes beyond the linear area" },
		{ kt_skb_put_nonlinear, "LX_UNIMPL: skb_put: a nonlinear skb \\(Linux BUGs on it\\)" },
		{ kt_skb_trim_nonlinear, "LX_UNIMPL: skb_trim: a nonlinear skb \\(Linux warns: pskb_trim was meant\\)" },
	};
	// Every misuse gets its own child. One that returned instead of exiting with 42 would fail its
	// row, and the loop would go on to the next.
	for (const auto &c : cases)
		EXPECT_EXIT(c.fn(), testing::ExitedWithCode(42), c.text);
}

// The address space of the child is capped a little above what it uses, so
// that only the large blocks the case asks for are refused.
TEST(NetSkbDeathTest, AllocationFailuresAreReported)
{
	// AddressSanitizer reserves a huge range of address space for its shadow memory, which does
	// not go together with a cap on address space.
	QOR_SKIP_UNDER_ASAN();
	TNH_CHILD(+[]() {
		unsigned long pages = 0, rss = 0;
		FILE *f = std::fopen("/proc/self/statm", "r");
		if (!f || std::fscanf(f, "%lu %lu", &pages, &rss) != 2)
			return 1;
		std::fclose(f);
		// The first statm field is the total program size in pages, taken as 4096 bytes each, and
		// 512UL << 20 adds 512 MiB. With 10000 pages the cap is 40960000 + 536870912 = 577830912
		// bytes.
		const rlim_t cap = pages * 4096UL + (512UL << 20);
		struct rlimit rl = {cap, cap};
		// Soft and hard limit are both set, so an unprivileged process cannot raise it again.
		if (setrlimit(RLIMIT_AS, &rl) != 0)
			return 1;
		return kt_net_alloc_failures();
	});
}
