// SPDX-License-Identifier: GPL-2.0-only
// Net devices, their state, statistics, the RSS key and NAPI. Each case
// runs in a child process: the device registry and the NAPI thread belong
// to the whole process.
#include <gtest/gtest.h>

#include <string>

#include "support/test_net_host.h"
#include "support/text.h"

extern "C" {
// Passes kernel-side case functions to TNH_CHILD, which runs them in a child so that registered
// names and NAPI state left by one case cannot reach the next. The cases do their own checking and
// answer with a number. Where the log matters as well, a lambda gets the child's text and returns
// whether it is acceptable.
int kt_net_alloc_layout(void);
int kt_net_alloc_queues_and_lists(void);
int kt_net_register_names(void);
int kt_net_carrier(void);
int kt_net_queue_state(void);
int kt_net_stats(void);
int kt_net_rss_key(void);
int kt_napi_states(void);
int kt_napi_budget(void);
int kt_net_receive_unattached(void);
}

TEST(NetDevDeathTest, AllocLayout) { TNH_CHILD(kt_net_alloc_layout); }
TEST(NetDevDeathTest, AllocQueuesAndAddressLists) { TNH_CHILD(kt_net_alloc_queues_and_lists); }

TEST(NetDevDeathTest, RegisterNamesAndLogLine)
{
	// Position 0 means the four lines open the log unbroken and in this order; a single byte of
	// other output ahead of them makes find return 1 and the case fails. The count then catches a
	// fifth registration line further down.
	TNH_CHILD(kt_net_register_names, [](const std::string &err) {
		// the address as 17 characters; refused registrations log nothing
		return err.find("[lx_net] register_netdev eth0 mac 02:11:22:33:44:55\n"
				"[lx_net] register_netdev eth1 mac 02:00:00:00:00:0b\n"
				"[lx_net] register_netdev ab1 mac 00:00:00:00:00:00\n"
				"[lx_net] register_netdev lan mac 00:00:00:00:00:00\n") == 0 &&
		       count(err, "register_netdev") == 4;
	});
}

TEST(NetDevDeathTest, CarrierLogsOnce)
{
	// Compares the whole log, since a search would also accept a second carrier line: a repeat or
	// any other output fails the case.
	TNH_CHILD(kt_net_carrier, [](const std::string &err) {
		return err == "[lx_net] kt0: carrier on\n";
	});
}

TEST(NetDevDeathTest, QueueAndPresenceState) { TNH_CHILD(kt_net_queue_state); }
TEST(NetDevDeathTest, Stats) { TNH_CHILD(kt_net_stats); }
TEST(NetDevDeathTest, RssKey) { TNH_CHILD(kt_net_rss_key); }
TEST(NetDevDeathTest, NapiStateTransitions) { TNH_CHILD(kt_napi_states); }
TEST(NetDevDeathTest, NapiBudgetAndOrder) { TNH_CHILD(kt_napi_budget); }
TEST(NetDevDeathTest, ReceiveUnattached) { TNH_CHILD(kt_net_receive_unattached); }

extern "C" int kt_napi_no_lost_schedule(void);
TEST(NetDevDeathTest, NapiNoLostSchedule) { TNH_CHILD(kt_napi_no_lost_schedule); }

extern "C" int kt_napi_disable_waits_for_poll(void);
TEST(NetDevDeathTest, NapiDisableWaitsForRunningPoll) { TNH_CHILD(kt_napi_disable_waits_for_poll); }

extern "C" int kt_net_hw_addr_sync(void);
TEST(NetDevDeathTest, AddressListSync) { TNH_CHILD(kt_net_hw_addr_sync); }

extern "C" int kt_net_ethtool_strings_and_platform_mac(void);
TEST(NetDevDeathTest, EthtoolStringsAndPlatformMac) { TNH_CHILD(kt_net_ethtool_strings_and_platform_mac); }
