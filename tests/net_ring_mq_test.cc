// SPDX-License-Identifier: GPL-2.0-only
// A ring per queue pair with qor-vfio's host side on the other side of
// the rings. Attachment lasts for the life of a process, so each case is a
// child.
#include <gtest/gtest.h>

#include <string>

#include "support/test_net_host.h"

extern "C" {
// Runs a table of multi-ring cases through one parameterized test. A row of kMqCases gives the
// test's name, the kernel-side function to run in a child and, optionally, text to find in that
// child's log. A new case needs its function declared here and a row in the table; the
// instantiation at the end picks it up.
int kt_ring_mq_each_ring_its_queue(void);
int kt_ring_mq_wake_names_its_ring(void);
int kt_ring_mq_counts(void);
int kt_ring_mq_counts_rx_fewer(void);
int kt_ring_mq_counts_host_refuses(void);
int kt_ring_mq_host_without(void);
int kt_ring_mq_single_queue_offers_none(void);
int kt_ring_mq_streams(void);
int kt_ring_mq_stop_releases_every_ring(void);
int kt_ring_mq_down_up(void);
int kt_ring_mq_stuck_xmit(void);
int kt_ring_mq_xmit_more(void);
int kt_ring_mq_xmit_more_shared(void);
}

namespace {

struct MqCase {
	const char *name;
	int (*kt)(void);
	const char *log;  // a line the log must hold, or null
};

// The log texts are matched as substrings, so a row fixes as much as it spells out: the "rings 2
// rx 2/2 tx 0/0" text ends in its newline and pins the counts, while "[lx_dma] released " leaves
// open what follows.
const MqCase kMqCases[] = {
	{"EachRingCarriesItsQueueOnItsOwnThread", kt_ring_mq_each_ring_its_queue,
	 "[lx_net] 4 rings, one per queue pair\n"},
	{"AQueueWakeNamesItsRing", kt_ring_mq_wake_names_its_ring, nullptr},
	{"AHostThatGivesFewerRingsGetsThatMany", kt_ring_mq_counts, " | rings 2 rx 2/2 tx 0/0\n"},
	{"ADeviceThatReceivesOnFewerQueuesGetsThatMany", kt_ring_mq_counts_rx_fewer, nullptr},
	{"ARingTheHostRefusesEndsTheRings", kt_ring_mq_counts_host_refuses,
	 "[lx_net] WARNING: ring 2 could not be attached; 2 ring(s) serve\n"},
	{"AHostWithoutTheFeatureGetsOneRing", kt_ring_mq_host_without, nullptr},
	{"ADeviceOfOneQueueDoesNotOfferIt", kt_ring_mq_single_queue_offers_none, nullptr},
	{"EveryRingStreamingAtOnceKeepsEachInOrderAndStopsWhole", kt_ring_mq_streams, nullptr},
	{"TheStopReleasesEveryRingsDmaMemory", kt_ring_mq_stop_releases_every_ring,
	 "[lx_dma] released "},
	{"TheHostsDownAndUpReachEveryRing", kt_ring_mq_down_up, nullptr},
	{"AStuckTransmitThreadIsSeenWhicheverRingItServes", kt_ring_mq_stuck_xmit, nullptr},
	{"MoreFollowsIsEachRingsOwn", kt_ring_mq_xmit_more, nullptr},
	{"ThreadsWithoutAViewOfTheirOwnNeverSayMoreFollows", kt_ring_mq_xmit_more_shared, nullptr},
};

class NetRingMqDeathTest : public testing::TestWithParam<MqCase> {};

TEST_P(NetRingMqDeathTest, PassesInAChild)
{
	const char *line = GetParam().log;
	// A null line accepts whatever was logged and leaves the verdict to the case's return value.
	// It is tested first because std::string::find must not be given a null pointer.
	TNH_CHILD(GetParam().kt, [line](const std::string &log) { return !line || log.find(line) != std::string::npos; });
}

// googletest requires the names taken from the rows to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(NetRingMq, NetRingMqDeathTest, testing::ValuesIn(kMqCases),
			 [](const testing::TestParamInfo<MqCase> &info) { return std::string(info.param.name); });

}  // namespace
