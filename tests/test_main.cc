// SPDX-License-Identifier: GPL-2.0-only
// Linked into qor_tests: main() hands the whole run to GoogleTest.
#include <gtest/gtest.h>

extern "C" int kt_heap_reuses;

extern "C" int qor_test_main(int argc, char **argv)
{
#if defined(__SANITIZE_ADDRESS__)
	kt_heap_reuses = 0;
#endif
	testing::InitGoogleTest(&argc, argv);
	// The container starts threads; forked death tests must re-exec.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	return RUN_ALL_TESTS();
}
