// SPDX-License-Identifier: GPL-2.0-only
// The host's interface state applied to the attached device, with
// qor-vfio's ring host side answering the offer. One attachment per
// process: each case is a child.
#include <gtest/gtest.h>

#include <string>

#include "support/test_net_host.h"
#include "support/text.h"

extern "C" {
int kt_conf_fields(void);
int kt_conf_generation_twice(void);
int kt_conf_link_speed(void);
int kt_conf_plain_host(void);
int kt_conf_detach(void);
int kt_conf_down_up(void);
int kt_conf_down_carrier_of_the_driver(void);
int kt_conf_down_while_the_driver_stops(void);
}

namespace {

bool has(const std::string &s, const std::string &what)
{
	return s.find(what) != std::string::npos;
}

// The device's lines in order, its carrier's left out.
std::string device_lines(const std::string &log)
{
	std::string got;
	size_t at = 0;
	while ((at = log.find("[lx_net] eth0: ", at)) != std::string::npos) {
		size_t end = log.find('\n', at);
		std::string line = log.substr(at, end - at + 1);
		if (line.find("carrier") == std::string::npos)
			got += line;
		at = end;
	}
	return got;
}

}  // namespace

// One line per change, in the order the rows make them; nothing for a
// state equal to what is in force.
TEST(NetConfDeathTest, EachFieldReachesTheDriverAndAnswers)
{
	TNH_CHILD(kt_conf_fields, [](const std::string &log) {
		static const char *const lines =
			"[lx_net] eth0: MTU 1800\n"
			"[lx_net] eth0: MTU 67 refused: -22; MTU 1800 stays\n"
			"[lx_net] eth0: MTU 1801 refused: -22; MTU 1800 stays\n"
			"[lx_net] eth0: MTU 1500\n"
			"[lx_net] eth0: promiscuous mode on\n"
			"[lx_net] eth0: promiscuous mode off\n"
			"[lx_net] eth0: all-multicast mode on\n"
			"[lx_net] eth0: all-multicast mode off\n"
			"[lx_net] eth0: 5 multicast addresses\n"
			"[lx_net] eth0: 3 multicast addresses\n"
			"[lx_net] eth0: all-multicast mode on\n"
			"[lx_net] eth0: 0 multicast addresses\n"
			"[lx_net] eth0: all-multicast mode off\n"
			"[lx_net] eth0: 1 multicast address\n"
			"[lx_net] eth0: MAC 02:99:00:00:00:01\n"
			"[lx_net] eth0: MAC 03:99:00:00:00:02 refused: -99\n";
		return device_lines(log) == lines;
	});
}

TEST(NetConfDeathTest, AGenerationIsAppliedOnce) { TNH_CHILD(kt_conf_generation_twice); }
TEST(NetConfDeathTest, LinkSpeedIsWrittenBeforeCarrierIsReported) { TNH_CHILD(kt_conf_link_speed); }

TEST(NetConfDeathTest, APlainHostIsUntouched)
{
	TNH_CHILD(kt_conf_plain_host, [](const std::string &log) {
		return !has(log, "[lx_net] eth0: MTU") && !has(log, "promiscuous");
	});
}

TEST(NetConfDeathTest, NothingReachesADeviceAfterItWent) { TNH_CHILD(kt_conf_detach); }

// The lines of kt_conf_down_up's rows, in order: one for each close and
// open, one for a refused open, none where nothing changed.
TEST(NetConfDeathTest, TheHostsDownClosesTheDeviceAndItsUpOpensIt)
{
	TNH_CHILD(kt_conf_down_up, [](const std::string &log) {
		static const char *const lines =
			"[lx_net] eth0: down\n"
			"[lx_net] eth0: MTU 2000\n"
			"[lx_net] eth0: up refused: -5; stays down\n"
			"[lx_net] eth0: promiscuous mode on\n"
			"[lx_net] eth0: up\n"
			"[lx_net] eth0: down\n"
			"[lx_net] eth0: promiscuous mode off\n"
			"[lx_net] eth0: MTU 1500\n"
			"[lx_net] eth0: up\n";
		return device_lines(log) == lines && has(log, "tx while down 14");
	});
}

TEST(NetConfDeathTest, ACarrierTheDriverTookDownStaysDownUntilItsUp)
{
	TNH_CHILD(kt_conf_down_carrier_of_the_driver);
}

TEST(NetConfDeathTest, ADeviceClosingForTheHostsDownServes)
{
	TNH_CHILD(kt_conf_down_while_the_driver_stops);
}
