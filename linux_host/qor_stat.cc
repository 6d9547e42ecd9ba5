// SPDX-License-Identifier: GPL-2.0-only
// qor-stat: reads a qor-vfio instance's statistics socket and prints the
// snapshot as a table, or as the JSON it is.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "stat_json.h"
#include "stat_socket.h"

namespace {

// Finds the socket of one serving instance, connects to it, reads its answer until the peer
// closes, and prints the parsed JSON either re-indented or as a table. The socket path comes from
// the option, from a normalised PCI address, or from the sole instance found. Bad usage exits with
// 2, a failed connection, read or parse with 1, and success with 0.
const char kUsage[] =
	"usage: qor-stat [--json] [--socket PATH] [BDF]\n"
	"\n"
	"Prints the statistics of the qor-vfio instance driving the PCI function\n"
	"BDF (as lspci -D prints it; 03:00.0 means domain 0000; without it, the\n"
	"one instance that serves): the driver's\n"
	"ethtool statistics, the ring's counters, the link, the negotiated ring\n"
	"features, the driver and the versions.\n"
	"\n"
	"  -j, --json         the snapshot as JSON, as the socket answers it\n"
	"  -s, --socket PATH  the socket (default $RUNTIME_DIRECTORY or /run/qor,\n"
	"                     then BDF.sock)\n"
	"  -h, --help         this text\n";

int usage_error(const std::string &what)
{
	fprintf(stderr, "qor-stat: %s\nTry 'qor-stat --help' for more information.\n", what.c_str());
	return 2;
}

// 03:00.0 is 0000:03:00.0; sysfs spells hex in lower case
std::string canon_bdf(std::string s)
{
	// tolower() is undefined for negative values, which a plain char can hold, hence the cast to
	// unsigned char.
	for (char &c : s)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	// Seven characters is the length of an address without its domain; any other length passes
	// through unchanged.
	if (s.size() == 7)
		s = "0000:" + s;
	return s;
}

}  // namespace

int main(int argc, char **argv)
{
	const option longs[] = {{"json", no_argument, nullptr, 'j'},
				{"socket", required_argument, nullptr, 's'},
				{"help", no_argument, nullptr, 'h'},
				{nullptr, 0, nullptr, 0}};
	bool json = false;
	std::string path;
	opterr = 0;
	// The plus stops parsing at the first non-option, so "03:00.0 --json" ends as an unexpected
	// argument. The colon makes a missing value return ':' instead of '?', and opterr 0 leaves the
	// messages to this code.
	for (int c; (c = getopt_long(argc, argv, "+:js:h", longs, nullptr)) != -1;) {
		switch (c) {
		case 'j':
			json = true;
			break;
		case 's':
			path = optarg;
			break;
		case 'h':
			fputs(kUsage, stdout);
			return 0;
		case ':':
			return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
		default:
			return usage_error(std::string("unknown option ") + argv[optind - 1]);
		}
	}
	if (optind + 1 < argc)
		return usage_error(std::string("unexpected argument ") + argv[optind + 1]);
	// A path given by option takes precedence, and the address is then not consulted.
	if (path.empty()) {
		std::string bdf;
		if (optind < argc) {
			bdf = canon_bdf(argv[optind]);
		} else {
			// without an address, the one instance there is
			std::vector<std::string> all = qor_vfio::stat_instances();
			if (all.size() != 1) {
				std::string names;
				for (const std::string &n : all)
					names += " " + n;
				if (all.empty()) {
					fprintf(stderr, "qor-stat: no qor-vfio instance serves (no socket in %s): "
							"start one (systemctl start qor-vfio@BDF)\n",
						qor_vfio::stat_socket_dir().c_str());
					return 1;
				}
				return usage_error("which instance? name one of" + names);
			}
			bdf = all[0];
		}
		path = qor_vfio::stat_socket_path(bdf);
	}

	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	// Equality is refused too, since the terminating zero, already present in the cleared sa,
	// needs the last byte.
	if (path.size() >= sizeof sa.sun_path)
		return usage_error(path + ": longer than a socket path may be");
	memcpy(sa.sun_path, path.c_str(), path.size());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
		// Saved first, because later library calls may change errno before the hint is chosen.
		int e = errno;
		fprintf(stderr, "qor-stat: %s: %s: %s\n", path.c_str(), strerror(e),
			e == ENOENT || e == ECONNREFUSED ? "is qor-vfio serving that function? (systemctl status qor-vfio@BDF)"
			: e == EACCES ? "run it as root, or as a member of the socket's group"
				      : "see qor-stat --help");
		return 1;
	}
	std::string text;
	char buf[4096];
	// A stream read may return only part of the answer, so pieces are gathered until read() gives
	// 0 at the peer's close.
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fprintf(stderr, "qor-stat: %s: %s\n", path.c_str(), strerror(errno));
			return 1;
		}
		text.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	// With exceptions turned off, malformed text yields a discarded value, which the next check
	// turns into an error message.
	qor_vfio::Json j = qor_vfio::Json::parse(text, nullptr, false);
	if (j.is_discarded() || !j.is_object()) {
		fprintf(stderr, "qor-stat: %s: the answer is not a JSON object (a qor-vfio of another version?)\n",
			path.c_str());
		return 1;
	}
	// The temporary strings live until fputs() returns, so their c_str() pointers stay valid for
	// the call.
	fputs(json ? (j.dump(1) + "\n").c_str() : qor_vfio::stat_table(j).c_str(), stdout);
	return 0;
}
