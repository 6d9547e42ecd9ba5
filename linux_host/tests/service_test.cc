// SPDX-License-Identifier: GPL-2.0-only
// The service manager's notifications, the statistics socket and its JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sd_notify.h"
#include "stat_json.h"
#include "stat_socket.h"

using namespace qor_vfio;
namespace fs = std::filesystem;

namespace {

// Scratch directory for one test, removed with everything in it. Declare it before any server that
// uses it: locals are destroyed in reverse order, so the server goes first while its path still
// exists.
struct TmpDir {
	fs::path p;
	TmpDir()
	{
		// mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
		char t[] = "/tmp/qor-svc.XXXXXX";
		p = mkdtemp(t);
	}
	~TmpDir() { fs::remove_all(p); }
};

// a datagram socket bound at addr (path bytes, a NUL first when abstract)
int dgram_bound(const std::string &addr)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, addr.data(), addr.size());
	// The length covers just the bytes of addr. For an abstract name every byte counted belongs to
	// the name, so passing sizeof sa would bind a longer one, padded with NULs.
	EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa),
			  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size())));
	return fd;
}

std::string recv_one(int fd)
{
	char buf[512];
	// A local datagram is already queued when its send returns, so there is nothing to wait for; a
	// message that was not sent shows as "(nothing)" instead of hanging the test.
	ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
	return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
}

TEST(Notify, OneDatagramToThePathOrTheAbstractName)
{
	TmpDir d;
	std::string path = (d.p / "notify").string();
	// The NUL is built by count because a literal starting with one would convert to an empty
	// string. The pid keeps parallel runs apart.
	std::string abstract = std::string(1, '\0') + "qor-test-" + std::to_string(getpid());
	struct Case {
		std::string env, bound;
	} cases[] = {{path, path}, {"@" + abstract.substr(1), abstract}};
	for (const Case &c : cases) {
		int fd = dgram_bound(c.bound);
		Notifier n(c.env, 30000000);
		EXPECT_TRUE(n.active()) << c.env;
		EXPECT_EQ(30000000u, n.watchdog_us());
		EXPECT_TRUE(n.send("READY=1\nSTATUS=serving"));
		EXPECT_EQ("READY=1\nSTATUS=serving", recv_one(fd));
		EXPECT_TRUE(n.send("WATCHDOG=1"));
		EXPECT_EQ("WATCHDOG=1", recv_one(fd));
		close(fd);
	}
}

TEST(Notify, NoManagerNoMessages)
{
	// unset, relative, or a manager that went away
	for (const char *env : {"", "relative/sock", "/nonexistent/qor-notify"}) {
		Notifier n(env);
		EXPECT_FALSE(n.send("READY=1")) << env;
	}
}

TEST(Notify, TheWatchdogIsForTheProcessTheManagerNamed)
{
	struct Case {
		const char *usec, *pid;
		unsigned long long want;
	} cases[] = {
		{"30000000", nullptr, 30000000}, {"30000000", "self", 30000000}, {"30000000", "1", 0}, {nullptr, nullptr, 0},
	};
	for (const Case &c : cases) {
		std::string pid = c.pid && std::string(c.pid) == "self" ? std::to_string(getpid()) : c.pid ? c.pid : "";
		// A null case must unset the variable: otherwise the last case would still see the
		// 30000000 of the one before and not get 0.
		c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
		c.pid ? setenv("WATCHDOG_PID", pid.c_str(), 1) : unsetenv("WATCHDOG_PID");
		EXPECT_EQ(c.want, Notifier::from_env().watchdog_us()) << (c.usec ? c.usec : "-") << " " << pid;
	}
	unsetenv("WATCHDOG_USEC");
	unsetenv("WATCHDOG_PID");
}

// Groups arrive here in another order than the output has: ring comes before link, yet is expected
// after features. Text goes in the last argument, numbers in the one before it.
void fake_snapshot(lx_stat_fn fn, void *ctx)
{
	fn(ctx, "device", "pci", 0, "0000:00:03.0");
	fn(ctx, "ring", "rx_frames", 12, nullptr);
	fn(ctx, "features", "wake", 1, nullptr);
	fn(ctx, "features", "big", 1, nullptr);
	fn(ctx, "link", "carrier", 1, nullptr);
	fn(ctx, "link", "speed_mbps", 1000, nullptr);
	// 2^40 does not fit in 32 bits, so a narrowed counter would show.
	fn(ctx, "driver", "tx_packets", 1ULL << 40, nullptr);
	fn(ctx, "driver", "rx_packets", 7, nullptr);
}

TEST(StatJson, GroupsInOrderWithTheirTypes)
{
	Json extra = Json::object();
	// This key lands inside the "device" group, ahead of "pci", and is separate from the
	// snapshot's own "driver" group.
	extra["driver"] = "e1000e";
	Json j = stat_json(fake_snapshot, extra);
	EXPECT_EQ(R"({"device":{"driver":"e1000e","pci":"0000:00:03.0"},"link":{"carrier":true,"speed_mbps":1000},)"
		  R"("features":["wake","big"],"ring":{"rx_frames":12},"driver":{"tx_packets":1099511627776,"rx_packets":7}})",
		  j.dump());
	EXPECT_EQ("device.driver      e1000e\n"
		  "device.pci         0000:00:03.0\n"
		  "link.carrier       true\n"
		  "link.speed_mbps    1000\n"
		  "features           wake big\n"
		  "ring.rx_frames     12\n"
		  "driver.tx_packets  1099511627776\n"
		  "driver.rx_packets  7\n",
		  stat_table(j));
}

// Reads until the server closes the connection, so a reply split over several reads still comes
// back whole. On a failed connect it returns an empty string and the errno, saved before close can
// change it.
std::string read_socket(const std::string &path, int *err)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path.c_str(), path.size());
	*err = 0;
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
		*err = errno;
		close(fd);
		return "";
	}
	std::string s;
	char buf[256];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

TEST(StatSocket, AnswersEachConnectionThenGoesAway)
{
	TmpDir d;
	std::string path = (d.p / "qor/0000:00:03.0.sock").string();
	int answers = 0;
	{
		std::string err;
		// The counter moves once per call, so replies 1 and 2 prove that the text is made anew for
		// each connection.
		StatServer s(path, [&answers] { return "{\"n\":" + std::to_string(++answers) + "}\n"; }, &err);
		ASSERT_EQ("", err);
		struct stat st;
		ASSERT_EQ(0, stat(path.c_str(), &st));
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(0660u, st.st_mode & 0777);
		int e;
		EXPECT_EQ("{\"n\":1}\n", read_socket(path, &e));
		EXPECT_EQ("{\"n\":2}\n", read_socket(path, &e));
	}
	EXPECT_FALSE(fs::exists(path));
	int e;
	read_socket(path, &e);
	EXPECT_EQ(ENOENT, e);
}

TEST(StatSocket, AStaleSocketIsReplacedAndTheDirectoryComesFromTheUnit)
{
	TmpDir d;
	// The variable may hold a list separated by colons; the first entry is the one used.
	setenv("RUNTIME_DIRECTORY", (d.p.string() + ":/elsewhere").c_str(), 1);
	std::string path = stat_socket_path("0000:00:03.0");
	unsetenv("RUNTIME_DIRECTORY");
	EXPECT_EQ(d.p.string() + "/0000:00:03.0.sock", path);
	EXPECT_EQ("/run/qor/0000:00:03.0.sock", stat_socket_path("0000:00:03.0"));
	{
		// a socket nobody listens on, as a killed instance leaves it
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		memcpy(sa.sun_path, path.c_str(), path.size());
		ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
		// Closing leaves the socket file behind, and a plain bind to that path would fail with
		// EADDRINUSE.
		close(fd);
	}
	std::string err;
	StatServer s(path, [] { return std::string("x"); }, &err);
	EXPECT_EQ("", err);
	int e;
	EXPECT_EQ("x", read_socket(path, &e));
	// the instances there: the serving one, not other files
	std::ofstream((d.p / "notes.sock.txt").string()) << "x";
	setenv("RUNTIME_DIRECTORY", d.p.c_str(), 1);
	EXPECT_EQ(std::vector<std::string>{"0000:00:03.0"}, stat_instances());
	unsetenv("RUNTIME_DIRECTORY");
	std::string err2;
	// Two directory levels are missing here, unlike the single "qor" level the server created in
	// the test above, so the error text must be filled in.
	StatServer bad((d.p / "missing/deeper/x.sock").string(), [] { return std::string(); }, &err2);
	EXPECT_NE(std::string::npos, err2.find("No such file or directory")) << err2;
}

}  // namespace
