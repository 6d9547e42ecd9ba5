// SPDX-License-Identifier: GPL-2.0-only
// The hosted driver's descriptor as the build generates it, and the order
// in which its modules come and go.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lx_driver.h"

extern "C" int e1000e__init_module(void);
extern "C" void e1000e__cleanup_module(void);

namespace {

TEST(DriverDesc, NamesTheModulesInOrderAndTheDriversIdTable)
{
	ASSERT_NE(&lx_driver_desc, nullptr);
	const struct lx_driver_desc &d = lx_driver_desc;
	EXPECT_STREQ(d.name, "e1000e");
	EXPECT_STREQ(lx_driver_name, "e1000e");
	ASSERT_EQ(d.module_count, 2u);
	// the library first: the driver's init uses it
	EXPECT_STREQ(d.modules[0].name, "dynamic_queue_limits");
	EXPECT_EQ(d.modules[0].init, nullptr);
	EXPECT_EQ(d.modules[0].exit, nullptr);
	EXPECT_STREQ(d.modules[1].name, "e1000e");
	EXPECT_EQ(d.modules[1].init, &e1000e__init_module);
	EXPECT_EQ(d.modules[1].exit, &e1000e__cleanup_module);

	// the driver's own table: every entry a concrete Intel device, the
	// 82574L among them, up to the zero entry
	ASSERT_NE(d.pci_ids, nullptr);
	unsigned n = 0, found = 0;
	for (const lx_pci_id *id = d.pci_ids; id->vendor; id++, n++) {
		EXPECT_EQ(id->vendor, 0x8086u);
		EXPECT_EQ(id->subvendor, 0xFFFFFFFFu);
		found += id->device == 0x10d3;
	}
	EXPECT_EQ(found, 1u);
	EXPECT_EQ(n, 115u);  // as registration counts it ("id_table entries")
}

std::vector<std::string> g_trace;
int g_fail_at = -1;

template <int N> int fake_init()
{
	g_trace.push_back("init" + std::to_string(N));
	return N == g_fail_at ? -N - 1 : 0;
}
template <int N> void fake_exit()
{
	g_trace.push_back("exit" + std::to_string(N));
}

TEST(DriverDesc, ModulesInitInOrderAndAFailureUnwindsTheOnesBefore)
{
	// module 1 has no init, module 2 no exit
	const lx_module mods[] = {
		{"m0", fake_init<0>, fake_exit<0>},
		{"m1", nullptr, fake_exit<1>},
		{"m2", fake_init<2>, nullptr},
		{"m3", fake_init<3>, fake_exit<3>},
	};
	struct Case {
		int fail_at;
		int rc;
		std::vector<std::string> trace;
	} cases[] = {
		{-1, 0, {"init0", "init2", "init3"}},
		{0, -1, {"init0"}},
		{2, -3, {"init0", "init2", "exit1", "exit0"}},
		{3, -4, {"init0", "init2", "init3", "exit1", "exit0"}},
	};
	for (const Case &c : cases) {
		g_trace.clear();
		g_fail_at = c.fail_at;
		EXPECT_EQ(lx_modules_init(mods, 4), c.rc) << c.fail_at;
		EXPECT_EQ(g_trace, c.trace) << c.fail_at;
	}
	g_trace.clear();
	lx_modules_exit(mods, 4);
	EXPECT_EQ(g_trace, (std::vector<std::string>{"exit3", "exit1", "exit0"}));
}

// 8139cp's name is no C identifier: its module's symbols carry _8139cp,
// the descriptor and the module record its own name.
TEST(DriverDesc, ANameStartingWithADigitNamesSymbolsByItsIdentifier)
{
	const std::string path = std::string(QOR_VARIANT_DIR) + "/../8139cp/desc/lx_driver_desc.c";
	std::ifstream in(path);
	ASSERT_TRUE(in) << path;
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string text = ss.str();
	for (const char *want : {"struct module _8139cp__this_module = { .name = \"8139cp\" };\n",
	                         "\t{ \"mii\", NULL, NULL },\n\t{ \"bitrev\", NULL, NULL },\n"
	                         "\t{ \"8139cp\", _8139cp__init_module, _8139cp__cleanup_module },\n",
	                         "\t.name = \"8139cp\",\n", "const char lx_driver_name[] = \"8139cp\";\n"})
		EXPECT_NE(std::string::npos, text.find(want)) << want << "\n" << text;
}

} // namespace
