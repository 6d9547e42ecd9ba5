// main()'s exit paths, run as separate container builds.
#include <gtest/gtest.h>

#include "support/run.h"

namespace {

const std::string banner = "[qor] container starting\n"
                           "[qor]   driver  = e1000e\n"
                           "[qor]   kernel  = 6.12.122\n";

std::string variant(const char *name)
{
	return std::string(QOR_VARIANT_DIR) + "/qor_variant_" + name;
}

TEST(Main, MissingInitModuleExits2BeforeDma)
{
	RunResult r = run_program(variant("noinit"));
	EXPECT_EQ(2, r.status);
	EXPECT_EQ(banner +
	          "[qor] FAIL: no init_module symbol - the driver's module_init()\n"
	          "[qor]       never produced an alias. check that -DMODULE is set\n"
	          "[qor]       and the driver object is actually linked (not GC'd).\n",
	          r.err);
}

TEST(Main, InitModuleResults)
{
	struct Case {
		const char *variant;
		int status;
		const char *tail;
	} cases[] = {
		{"enodev", 1, "[qor] init_module returned -19\n"},
		{"five", 1, "[qor] init_module returned 5\n"},
		{"zero", 0, "[qor] init_module returned 0\n[qor] container done\n"},
		{"zero_cleanup", 0, "[qor] init_module returned 0\n[qor] no device bound; calling cleanup_module()\n"
		                    "[variant] cleanup_module\n[qor] container done\n"},
	};
	for (const auto &c : cases) {
		RunResult r = run_program(variant(c.variant));
		EXPECT_EQ(c.status, r.status) << c.variant;
		EXPECT_EQ(banner + "[qor] calling init_module() - driver probe path begins here\n"
		                   "[variant] init_module\n" + c.tail,
		          r.err) << c.variant;
	}
}

} // namespace
