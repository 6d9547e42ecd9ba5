// The host attachment with the test host on the other side of the ring.
// Attachment lasts for the life of a process, so each case is a child.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_net_host.h"
#include "support/text.h"

extern "C" {
int kt_ring_bringup(void);
int kt_ring_attach_refused(void);
int kt_ring_magic_mismatch(void);
int kt_ring_rx(void);
int kt_ring_rx_napi(void);
int kt_ring_tx_lengths(void);
int kt_ring_tx_refused(void);
int kt_ring_tx_stopped(void);
int kt_ring_tick(void);
int kt_ring_unregister_bridged(void);
}

namespace {

bool has(const std::string &s, const std::string &what)
{
	return s.find(what) != std::string::npos;
}

bool matches(const std::string &s, const char *re)
{
	return std::regex_search(s, std::regex(re));
}

} // namespace

TEST(NetRingDeathTest, BringUpOpensAttachesAndLogs)
{
	TNH_CHILD(kt_ring_bringup, [](const std::string &err) {
		static const char want[] =
			"\\[lx_net\\] register_netdev eth0 mac 02:aa:bb:cc:dd:ee\n"
			"\\[lx_net\\] register_netdev eth1 mac 02:11:22:33:44:55\n"
			"\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 0 tx busy 0\n"
			"\\[lx_net\\] opening eth0 \\(ndo_open\\)\n"
			"\\[lx_net\\] ndo_open returned -19\n"
			"\\[lx_net\\] opening eth1 \\(ndo_open\\)\n"
			"\\[lx_net\\] ndo_open returned 0\n"
			"\\[lx_net\\] eth1 attached to Tavrin eth0\n"
			"\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 0 tx busy 0 \\| txq state 0x00000000 "
			"dql queued 0 completed 0 limit 0 ring prod 0 cons 0 kdrops 0 "
			"xmit loops [1-9][0-9]* waits [1-9][0-9]*\n";
		return std::regex_match(err, std::regex(want));
	});
}

TEST(NetRingDeathTest, RefusedAttachAndCarrierReports)
{
	TNH_CHILD(kt_ring_attach_refused, [](const std::string &err) {
		return has(err, "[lx_net] ndo_open returned 0\n[lx_net] broker NET_ATTACH failed\n"
				"[lx_net] opening eth1 (ndo_open)\n") &&
		       has(err, "[lx_net] eth1 attached to Tavrin eth0\n") &&
		       has(err, "[lx_net] eth0: carrier on\n[lx_net] eth1: carrier on\n") &&
		       !matches(err, "eth1: carrier on\n[\\s\\S]*eth1: carrier on");
	});
}

TEST(NetRingDeathTest, MagicMismatchWarnsAndAttaches)
{
	TNH_CHILD(kt_ring_magic_mismatch, [](const std::string &err) {
		return has(err, "[lx_net] WARNING: ring magic mismatch\n"
				"[lx_net] eth0 attached to Tavrin eth0\n");
	});
}

TEST(NetRingDeathTest, ReceiveIntoSlots) { TNH_CHILD(kt_ring_rx); }
TEST(NetRingDeathTest, OneRxKickPerPoll) { TNH_CHILD(kt_ring_rx_napi); }
TEST(NetRingDeathTest, TransmitSlotLengths) { TNH_CHILD(kt_ring_tx_lengths); }
TEST(NetRingDeathTest, RefusedFrameRetriedFromSameSlot) { TNH_CHILD(kt_ring_tx_refused); }

TEST(NetRingDeathTest, StoppedQueueSleepsUntilWoken)
{
	TNH_CHILD(kt_ring_tx_stopped, [](const std::string &err) {
		return matches(err, "\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 3 tx busy 0 "
				    "\\| txq state 0x00000000 dql queued 100000 completed 100000 "
				    "limit [0-9]+ ring prod 3 cons 3 kdrops 0 xmit loops [0-9]+ "
				    "waits [0-9]+\n$");
	});
}

TEST(NetRingDeathTest, TickEveryTenMilliseconds) { TNH_CHILD(kt_ring_tick); }

TEST(NetRingDeathTest, UnregisteringTheAttachedDeviceEndsItsUse)
{
	TNH_CHILD(kt_ring_unregister_bridged, [](const std::string &err) {
		return matches(err, "\n\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 0 tx busy 0\n$");
	});
}

extern "C" int kt_ring_unregister_waits_for_xmit(void);
TEST(NetRingDeathTest, UnregisterEndsTransmitBeforeStopping) { TNH_CHILD(kt_ring_unregister_waits_for_xmit); }

extern "C" int kt_ring_tx_stream(void);
TEST(NetRingDeathTest, StreamWithStopsAndRefusalsKeepsOrder) { TNH_CHILD(kt_ring_tx_stream); }

extern "C" int kt_ring_neg_tso(void);
extern "C" int kt_ring_neg_bad_offloads(void);
extern "C" int kt_ring_neg_batch(void);
extern "C" int kt_ring_neg_rx(void);
extern "C" int kt_ring_neg_wake_only(void);
TEST(NetRingDeathTest, NegotiatedSuperFrameReachesTheDriverSegmentable) { TNH_CHILD(kt_ring_neg_tso); }
TEST(NetRingDeathTest, NegotiatedOffloadsOutsideTheAgreementAreSkipped) { TNH_CHILD(kt_ring_neg_bad_offloads); }
TEST(NetRingDeathTest, NegotiatedBatchSetsXmitMoreButOnTheLast) { TNH_CHILD(kt_ring_neg_batch); }
TEST(NetRingDeathTest, NegotiatedReceiveCarriesVerdictAndChains) { TNH_CHILD(kt_ring_neg_rx); }
TEST(NetRingDeathTest, NegotiatedWakeFlagsAloneKeepThePlainGeometry) { TNH_CHILD(kt_ring_neg_wake_only); }
extern "C" int kt_ring_neg_gro(void);
TEST(NetRingDeathTest, NegotiatedReceiveMergesTcpSegmentsAsGroDoes) { TNH_CHILD(kt_ring_neg_gro); }
extern "C" int kt_ring_link_refused_resent(void);
TEST(NetRingDeathTest, RefusedLinkReportIsSentAgainUntilTaken)
{
	TNH_CHILD(kt_ring_link_refused_resent, [](const std::string &err) {
		return count(err, "[lx_net] broker NET_LINK refused; sending it again every 10 ms\n") == 2 &&
		       count(err, "[lx_net] broker NET_LINK taken again\n") == 2;
	});
}
extern "C" int kt_ring_neg_tx_pull(void);
TEST(NetRingDeathTest, NegotiatedTxPullHasTheTransmitThreadReadTheHost) { TNH_CHILD(kt_ring_neg_tx_pull); }
extern "C" int kt_ring_rx_kick_refused_resent(void);
TEST(NetRingDeathTest, RefusedRxKickIsSentAgainUntilTaken) { TNH_CHILD(kt_ring_rx_kick_refused_resent); }
extern "C" int kt_ring_neg_tx_posted(void);
TEST(NetRingDeathTest, PostedTxSlotsAreTheDriversFragmentsUntilFreed) { TNH_CHILD(kt_ring_neg_tx_posted); }
extern "C" int kt_ring_neg_rx_posted(void);
extern "C" int kt_ring_neg_rx_foreign_ref(void);
extern "C" int kt_ring_neg_gro_posted(void);
TEST(NetRingDeathTest, PostedRxFramesGoByReferenceHeldUntilPassed) { TNH_CHILD(kt_ring_neg_rx_posted); }
TEST(NetRingDeathTest, PostedRxReferenceOutsideDmaMemoryIsSkipped) { TNH_CHILD(kt_ring_neg_rx_foreign_ref); }
TEST(NetRingDeathTest, PostedRxMergesTcpSegmentsByReference) { TNH_CHILD(kt_ring_neg_gro_posted); }
extern "C" int kt_ring_neg_tx_posted_unbacked(void);
TEST(NetRingDeathTest, PostedTxSlotsTheBrokerWillNotBackAreCopied)
{
	TNH_CHILD(kt_ring_neg_tx_posted_unbacked, [](const std::string &log) {
		return has(log, "[lx_dma] the broker refused DMA memory for the ring in the arena\n");
	});
}
