// SPDX-License-Identifier: GPL-2.0-only
// The bind helper against a sysfs tree of files: what it writes, what it
// reports, and what it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Runs the bind helper under sh against a temporary directory laid out like /sys, then checks its
// exit status, its output and the files it wrote. A test makes a Tree, fills it with add or by
// hand, starts the helper with run, which passes the root in QOR_SYSFS, and looks at what was
// written with read. The files are plain ones: a write to unbind or drivers_probe leaves its text
// behind but moves no driver link. So binding a function held by another driver ends with status 1
// here even when each write was made. The destructor removes the whole tree.
struct Tree {
	fs::path root;
	Tree()
	{
		// mkdtemp replaces the X's in place, so the template has to be a writable array.
		char tmpl[] = "/tmp/qor-devbind.XXXXXX";
		root = mkdtemp(tmpl);
		// The driver directories must exist beforehand: the driver links point at them, and a
		// write to their unbind file cannot create a missing directory.
		fs::create_directories(root / "bus/pci/drivers/vfio-pci");
		fs::create_directories(root / "bus/pci/drivers/e1000e");
	}
	~Tree() { fs::remove_all(root); }
	// A null driver or group leaves out that link, which the helper reports as none.
	void add(const std::string &name, const char *cls, const char *driver, const char *group)
	{
		fs::path d = root / "bus/pci/devices" / name;
		fs::create_directories(d);
		std::ofstream(d / "vendor") << "0x8086\n";
		std::ofstream(d / "device") << "0x10d3\n";
		std::ofstream(d / "class") << cls << "\n";
		if (driver)
			fs::create_directory_symlink(root / "bus/pci/drivers" / driver, d / "driver");
		if (group) {
			fs::path g = root / "kernel/iommu_groups" / group;
			fs::create_directories(g / "devices");
			fs::create_directory_symlink(g, d / "iommu_group");
			// The group links back to its functions, as in sysfs, so the members can be found from
			// either end.
			fs::create_directory_symlink(d, g / "devices" / name);
		}
	}
	std::string read(const std::string &rel)
	{
		// A file that was not written reads as an empty string, so a missing write shows up as a
		// failed comparison.
		std::ifstream f(root / rel);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
	// the helper's status and its stdout and stderr together
	int run(const std::string &args, std::string *out)
	{
		// args is pasted in unquoted, so the shell splits it into words; 2>&1 puts error messages
		// into the same pipe as the normal output.
		std::string cmd = "QOR_SYSFS=" + root.string() + " sh " QOR_DEVBIND " " + args + " 2>&1";
		FILE *p = popen(cmd.c_str(), "r");
		char buf[512];
		out->clear();
		while (size_t n = fread(buf, 1, sizeof buf, p))
			out->append(buf, n);
		int st = pclose(p);
		// -1 stands for a helper that did not exit by itself, for example one killed by a signal;
		// no exit status can equal it.
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
};

TEST(DevBind, StatusListsNetworkFunctions)
{
	Tree t;
	t.add("0000:00:03.0", "0x020000", "vfio-pci", "3");
	// This class is not a network one, so the plain status call skips the function, while naming
	// its address, in either case of letters, still prints it.
	t.add("0000:00:1f.2", "0x010601", "e1000e", "9");
	t.add("0000:00:19.0", "0x020000", nullptr, nullptr);
	std::string out;
	EXPECT_EQ(0, t.run("status", &out));
	EXPECT_EQ("0000:00:03.0 8086:10d3 driver=vfio-pci iommu_group=3 vfio=- if=-\n"
		  "0000:00:19.0 8086:10d3 driver=none iommu_group=none vfio=- if=-\n",
		  out);
	EXPECT_EQ(0, t.run("status 00:1F.2", &out));
	EXPECT_EQ("0000:00:1f.2 8086:10d3 driver=e1000e iommu_group=9 vfio=- if=-\n", out);
}

TEST(DevBind, BindWritesTheOverrideAndNamesTheVfioNode)
{
	Tree t;
	t.add("0000:00:03.0", "0x020000", "vfio-pci", "3");
	// Added without a group, because group 4 is put together by hand below; without that link the
	// bind would stop at the missing IOMMU group before writing anything.
	t.add("0000:00:03.1", "0x020000", "e1000e", nullptr);
	std::string out;
	// already there: reported, the group's node named
	EXPECT_EQ(0, t.run("bind 0000:00:03.0", &out));
	EXPECT_EQ("qor-devbind: 0000:00:03.0 -> vfio-pci, /dev/vfio/3\n", out);

	// held by e1000e: override, unbind, re-probe, in that order of files; a
	// tree of plain files binds nothing, which is reported
	fs::create_directories(t.root / "kernel/iommu_groups/4/devices");
	fs::create_directory_symlink(t.root / "kernel/iommu_groups/4", t.root / "bus/pci/devices/0000:00:03.1/iommu_group");
	EXPECT_EQ(1, t.run("bind 0000:00:03.1", &out));
	EXPECT_EQ("qor-devbind: 0000:00:03.1: bound to e1000e, not vfio-pci, after the re-probe\n", out);
	// These three files show that each step was taken although the bind is reported as failed: the
	// override names the driver, and the other two hold the function's address.
	EXPECT_EQ("vfio-pci\n", t.read("bus/pci/devices/0000:00:03.1/driver_override"));
	EXPECT_EQ("0000:00:03.1\n", t.read("bus/pci/drivers/e1000e/unbind"));
	EXPECT_EQ("0000:00:03.1\n", t.read("bus/pci/drivers_probe"));
}

TEST(DevBind, RefusesWhatCannotBeBound)
{
	Tree t;
	// The function exists but has no group, so its bind passes the address and existence checks
	// and fails on the group.
	t.add("0000:00:03.0", "0x020000", nullptr, nullptr);
	struct Case {
		const char *args;
		// 1 is for a request that could not be carried out, 2 for a command line that was not
		// understood.
		int status;
		const char *said;
	} cases[] = {
		{"bind 0000:00:04.0", 1, "qor-devbind: 0000:00:04.0: no such PCI function (lspci -D lists them)\n"},
		{"bind 3.0", 1, "qor-devbind: 3.0: expected domain:bus:device.function as lspci -D prints it\n"},
		{"bind 0000:00:03.0", 1,
		 "qor-devbind: 0000:00:03.0: no IOMMU group: turn the IOMMU on (intel_iommu=on)\n"},
		{"frobnicate", 2, "qor-devbind: unknown command frobnicate\nTry 'qor-devbind --help' for more information.\n"},
		// the whole output: one line, nothing from sed
		{"status 99:00.0", 1, "qor-devbind: 0000:99:00.0: no such PCI function (lspci -D lists them)\n"},
		{"unbind 0000:00:04.0", 1, "qor-devbind: 0000:00:04.0: no such PCI function (lspci -D lists them)\n"},
	};
	for (const Case &c : cases) {
		std::string out;
		EXPECT_EQ(c.status, t.run(c.args, &out)) << c.args;
		EXPECT_EQ(c.said, out) << c.args;
	}
}

TEST(DevBind, AFunctionWhoseInterfaceIsUpNeedsForce)
{
	Tree t;
	t.add("0000:00:19.0", "0x020000", "e1000e", "5");
	fs::create_directories(t.root / "bus/pci/devices/0000:00:19.0/net/eno1");
	// The lowest bit of flags is IFF_UP: 0x1003 is an interface that is up, 0x1002 further down is
	// the same one taken down.
	std::ofstream(t.root / "bus/pci/devices/0000:00:19.0/net/eno1/flags") << "0x1003\n";
	std::string out;
	EXPECT_EQ(0, t.run("status 0000:00:19.0", &out));
	EXPECT_EQ("0000:00:19.0 8086:10d3 driver=e1000e iommu_group=5 vfio=- if=eno1\n", out);
	EXPECT_EQ(1, t.run("bind 0000:00:19.0", &out));
	EXPECT_EQ("qor-devbind: 0000:00:19.0: its interface eno1 is up (a connection over it would drop): take it "
		  "down first (ip link set dev eno1 down), or --force\n",
		  out);
	// The refusal has to come before the first write, or a refused function would keep an override
	// that takes effect at a later probe.
	EXPECT_FALSE(fs::exists(t.root / "bus/pci/devices/0000:00:19.0/driver_override"));
	// with --force it goes ahead (and the tree of files binds nothing)
	EXPECT_EQ(1, t.run("bind --force 0000:00:19.0", &out));
	EXPECT_EQ("vfio-pci\n", t.read("bus/pci/devices/0000:00:19.0/driver_override"));
	// down: no --force needed
	std::ofstream(t.root / "bus/pci/devices/0000:00:19.0/net/eno1/flags") << "0x1002\n";
	// The status is 1 again, so the text tells the cases apart: the re-probe message means the
	// check for a running interface let the bind through.
	EXPECT_EQ(1, t.run("bind 0000:00:19.0", &out));
	EXPECT_EQ(0u, out.find("qor-devbind: 0000:00:19.0: bound to e1000e, not vfio-pci")) << out;
}

// a virtio NIC's interface sits under its virtio device, not the function
TEST(DevBind, AVirtioFunctionsInterfaceIsFoundAndGuarded)
{
	Tree t;
	t.add("0000:00:04.0", "0x020000", "e1000e", "4");
	// One level deeper than in the test above, where net sits directly in the function's
	// directory.
	fs::path net = t.root / "bus/pci/devices/0000:00:04.0/virtio1/net/enp0s4";
	fs::create_directories(net);
	std::ofstream(net / "flags") << "0x1003\n";
	std::string out;
	EXPECT_EQ(0, t.run("status 0000:00:04.0", &out));
	EXPECT_EQ("0000:00:04.0 8086:10d3 driver=e1000e iommu_group=4 vfio=- if=enp0s4\n", out);
	EXPECT_EQ(1, t.run("bind 0000:00:04.0", &out));
	EXPECT_EQ(0u, out.find("qor-devbind: 0000:00:04.0: its interface enp0s4 is up")) << out;
	EXPECT_FALSE(fs::exists(t.root / "bus/pci/devices/0000:00:04.0/driver_override"));
}

TEST(DevBind, APersistentTapIsReusedAndAnotherInterfaceRefused)
{
	Tree t;
	fs::create_directories(t.root / "class/net/qor0");
	// tun_flags is what tells the two interfaces apart: qor0 has it and eth0 does not.
	std::ofstream(t.root / "class/net/qor0/tun_flags") << "0x1002\n";
	fs::create_directories(t.root / "class/net/eth0");
	std::string out;
	EXPECT_EQ(0, t.run("tap qor0", &out));
	EXPECT_EQ("qor-devbind: TAP qor0 is there\n", out);
	EXPECT_EQ(1, t.run("tap eth0", &out));
	EXPECT_EQ("qor-devbind: eth0: an interface that is no TAP has that name: choose another (QOR_TAP)\n", out);
	// With no name given it is a usage error, hence 2 and not 1.
	EXPECT_EQ(2, t.run("tap", &out));
}

TEST(DevBind, UnbindClearsTheOverride)
{
	Tree t;
	t.add("0000:00:03.0", "0x020000", "vfio-pci", "3");
	std::string out;
	EXPECT_EQ(0, t.run("unbind 0000:00:03.0", &out));
	// A lone newline is how sysfs takes an empty override; the probe that follows can then match
	// the function to its usual driver again.
	EXPECT_EQ("\n", t.read("bus/pci/devices/0000:00:03.0/driver_override"));
	EXPECT_EQ("0000:00:03.0\n", t.read("bus/pci/drivers/vfio-pci/unbind"));
	EXPECT_EQ("0000:00:03.0\n", t.read("bus/pci/drivers_probe"));
}

}  // namespace
