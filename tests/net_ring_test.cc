// SPDX-License-Identifier: GPL-2.0-only
// The host attachment with the test host on the other side of the ring.
// Attachment lasts for the life of a process, so each case is a child.
#include <gtest/gtest.h>

#include <regex.h>

#include <string>

#include "support/test_net_host.h"
#include "support/text.h"

extern "C" {
// Drives the ring attachment cases, each started through TNH_CHILD in a process of its own. Cases
// that check everything themselves are rows of kRingCases and share one parameterized body. The
// others have a TEST with a lambda that also judges the child's log: has looks for fixed text,
// count for an exact number of occurrences, and matches for a pattern where counters vary from run
// to run.
int kt_ring_bringup(void);
int kt_ring_attach_refused(void);
int kt_ring_magic_mismatch(void);
int kt_ring_rx(void);
int kt_ring_rx_napi(void);
int kt_ring_tx_lengths(void);
int kt_ring_tx_refused(void);
int kt_ring_tx_stopped(void);
int kt_ring_tx_ahead_taken_back(void);
int kt_ring_tick(void);
int kt_ring_unregister_bridged(void);
int kt_ring_unregister_waits_for_xmit(void);
int kt_ring_stop_all_waits_for_xmit(void);
int kt_ring_tx_stream(void);
int kt_ring_tx_consumers_race(void);
int kt_ring_neg_kick_tx(void);
int kt_ring_tx_here_leaves_nothing_behind(void);
int kt_ring_neg_kick_tx_not_taken(void);
int kt_ring_neg_kick_tx_race(void);
int kt_ring_neg_tso(void);
int kt_ring_neg_bad_offloads(void);
int kt_ring_neg_batch(void);
int kt_ring_neg_txq(void);
int kt_ring_neg_rx_two_napis(void);
int kt_ring_neg_rx(void);
int kt_ring_neg_wake_only(void);
int kt_ring_neg_gro(void);
int kt_ring_link_refused_resent(void);
int kt_ring_neg_tx_pull(void);
int kt_ring_rx_kick_refused_resent(void);
int kt_ring_neg_tx_posted(void);
int kt_ring_neg_rx_posted(void);
int kt_ring_neg_rx_foreign_ref(void);
int kt_ring_neg_gro_posted(void);
int kt_ring_neg_tx_posted_unbacked(void);
int kt_ring_tx_meta_more_only_when_built(void);
int kt_ring_tx_meta_gso_bounds(void);
int kt_ring_tx_meta_csum_fallback(void);
}

namespace {

// Plain text search, so the brackets in "[lx_net]" need no escaping here, unlike in the
// expressions given to matches.
bool has(const std::string &s, const std::string &what)
{
	return s.find(what) != std::string::npos;
}

// POSIX extended expressions (the C library's; '.' matches a newline too)
bool matches(const std::string &s, const char *re)
{
	// Compiled on every call and without REG_NEWLINE, which is what makes ^ and $ stand for the
	// two ends of the whole log and not for the ends of a line. The expected texts rely on this to
	// rule out output before or after them.
	regex_t r;
	if (regcomp(&r, re, REG_EXTENDED | REG_NOSUB) != 0) {
		// A failure is recorded as well as returning false, because a caller that negates the
		// result would otherwise take a broken expression for the absence of a match.
		ADD_FAILURE() << "not an expression: " << re;
		return false;
	}
	// Zero means a match; any other result, an error while matching included, counts as not found.
	// The search ends at the first NUL byte in the text, as c_str() is read as a C string.
	bool found = regexec(&r, s.c_str(), 0, nullptr, 0) == 0;
	// Releases what regcomp allocated. The early return above skips it because a failed regcomp
	// leaves nothing to free.
	regfree(&r);
	return found;
}

} // namespace

TEST(NetRingDeathTest, BringUpOpensAttachesAndLogs)
{
	TNH_CHILD(kt_ring_bringup, [](const std::string &err) {
		// The anchors make this the complete log. The traffic line appears twice: before the
		// attachment it ends after "tx busy 0", and afterwards it goes on with queue and ring
		// state. "[|]" is a literal bar, since a bare one would split the expression into
		// alternatives. The loop and wait counts depend on timing, so "[1-9][0-9]*" asks just that
		// they are not zero.
		static const char want[] =
			"^\\[lx_net\\] register_netdev eth0 mac 02:aa:bb:cc:dd:ee\n"
			"\\[lx_net\\] register_netdev eth1 mac 02:11:22:33:44:55\n"
			"\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 0 tx busy 0\n"
			"\\[lx_net\\] opening eth0 \\(ndo_open\\)\n"
			"\\[lx_net\\] ndo_open returned -19\n"
			"\\[lx_net\\] opening eth1 \\(ndo_open\\)\n"
			"\\[lx_net\\] ndo_open returned 0\n"
			"\\[lx_net\\] eth1 attached to Tavrin eth0\n"
			"\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 0 tx busy 0 [|] txq state 0x00000000 "
			"dql queued 0 completed 0 limit 0 ring prod 0 cons 0 kdrops 0 "
			"xmit loops [1-9][0-9]* waits [1-9][0-9]*\n$";
		return matches(err, want);
	});
}

TEST(NetRingDeathTest, RefusedAttachAndCarrierReports)
{
	// The first text joins three lines, so the failed attach must follow the successful open
	// directly and the opening of eth1 must come next. The last condition rejects a second "eth1:
	// carrier on" anywhere later in the log, which works because '.' also crosses newlines.
	TNH_CHILD(kt_ring_attach_refused, [](const std::string &err) {
		return has(err, "[lx_net] ndo_open returned 0\n[lx_net] broker NET_ATTACH failed\n"
				"[lx_net] opening eth1 (ndo_open)\n") &&
		       has(err, "[lx_net] eth1 attached to Tavrin eth0\n") &&
		       has(err, "[lx_net] eth0: carrier on\n[lx_net] eth1: carrier on\n") &&
		       !matches(err, "eth1: carrier on\n.*eth1: carrier on");
	});
}

TEST(NetRingDeathTest, MagicMismatchWarnsAndAttaches)
{
	// Both lines are searched for as one text: the attachment has to come straight after the
	// warning, which shows that a mismatch does not stop it.
	TNH_CHILD(kt_ring_magic_mismatch, [](const std::string &err) {
		return has(err, "[lx_net] WARNING: ring magic mismatch\n"
				"[lx_net] eth0 attached to Tavrin eth0\n");
	});
}


TEST(NetRingDeathTest, StoppedQueueSleepsUntilWoken)
{
	// Equal pairs show that nothing was left in flight at the end: 100000 queued and completed,
	// and ring prod and cons both at 3 for the 3 frames sent. The limit, loops and waits vary, so
	// any number passes.
	TNH_CHILD(kt_ring_tx_stopped, [](const std::string &err) {
		return matches(err, "\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 3 tx busy 0 "
				    "[|] txq state 0x00000000 dql queued 100000 completed 100000 "
				    "limit [0-9]+ ring prod 3 cons 3 kdrops 0 xmit loops [0-9]+ "
				    "waits [0-9]+\n$");
	});
}


TEST(NetRingDeathTest, UnregisteringTheAttachedDeviceEndsItsUse)
{
	// The log must end in the short form of the traffic line. While a device is attached the line
	// continues with " | txq state", so a newline right after "tx busy 0" shows that the device is
	// no longer in use.
	TNH_CHILD(kt_ring_unregister_bridged, [](const std::string &err) {
		return matches(err, "\n\\[lx_net\\] rx frames 0 rx dropped 0 tx frames 0 tx busy 0\n$");
	});
}



TEST(NetRingDeathTest, RefusedLinkReportIsSentAgainUntilTaken)
{
	// Two refusals and two recoveries, each logged once. Resending happens every 10 ms, so a
	// message per attempt would push the first count above 2.
	TNH_CHILD(kt_ring_link_refused_resent, [](const std::string &err) {
		return count(err, "[lx_net] broker NET_LINK refused; sending it again every 10 ms\n") == 2 &&
		       count(err, "[lx_net] broker NET_LINK taken again\n") == 2;
	});
}
TEST(NetRingDeathTest, PostedTxSlotsTheBrokerWillNotBackAreCopied)
{
	// The case passes on its own checks; the log line shows in addition that the refusal really
	// took place and the slots were not backed after all.
	TNH_CHILD(kt_ring_neg_tx_posted_unbacked, [](const std::string &log) {
		return has(log, "[lx_dma] the broker refused DMA memory for the ring in the arena\n");
	});
}

extern "C" int kt_ring_tx_prod_unbounded(void);
extern "C" int kt_ring_neg_rx_posted_cons_back(void);
extern "C" int kt_ring_neg_tx_chain_slots(void);
extern "C" int kt_ring_neg_tx_posted_prod_unbounded(void);
extern "C" int kt_ring_neg_tx_posted_prod_behind(void);
extern "C" int kt_ring_neg_tx_posted_prod_at_cons(void);
extern "C" int kt_ring_neg_tx_posted_stop_in_resync(void);
extern "C" int kt_ring_neg_host_ifname(void);
extern "C" int kt_ring_line_every_queue(void);

// The cases whose log needs no look, each in a child of its own.
struct RingCase {
	const char *name;
	int (*kt)(void);
};

// Rows need no particular order, as no process state carries over between children. The name
// becomes the last part of the test's full name, so it must be unique within the table.
const RingCase kRingCases[] = {
	{"ReceiveIntoSlots", kt_ring_rx},
	{"OneRxKickPerPoll", kt_ring_rx_napi},
	{"TransmitSlotLengths", kt_ring_tx_lengths},
	{"RefusedFrameRetriedFromSameSlot", kt_ring_tx_refused},
	{"AFrameBuiltAheadThatTheHostTookBackIsNotSent", kt_ring_tx_ahead_taken_back},
	{"TickEveryTenMilliseconds", kt_ring_tick},
	{"UnregisterEndsTransmitBeforeStopping", kt_ring_unregister_waits_for_xmit},
	{"StopAllQueuesWaitsForTransmitInDriver", kt_ring_stop_all_waits_for_xmit},
	{"StreamWithStopsAndRefusalsKeepsOrder", kt_ring_tx_stream},
	{"SecondConsumersRacingSendEachFrameOnceInOrder", kt_ring_tx_consumers_race},
	{"KickTxFramesAndTheHostsStreamRacingArriveOnceInOrder", kt_ring_neg_kick_tx_race},
	{"SecondConsumersLeaveNothingBehindForTheTransmitThread", kt_ring_tx_here_leaves_nothing_behind},
	{"NegotiatedSuperFrameReachesTheDriverSegmentable", kt_ring_neg_tso},
	{"NegotiatedOffloadsOutsideTheAgreementAreSkipped", kt_ring_neg_bad_offloads},
	{"NegotiatedBatchSetsXmitMoreButOnTheLast", kt_ring_neg_batch},
	{"FramesGoOnTheirFlowsQueueXmitMoreWithinIt", kt_ring_neg_txq},
	{"NegotiatedReceiveCarriesVerdictAndChains", kt_ring_neg_rx},
	{"NegotiatedWakeFlagsAloneKeepThePlainGeometry", kt_ring_neg_wake_only},
	{"NegotiatedReceiveMergesTcpSegmentsAsGroDoes", kt_ring_neg_gro},
	{"TwoNapisAtOnceDeliverEveryFlowWholeAndInOrder", kt_ring_neg_rx_two_napis},
	{"NegotiatedTxPullHasTheTransmitThreadReadTheHost", kt_ring_neg_tx_pull},
	{"RefusedRxKickIsSentAgainUntilTaken", kt_ring_rx_kick_refused_resent},
	{"PostedTxSlotsAreTheDriversFragmentsUntilFreed", kt_ring_neg_tx_posted},
	{"PostedRxFramesGoByReferenceHeldUntilPassed", kt_ring_neg_rx_posted},
	{"PostedRxReferenceOutsideDmaMemoryIsSkipped", kt_ring_neg_rx_foreign_ref},
	{"PostedRxMergesTcpSegmentsByReference", kt_ring_neg_gro_posted},
	{"PostedRxBuffersStayHeldWhenRxConsGoesBack", kt_ring_neg_rx_posted_cons_back},
	{"TxChainsWithShortMiddleSlotsAreSkipped", kt_ring_neg_tx_chain_slots},
	{"PostedTxProdMoreThanTheRingAheadWaitsForTheSlotsInFlight", kt_ring_neg_tx_posted_prod_unbounded},
	{"PostedTxProdBackBehindTheSlotsInFlightWaitsForThem", kt_ring_neg_tx_posted_prod_behind},
	{"PostedTxProdBackOntoTxConsWaitsForTheSlotsInFlight", kt_ring_neg_tx_posted_prod_at_cons},
	{"AStopEndsTheWaitForSlotsInFlightBeforeAResync", kt_ring_neg_tx_posted_stop_in_resync},
	{"XmitMoreOnlyWhenTheNextFrameIsBuilt", kt_ring_tx_meta_more_only_when_built},
	{"HostSegmentationBoundedAndMarkedUntrusted", kt_ring_tx_meta_gso_bounds},
	{"ChecksumsTheDeviceCannotDoAreDoneHere", kt_ring_tx_meta_csum_fallback},
};

class NetRingCaseDeathTest : public testing::TestWithParam<RingCase> {};

TEST_P(NetRingCaseDeathTest, PassesInAChild)
{
	TNH_CHILD(GetParam().kt);
}

INSTANTIATE_TEST_SUITE_P(NetRing, NetRingCaseDeathTest, testing::ValuesIn(kRingCases),
			 [](const testing::TestParamInfo<RingCase> &info) { return std::string(info.param.name); });

TEST(NetRingDeathTest, TxProdMoreThanTheRingAheadIsCountedAndResynchronised)
{
	// Exactly one warning: none would mean the jump went unnoticed, and two would mean it was
	// still seen after transmission had moved on to tx_prod.
	TNH_CHILD(kt_ring_tx_prod_unbounded, [](const std::string &log) {
		return count(log, "[lx_net] WARNING: host's tx_prod is more than the ring ahead of tx_cons; "
				  "transmitting from tx_prod on\n") == 1;
	});
}

TEST(NetRingDeathTest, TheTrafficLineShowsEveryQueuesState)
{
	// Looks for a state with its lowest bit set, where the bring-up and stopped-queue tests expect
	// 0x00000000.
	TNH_CHILD(kt_ring_line_every_queue, [](const std::string &log) {
		return has(log, " | txq state 0x00000001 dql queued 0 ");
	});
}

TEST(NetRingDeathTest, AHostThatNamesItsInterfaceIsNamedOnTheAttachmentLine)
{
	// The second condition covers the entire log, so the name printed for a host that gives none
	// must not turn up on any other line either.
	TNH_CHILD(kt_ring_neg_host_ifname, [](const std::string &log) {
		return has(log, "[lx_net] eth0 attached to the host's qtest0\n") && !has(log, "Tavrin");
	});
}

TEST(NetRingDeathTest, KickTxFramesAreSentByTheKickingThreadAndWaitForAStoppedQueue)
{
	// The newline closes the number: 60 frames exactly, as 600 would not match.
	TNH_CHILD(kt_ring_neg_kick_tx, [](const std::string &log) { return has(log, " | tx after rx 60\n"); });
}

TEST(NetRingDeathTest, AHostWithoutKickTxHasTheTransmitThreadSendEverything)
{
	// The receive count shows that traffic did flow, so the missing "tx after rx" part cannot be
	// put down to an idle run.
	TNH_CHILD(kt_ring_neg_kick_tx_not_taken, [](const std::string &log) {
		return has(log, "[lx_net] rx frames 20") && !has(log, "tx after rx");
	});
}
