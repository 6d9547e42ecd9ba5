// SPDX-License-Identifier: GPL-2.0-only
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <linux/if.h>
#include <unistd.h>

#include "vfio_host.h"

// the driver and the kernel headers the binary is built with (kernel side;
// absent from the unit tests, which link no kernel side)
extern "C" {
// Weak, so a link without the kernel side still succeeds and leaves the address null. The
// --version case in parse_args tests that address before it reads the text.
extern const char lx_driver_name[] __attribute__((weak));
extern const char lx_kernel_release[] __attribute__((weak));
}

namespace qor_vfio {

// generated at build time (qor_version.cc)
extern const char kQorVersion[];
extern const char kQorGitDescribe[];

namespace {

// Written only by lx_host_args, and only when parsing says to go on; until then readers get the
// defaults of struct Options. There is no lock, so it has to be set before other threads read it.
Options g_options;

const char kUsageRest[] =
	"\n"
	"Runs the qor driver container on a PCI function bound to vfio-pci (the\n"
	"IOMMU confines its DMA) and bridges its network interface to a TAP device.\n"
	"\n"
	"  -d, --device BDF  the PCI function to drive, as lspci -D prints it\n"
	"                    (0000:03:00.0; 03:00.0 means domain 0000); default\n"
	"                    $QOR_DEVICE, else the first vfio-pci function the\n"
	"                    driver matches\n"
	"  -t, --tap NAME    the TAP device that plays the host's network (default\n"
	"                    $QOR_TAP, else qor0); a persistent TAP is reused\n"
	"  -c, --copy        copy frames through the ring's slots: the NIC reads\n"
	"                    and writes only the driver's own buffers\n"
	"  -m, --multicast MODE  how the NIC's multicast filter follows the groups\n"
	"                    joined on the TAP: auto (default: the exact list where\n"
	"                    the kernel reports joins, else all multicast), all, or\n"
	"                    exact (the list as it is at each change of the TAP)\n"
	"      --no-msi      refuse MSI and MSI-X, as Linux's pci=nomsi: the\n"
	"                    driver falls back to its legacy INTx line\n"
	"      --cpus N      report only the first N of the CPUs the process may\n"
	"                    run on (default: all of them): the driver sizes its\n"
	"                    queues for N; the threads still run on every one\n"
	"      --rings N     at most N rings to the container, each with a TAP queue\n"
	"                    of its own, one per queue pair (default 8; 1: one\n"
	"                    ring carries every queue)\n"
	"  -h, --help        this text\n"
	"  -V, --version     qor's version, the driver and the kernel release\n"
	"\n"
	"Statistics: while serving, the socket /run/qor/BDF.sock answers the driver's\n"
	"statistics (its ethtool -S counters), the ring counters and the link as\n"
	"JSON; qor-stat BDF prints them.\n"
	"Signals: SIGUSR1 writes the same statistics as name=value lines to the log,\n"
	"without stopping traffic; SIGTERM or SIGINT stop the container.\n"
	"Under systemd (Type=notify) it reports readiness, status and watchdog\n"
	"pings; see qor-vfio(8).\n"
	"Bind a function with: qor-devbind bind BDF\n"
	"Exit status: 0 stopped, or no usable device; 1 the device, the TAP or the\n"
	"memory could not be had (the log line says what to do); 2 usage error;\n"
	"42 the driver called a kernel function the container lacks.\n";

// prog appears twice because the synopsis has two forms; the second line is indented by seven
// blanks to line up under the text after "usage: ".
std::string usage(const std::string &prog)
{
	return "usage: " + prog + " [--device BDF] [--tap NAME] [--copy] [--multicast MODE] [--no-msi] [--cpus N] [--rings N]\n       " + prog + " --help | --version\n" +
	       kUsageRest;
}

// long options without a short one
constexpr int kNoMsi = 256;
constexpr int kCpus = 257;
constexpr int kRings = 258;

// With a null flag getopt_long returns the last field, so a long option that shares a letter with
// a short one lands in the same case of parse_args. The three without a letter start at 256, above
// every character value. The all-null entry ends the table, as getopt_long requires.
const option kLong[] = {
	{"device", required_argument, nullptr, 'd'},
	{"tap", required_argument, nullptr, 't'},
	{"copy", no_argument, nullptr, 'c'},
	{"multicast", required_argument, nullptr, 'm'},
	{"no-msi", no_argument, nullptr, kNoMsi},
	{"cpus", required_argument, nullptr, kCpus},
	{"rings", required_argument, nullptr, kRings},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

// The result holds default options, not the ones read so far, so a caller must look at status
// before it uses opt.
Parsed usage_error(const std::string &prog, const std::string &what)
{
	Parsed p;
	p.status = 2;
	p.err = prog + ": " + what + "\nTry '" + prog + " --help' for more information.\n";
	return p;
}

// a decimal count from 1 to max, all of s
bool count_arg(const char *s, unsigned max, unsigned *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long n = std::strtoul(s, &end, 10);
	// The isdigit test on the first character is needed because strtoul skips blanks, takes a sign
	// and negates after a minus: with a 64-bit long, "-18446744073709551615" would come out as 1.
	// *end catches a tail such as "8x", errno a value too large for the type. On failure *out
	// keeps its old value.
	if (!*s || *end || errno || n < 1 || n > max || !std::isdigit(static_cast<unsigned char>(*s)))
		return false;
	*out = static_cast<unsigned>(n);
	return true;
}

// Demands exactly n digits, so "3" is no bus number but "03" is. The callers ask for four at most,
// which cannot overflow v.
bool hex_field(const std::string &s, size_t n, unsigned *out)
{
	if (s.size() != n)
		return false;
	unsigned v = 0;
	for (char c : s) {
		if (!isxdigit(static_cast<unsigned char>(c)))
			return false;
		// c | 0x20 turns an upper-case letter into lower case. "1F" gives 1, then 1 * 16 + ('f' -
		// 'a' + 10) = 31.
		v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
	}
	*out = v;
	return true;
}

}  // namespace

const Options &options()
{
	return g_options;
}

// Splits at the colons and the dot, checks each field's width and then its range, and prints the
// numbers afresh. Spellings of one function thus become one string: "0A:00.0" and "0000:0a:00.0"
// both return "0000:0a:00.0".
std::string parse_bdf(const std::string &s, std::string *why)
{
	const char *form = "expected domain:bus:device.function as lspci -D prints it, e.g. 0000:03:00.0";
	// domain:bus:dev.fn, or bus:dev.fn for domain 0000
	std::string rest = s;
	unsigned domain = 0, bus, dev, fn;
	// The number of colons picks the form: two mean a domain comes first, one means there is none
	// and domain stays 0.
	size_t colons = std::count(s.begin(), s.end(), ':');
	if (colons == 2) {
		size_t c = s.find(':');
		if (!hex_field(s.substr(0, c), 4, &domain)) {
			*why = form;
			return "";
		}
		rest = s.substr(c + 1);
	} else if (colons != 1) {
		*why = form;
		return "";
	}
	size_t c = rest.find(':'), dot = rest.find('.');
	// The order of the tests matters: with the dot missing or before the colon, dot - c - 1 would
	// not be the length of the device field. For "03:00.0", c is 2 and dot is 5, which gives "03",
	// "00" and "0".
	if (dot == std::string::npos || dot < c || !hex_field(rest.substr(0, c), 2, &bus) ||
	    !hex_field(rest.substr(c + 1, dot - c - 1), 2, &dev) || !hex_field(rest.substr(dot + 1), 1, &fn)) {
		*why = form;
		return "";
	}
	// The digits allow up to ff and f, but PCI has five bits for the device and three for the
	// function.
	if (dev > 0x1f || fn > 7) {
		*why = "device is 00-1f and function 0-7";
		return "";
	}
	if (domain != 0) {
		// the broker's function address has no domain
		*why = "only PCI domain 0000 can be driven";
		return "";
	}
	char out[16];
	snprintf(out, sizeof out, "%04x:%02x:%02x.%x", domain, bus, dev, fn);
	return out;
}

// Returns the end of a sentence, which parse_args puts after the quoted name.
std::string tap_name_problem(const std::string &name)
{
	if (name.empty())
		return "is empty";
	// IFNAMSIZ counts the terminating NUL, hence >=: with 16, a name of 15 bytes still fits. A NUL
	// inside the string would cut the name short for the kernel.
	if (name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos)
		return "is longer than " + std::to_string(IFNAMSIZ - 1) + " bytes";
	if (name == "." || name == "..")
		return "is not a name";
	for (char c : name) {
		// Where char is signed, byte 0xa0 would be negative: it would never equal 0xa0, and
		// isspace is undefined for such values.
		unsigned char u = static_cast<unsigned char>(c);
		// the kernel's isspace also counts the Latin-1 no-break space
		if (c == '/' || c == ':' || isspace(u) || u == 0xa0)
			return "contains '/', ':' or white space";
	}
	return "";
}

// The environment gives the starting values, the options overwrite them, and only the outcome is
// checked after the loop. A bad QOR_DEVICE therefore does no harm when --device replaces it, and
// does not get in the way of --help.
Parsed parse_args(int argc, char **argv, const char *env_device, const char *env_tap)
{
	Parsed p;
	// the binary's own name: one per hosted driver (qor-vfio, qor-vfio-vmxnet3)
	std::string prog = argc > 0 && argv[0] && *argv[0] ? argv[0] : "qor-vfio";
	// Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
	// name.
	prog = prog.substr(prog.find_last_of('/') + 1);
	p.opt.program = prog;
	std::string device = env_device ? env_device : "";
	// An empty QOR_TAP counts as unset, whereas an empty --tap is kept and refused by
	// tap_name_problem below.
	std::string tap = env_tap && *env_tap ? env_tap : "qor0";
	// Which source gave the value, so that an error names the setting the user has to correct.
	const char *device_from = "QOR_DEVICE", *tap_from = "QOR_TAP";
	optind = 0;  // a fresh scan every call
	opterr = 0;  // the messages are ours
	for (;;) {
		// The '+' stops the scan at the first word that is no option, which the optind test after
		// the loop then reports. The ':' makes a missing value return ':' instead of '?', so the
		// two errors get their own messages.
		int c = getopt_long(argc, argv, "+:d:t:cm:hV", kLong, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case 'd':
			device = optarg;
			device_from = "--device";
			break;
		case 't':
			tap = optarg;
			tap_from = "--tap";
			break;
		case 'c':
			p.opt.copy = true;
			break;
		case 'm':
			if (!std::strcmp(optarg, "auto"))
				p.opt.multicast = McMode::automatic;
			else if (!std::strcmp(optarg, "all"))
				p.opt.multicast = McMode::all;
			else if (!std::strcmp(optarg, "exact"))
				p.opt.multicast = McMode::exact;
			else
				return usage_error(prog, std::string("--multicast ") + optarg + ": auto, all or exact");
			break;
		case kNoMsi:
			p.opt.no_msi = true;
			break;
		case kCpus:
			if (!count_arg(optarg, kMaxCpus, &p.opt.cpus))
				return usage_error(prog, std::string("--cpus ") + optarg + ": a number from 1 to " +
							 std::to_string(kMaxCpus));
			break;
		case kRings:
			if (!count_arg(optarg, kMaxRings, &p.opt.rings))
				return usage_error(prog, std::string("--rings ") + optarg + ": a number from 1 to " +
							 std::to_string(kMaxRings));
			break;
		// Help and version return at once: later words are not looked at, but an error in an
		// earlier option has already won.
		case 'h':
			p.status = 0;
			p.out = usage(prog);
			return p;
		case 'V': {
			p.status = 0;
			p.out = prog + " " + kQorVersion + " (git " + kQorGitDescribe + ")\n";
			if (&lx_driver_name != nullptr && &lx_kernel_release != nullptr)
				p.out += std::string("driver ") + lx_driver_name + ", Linux " + lx_kernel_release + "\n";
			return p;
		}
		case ':':
			return usage_error(prog, std::string("option ") + argv[optind - 1] + " needs a value");
		default: {
			// a long option names itself; a short one may sit in a cluster
			const char *arg = argv[optind - 1];
			if (std::strncmp(arg, "--", 2) == 0)
				return usage_error(prog, std::string("unknown option ") + arg);
			// In a cluster such as -cx the word holds good letters too; optopt is the one that was
			// refused.
			return usage_error(prog, std::string("unknown option -") + static_cast<char>(optopt));
		}
		}
	}
	if (optind < argc)
		return usage_error(prog, std::string("unexpected argument ") + argv[optind]);
	// An empty device stays empty and means the first match; there is nothing to check then.
	if (!device.empty()) {
		std::string why;
		std::string canon = parse_bdf(device, &why);
		if (canon.empty())
			return usage_error(prog, std::string(device_from) + " " + device + ": " + why);
		device = canon;
	}
	if (std::string why = tap_name_problem(tap); !why.empty())
		return usage_error(prog, std::string(tap_from) + " '" + tap + "' " + why +
				   ": the kernel would refuse or shorten it");
	p.opt.device = device;
	p.opt.tap = tap;
	return p;
}

}  // namespace qor_vfio

namespace {

// write may take only part of the text, so the loop goes on from where it stopped. An error ends
// it silently, and the rest of the text is dropped.
void write_all(int fd, const std::string &s)
{
	size_t done = 0;
	while (done < s.size()) {
		ssize_t n = write(fd, s.data() + done, s.size() - done);
		if (n <= 0)
			return;
		done += static_cast<size_t>(n);
	}
}

}  // namespace

// 0 when --cpus was not given, which stands for all of the process's CPUs.
extern "C" unsigned int lx_host_cpus(void)
{
	return qor_vfio::options().cpus;
}

extern "C" int lx_host_args(int argc, char **argv)
{
	qor_vfio::Parsed p = qor_vfio::parse_args(argc, argv, getenv("QOR_DEVICE"), getenv("QOR_TAP"));
	write_all(1, p.out);
	write_all(2, p.err);
	// A negative status means run: only then are the options published. Otherwise the status is
	// the exit code, and g_options keeps its defaults.
	if (p.status < 0) {
		qor_vfio::g_options = p.opt;
		if (!p.opt.device.empty())
			std::atexit(qor_vfio::check_named_device);
	}
	return p.status;
}
