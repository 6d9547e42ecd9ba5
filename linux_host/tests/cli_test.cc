// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio's command line: what runs, what is refused with status 2, and
// the environment as fallback.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cli.h"

using qor_vfio::parse_args;
using qor_vfio::parse_bdf;
using qor_vfio::Parsed;
using qor_vfio::tap_name_problem;

namespace {

// Feeds made-up command lines and environment values to parse_args and checks the Parsed it
// returns. A status of -1 means the program is to run with opt filled in, 0 means the text asked
// for is in out, and 2 means a usage error is in err. The parse helper supplies the program name
// and hands the environment values over as arguments, so the real environment is not read here;
// the last test builds its own argv because it varies that name. parse_bdf and tap_name_problem
// are also called directly, to cover spellings the command-line tables leave out.
Parsed parse(std::initializer_list<const char *> args, const char *env_device = nullptr,
	     const char *env_tap = nullptr)
{
	std::vector<std::string> store{"qor-vfio"};
	for (const char *a : args)
		store.push_back(a);
	// The pointers are taken only once store is complete: a push_back that reallocates would move
	// the strings and leave earlier data() pointers dangling.
	std::vector<char *> argv;
	for (std::string &s : store)
		argv.push_back(s.data());
	// argv[argc] is null, as for main; the count passed below is store.size(), so it leaves this
	// entry out.
	argv.push_back(nullptr);
	return parse_args(static_cast<int>(store.size()), argv.data(), env_device, env_tap);
}

TEST(Cli, RunsWithTheChosenDeviceAndTap)
{
	// A null env_device or env_tap stands for an unset variable. The row with two empty strings
	// expects the same result as unset ones: no device and the TAP qor0.
	struct Case {
		std::initializer_list<const char *> args;
		const char *env_device, *env_tap;
		const char *device, *tap;
	} cases[] = {
		{{}, nullptr, nullptr, "", "qor0"},
		{{"--device", "0000:03:00.0", "--tap", "tap7"}, nullptr, nullptr, "0000:03:00.0", "tap7"},
		{{"--device=0000:03:00.0", "--tap=tap7"}, nullptr, nullptr, "0000:03:00.0", "tap7"},
		{{"-d", "03:00.0", "-t", "t"}, nullptr, nullptr, "0000:03:00.0", "t"},
		// sysfs spells the address in lowercase
		{{"-d", "0000:0A:1F.7"}, nullptr, nullptr, "0000:0a:1f.7", "qor0"},
		{{}, "0000:00:03.0", "envtap", "0000:00:03.0", "envtap"},
		{{"--tap", "argtap"}, "00:19.0", "envtap", "0000:00:19.0", "argtap"},
		{{}, "", "", "", "qor0"},
		// 15 bytes is the longest name the kernel keeps whole
		{{"--tap", "abcdefghijklmno"}, nullptr, nullptr, "", "abcdefghijklmno"},
	};
	for (const Case &c : cases) {
		// An option beats its variable, each on its own: with --tap argtap, QOR_TAP's envtap is
		// dropped while the device still comes from the environment, 00:19.0 being completed to
		// 0000:00:19.0.
		Parsed p = parse(c.args, c.env_device, c.env_tap);
		EXPECT_EQ(-1, p.status) << p.err;
		EXPECT_EQ("", p.out);
		EXPECT_EQ("", p.err);
		EXPECT_EQ(c.device, p.opt.device);
		EXPECT_EQ(c.tap, p.opt.tap);
		EXPECT_FALSE(p.opt.copy);
		EXPECT_FALSE(p.opt.no_msi);
	}
	// In -ct t the short options share one word: c takes no value, so t follows it and takes the
	// next word as its name.
	for (auto args : {std::initializer_list<const char *>{"--copy"}, {"-c", "-t", "t"}, {"-ct", "t"}})
		EXPECT_TRUE(parse(args, nullptr, nullptr).opt.copy);
	EXPECT_EQ(qor_vfio::McMode::automatic, parse({}).opt.multicast);
	// The last row gives the option twice: the later --multicast=auto replaces the earlier exact.
	struct Mode {
		std::initializer_list<const char *> args;
		qor_vfio::McMode mode;
	} modes[] = {
		{{"--multicast", "all"}, qor_vfio::McMode::all},
		{{"-m", "exact"}, qor_vfio::McMode::exact},
		{{"-m", "exact", "--multicast=auto"}, qor_vfio::McMode::automatic},
	};
	for (const Mode &m : modes)
		EXPECT_EQ(m.mode, parse(m.args).opt.multicast);
	Parsed n = parse({"--no-msi", "-c"}, nullptr, nullptr);
	EXPECT_TRUE(n.opt.no_msi && n.opt.copy) << n.err;
	// 0 can only mean that the option was absent, since --cpus 0 itself is refused as out of
	// range.
	struct Cpus {
		std::initializer_list<const char *> args;
		unsigned cpus;
	} cpus[] = {
		{{}, 0},
		{{"--cpus", "1"}, 1},
		{{"--cpus=4"}, 4},
		{{"--cpus", "64"}, 64},
	};
	for (const Cpus &c : cpus) {
		Parsed p = parse(c.args);
		EXPECT_EQ(-1, p.status) << p.err;
		EXPECT_EQ(c.cpus, p.opt.cpus);
	}
	// Without the option the count is 8, which is also the largest value --rings accepts.
	struct Rings {
		std::initializer_list<const char *> args;
		unsigned rings;
	} rings[] = {
		{{}, 8},
		{{"--rings", "1"}, 1},
		{{"--rings=8"}, 8},
	};
	for (const Rings &r : rings) {
		Parsed p = parse(r.args);
		EXPECT_EQ(-1, p.status) << p.err;
		EXPECT_EQ(r.rings, p.opt.rings);
	}
}

TEST(Cli, HelpAndVersionGoToStdoutAndEndWith0)
{
	Parsed h = parse({"--help"});
	EXPECT_EQ(0, h.status);
	EXPECT_EQ("", h.err);
	// find returning 0 means the output starts with this text, so the usage line has to change
	// together with the options.
	EXPECT_EQ(0u, h.out.find("usage: qor-vfio [--device BDF] [--tap NAME] [--copy] [--multicast MODE] [--no-msi] [--cpus N] [--rings N]\n"));
	EXPECT_NE(std::string::npos, h.out.find("SIGUSR1"));
	EXPECT_NE(std::string::npos, h.out.find("SIGTERM"));
	// help wins over what follows it
	EXPECT_EQ(h.out, parse({"-h", "--bogus"}).out);

	Parsed v = parse({"--version"});
	EXPECT_EQ(0, v.status);
	EXPECT_EQ("", v.err);
	// Only the start and the git marker are fixed, so the test holds whatever version number is
	// built in.
	EXPECT_EQ(0u, v.out.find("qor-vfio "));
	EXPECT_NE(std::string::npos, v.out.find(" (git "));
	EXPECT_EQ(v.out, parse({"-V"}).out);
}

TEST(Cli, UsageErrorsEndWith2AndSayWhy)
{
	// first_line is the reason alone, without its newline; the loop appends the pointer to the
	// help. Where the value came from the environment, the message names the variable (QOR_DEVICE,
	// QOR_TAP) instead of the option.
	struct Case {
		std::initializer_list<const char *> args;
		const char *env_device, *env_tap;
		const char *first_line;
	} cases[] = {
		{{"--bogus"}, nullptr, nullptr, "qor-vfio: unknown option --bogus"},
		{{"-x"}, nullptr, nullptr, "qor-vfio: unknown option -x"},
		{{"--help=yes"}, nullptr, nullptr, "qor-vfio: unknown option --help=yes"},
		{{"extra"}, nullptr, nullptr, "qor-vfio: unexpected argument extra"},
		{{"-t", "a", "extra"}, nullptr, nullptr, "qor-vfio: unexpected argument extra"},
		{{"--device"}, nullptr, nullptr, "qor-vfio: option --device needs a value"},
		{{"-t"}, nullptr, nullptr, "qor-vfio: option -t needs a value"},
		{{"--multicast", "some"}, nullptr, nullptr, "qor-vfio: --multicast some: auto, all or exact"},
		{{"--cpus", "0"}, nullptr, nullptr, "qor-vfio: --cpus 0: a number from 1 to 64"},
		{{"--cpus", "65"}, nullptr, nullptr, "qor-vfio: --cpus 65: a number from 1 to 64"},
		{{"--cpus", "-2"}, nullptr, nullptr, "qor-vfio: --cpus -2: a number from 1 to 64"},
		{{"--cpus", "2x"}, nullptr, nullptr, "qor-vfio: --cpus 2x: a number from 1 to 64"},
		{{"--cpus", ""}, nullptr, nullptr, "qor-vfio: --cpus : a number from 1 to 64"},
		{{"--rings", "0"}, nullptr, nullptr, "qor-vfio: --rings 0: a number from 1 to 8"},
		{{"--rings", "9"}, nullptr, nullptr, "qor-vfio: --rings 9: a number from 1 to 8"},
		{{"--device", "3:0.0"}, nullptr, nullptr,
		 "qor-vfio: --device 3:0.0: expected domain:bus:device.function as lspci -D prints it, e.g. 0000:03:00.0"},
		{{"--device", "0000:00:20.0"}, nullptr, nullptr,
		 "qor-vfio: --device 0000:00:20.0: device is 00-1f and function 0-7"},
		{{"--device", "0001:00:03.0"}, nullptr, nullptr,
		 "qor-vfio: --device 0001:00:03.0: only PCI domain 0000 can be driven"},
		{{}, "junk", nullptr,
		 "qor-vfio: QOR_DEVICE junk: expected domain:bus:device.function as lspci -D prints it, e.g. 0000:03:00.0"},
		{{"--tap", "abcdefghijklmnop"}, nullptr, nullptr,
		 "qor-vfio: --tap 'abcdefghijklmnop' is longer than 15 bytes: the kernel would refuse or shorten it"},
		{{"--tap", ""}, nullptr, nullptr, "qor-vfio: --tap '' is empty: the kernel would refuse or shorten it"},
		{{}, nullptr, "a/b",
		 "qor-vfio: QOR_TAP 'a/b' contains '/', ':' or white space: the kernel would refuse or shorten it"},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.args, c.env_device, c.env_tap);
		// The number rows pin the edges: 0 and 65 lie just outside 1 to 64, -2 is read as the
		// value of --cpus and not as another option, and 2x shows that digits followed by other
		// characters are refused whole.
		EXPECT_EQ(2, p.status) << c.first_line;
		EXPECT_EQ("", p.out);
		// the reason, then a pointer to the help, as GNU tools do
		EXPECT_EQ(std::string(c.first_line) + "\nTry 'qor-vfio --help' for more information.\n", p.err);
	}
}

TEST(Cli, AddressesAsLspciPrintsThem)
{
	// An empty out means the address is refused. The short form gains domain 0000, but the other
	// fields need their full width: 0000:00:3.0 fails for its one-digit device, and 0000:00:03.8
	// because functions end at 7.
	struct Case {
		const char *in, *out;
	} cases[] = {
		{"0000:00:03.0", "0000:00:03.0"}, {"00:03.0", "0000:00:03.0"}, {"ff:1f.7", "0000:ff:1f.7"},
		{"0000:00:03", ""},               {"0000:00:03.8", ""},        {"0000:00:3.0", ""},
		{"00000:00:03.0", ""},            {"0000:00:03.0 ", ""},       {"g0:00.0", ""},
		{"", ""},                         {"0000:00.03:0", ""},
	};
	for (const Case &c : cases) {
		std::string why;
		EXPECT_EQ(c.out, parse_bdf(c.in, &why)) << c.in;
		// why has to be filled exactly when the result is empty, so a caller can go by either one.
		EXPECT_EQ(*c.out == 0, !why.empty()) << c.in;
	}
}

TEST(Cli, TapNamesTheKernelWouldRefuseOrShorten)
{
	// name is a std::string, not a char pointer, so that the last row can carry a NUL inside its
	// three bytes. The literal with \xa0 is split in two because the hex escape would otherwise
	// take the b as a further digit.
	struct Case {
		std::string name;
		bool ok;
	} cases[] = {
		{"qor0", true},          {"a", true},        {"tap%d", true},           {"abcdefghijklmno", true},
		{"abcdefghijklmnop", false}, {"", false},    {".", false},              {"..", false},
		{"...", true},           {"a/b", false},     {"a:b", false},            {"a b", false},
		{"a\tb", false},         {"a\nb", false},    {"a\xa0" "b", false},      {std::string("a\0b", 3), false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.ok, tap_name_problem(c.name).empty()) << c.name;
}

TEST(Cli, SpeaksWithTheBinarysOwnName)
{
	// The directory part is dropped and the rest of argv[0] begins each message, so a binary
	// installed under another name points to its own help.
	std::string a0 = "/usr/bin/qor-vfio-vmxnet3", a1 = "--bogus";
	char *argv[] = {a0.data(), a1.data(), nullptr};
	Parsed p = parse_args(2, argv, nullptr, nullptr);
	EXPECT_EQ(2, p.status);
	EXPECT_EQ("qor-vfio-vmxnet3: unknown option --bogus\nTry 'qor-vfio-vmxnet3 --help' for more information.\n", p.err);
	a1 = "--version";
	// Assigning to a1 may move its buffer, so argv[1] is set again after each change.
	argv[1] = a1.data();
	p = parse_args(2, argv, nullptr, nullptr);
	EXPECT_EQ(0u, p.out.find("qor-vfio-vmxnet3 "));
	a1 = "--tap=x";
	argv[1] = a1.data();
	p = parse_args(2, argv, nullptr, nullptr);
	// The name is also kept in opt on a normal run, for use after parsing.
	EXPECT_EQ("qor-vfio-vmxnet3", p.opt.program);
}

}  // namespace
