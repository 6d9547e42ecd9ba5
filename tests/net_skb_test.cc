// Socket buffers: sizes, data-area operations, fragments and the fatal
// misuses, through the kernel-side cases of tests/kernel/kt_skb.c.
#include <gtest/gtest.h>

#include "ktest.h"

extern "C" {
void kt_skb_put_over(void);
void kt_skb_push_under(void);
void kt_skb_expand_shared(void);
void kt_skb_pull_into_frags(void);
int kt_skb_fragments(void);
int kt_skb_pad_nonlinear_frees(void);
int kt_skb_drop_after_last_user(void);
}

KTEST(NetSkb, skb_alloc_sizes)
KTEST(NetSkb, skb_netdev_alloc)
KTEST(NetSkb, skb_put_push_pull_trim)
KTEST(NetSkb, skb_users)
KTEST(NetSkb, skb_pad)
KTEST(NetSkb, skb_expand_head)
KTEST(NetSkb, skb_eth_type_trans)
KTEST(NetSkb, skb_copy_bits_linear)

TEST(NetSkb, FragmentsCopyAndRelease)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_skb_fragments());
	std::string err = testing::internal::GetCapturedStderr();
	// pskb_may_pull past the linear part and skb_put on a nonlinear buffer
	EXPECT_NE(err.find("[lx_net] __pskb_pull_tail on a nonlinear skb: not supported, dropping\n"),
		  std::string::npos) << err;
	EXPECT_NE(err.find("[lx_net] skb_put on a nonlinear skb\n"), std::string::npos) << err;
}

TEST(NetSkb, DropAfterLastUserIsReported)
{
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
	const struct {
		void (*fn)(void);
		const char *text;
	} cases[] = {
		{ kt_skb_put_over, "LX_UNIMPL: skb_put: over panic \\(tail past end\\)" },
		{ kt_skb_push_under, "LX_UNIMPL: skb_push: under panic" },
		{ kt_skb_expand_shared, "LX_UNIMPL: pskb_expand_head on a shared skb" },
		{ kt_skb_pull_into_frags, "LX_UNIMPL: skb_pull: pulled bytes beyond the linear area" },
	};
	for (const auto &c : cases)
		EXPECT_EXIT(c.fn(), testing::ExitedWithCode(42), c.text);
}
