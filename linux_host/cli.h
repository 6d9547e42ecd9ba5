/* SPDX-License-Identifier: GPL-2.0-only */
// qor-vfio's command line: which PCI function to drive and which TAP the
// frames go to. The plain container takes no arguments; this is the stand-in
// host's.
#pragma once

#include <string>

#include "tap_follow.h"

// main() calls it before anything else: -1 to go on, or the exit status the
// process ends with at once (--help, --version, a usage error).
extern "C" int lx_host_args(int argc, char **argv);

namespace qor_vfio {

// --cpus: at most the kernel side's CPUs (its NR_CPUS)
constexpr unsigned kMaxCpus = 64;
// --rings: at most the container's rings
constexpr unsigned kMaxRings = 8;

struct Options {
	std::string device;       // "0000:03:00.0", or "" for the first match
	std::string tap = "qor0";
	bool copy = false;        // no posted ring buffers: frames are copied through the slots
	McMode multicast = McMode::automatic;  // how the NIC's multicast filter follows the TAP
	bool no_msi = false;      // MSI and MSI-X refused: the driver takes its INTx line
	unsigned cpus = 0;        // CPUs reported to the driver, the first of the process's; 0: all
	unsigned rings = kMaxRings;  // a ring and a TAP queue per queue pair, at most this many
	std::string program = "qor-vfio";  // what the failure lines start with
};


// The settings main() parsed; the defaults when it parsed none.
const Options &options();

struct Parsed {
	int status = -1;       // -1: run with opt; else exit with it
	std::string out, err;  // what to write on stdout / stderr first
	Options opt;
};

// getopt_long over argv (which it may reorder); the environment's
// QOR_DEVICE and QOR_TAP fill in what the arguments leave out.
Parsed parse_args(int argc, char **argv, const char *env_device, const char *env_tap);

// A PCI address as lspci -D prints it (0000:03:00.0), or bus:device.function
// alone for domain 0000, written back in sysfs's spelling; "" and a reason
// in *why when it is none.
std::string parse_bdf(const std::string &s, std::string *why);

// Why the kernel would refuse or shorten this interface name (the rules of
// its dev_valid_name), or "" when it takes it as it is.
std::string tap_name_problem(const std::string &name);

}  // namespace qor_vfio
