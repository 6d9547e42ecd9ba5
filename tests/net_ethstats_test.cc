// SPDX-License-Identifier: GPL-2.0-only
// The driver's statistics on demand: one name=value line per counter the
// driver's ethtool callbacks give, then the traffic line.
#include <gtest/gtest.h>

#include <string>

#include "support/test_net_host.h"

extern "C" {
int kt_ethstats_lines(void);
int kt_ethstats_none(void);
int kt_ethstats_unattached(void);
}

namespace {

// the text from the first line that starts with `from`
std::string tail_from(const std::string &s, const std::string &from)
{
	size_t p = s.find(from);
	return p == std::string::npos ? "" : s.substr(p);
}

TEST(NetEthstatsDeathTest, NameValueLinesThenTheTrafficLine)
{
	TNH_CHILD(kt_ethstats_lines, [](const std::string &err) {
		return tail_from(err, "[lx_net] eth0: rx_packets").find(
			       "[lx_net] eth0: rx_packets=7\n"
			       "[lx_net] eth0: abcdefghijklmnopqrstuvwxyz012345=1099511627776\n"
			       "[lx_net] eth0: tx_errors=0\n"
			       "[lx_net] rx frames 0 ") == 0;
	});
}

TEST(NetEthstatsDeathTest, ADriverWithoutStatisticsSaysSo)
{
	TNH_CHILD(kt_ethstats_none, [](const std::string &err) {
		return tail_from(err, "[lx_net] eth0: the driver").find(
			       "[lx_net] eth0: the driver gives no statistics\n[lx_net] rx frames 0 ") == 0;
	});
	TNH_CHILD(kt_ethstats_unattached, [](const std::string &err) {
		return err.find("[lx_net] statistics: no device attached\n[lx_net] rx frames 0 ") == 0;
	});
}

}  // namespace
