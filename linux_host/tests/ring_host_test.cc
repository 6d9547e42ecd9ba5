// SPDX-License-Identifier: GPL-2.0-only
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ring_host.h"

using qor_vfio::RingHost;
using qor_vfio::TxPump;

namespace {

// The area as the container reserves it: page-aligned and zero-filled.
struct FakeRing {
	unsigned char *area;
	explicit FakeRing(size_t bytes = LX_NET_RING_BYTES)
	{
		area = static_cast<unsigned char *>(aligned_alloc(4096, bytes));
		memset(area, 0, bytes);
	}
	~FakeRing() { free(area); }
	lx_net_ring *hdr() const { return reinterpret_cast<lx_net_ring *>(area); }
	unsigned char *tx(unsigned slot) const { return area + LX_NET_TX_DATA + slot * LX_NET_SLOT_BYTES; }
	unsigned char *rx(unsigned slot) const { return area + LX_NET_RX_DATA + slot * LX_NET_SLOT_BYTES; }

	// the container's side of RX: place a frame, then move rx_prod
	void rx_put(const std::string &frame)
	{
		unsigned prod = hdr()->rx_prod;
		memcpy(rx(prod % LX_NET_RX_SLOTS), frame.data(), frame.size());
		hdr()->rx_len[prod % LX_NET_RX_SLOTS] = static_cast<unsigned short>(frame.size());
		__atomic_store_n(&hdr()->rx_prod, prod + 1, __ATOMIC_RELEASE);
	}

	// The container's transmit thread: sleep on tx_doorbell (shared futex
	// form) until tx_prod reaches want; false after 20 s.
	bool await_tx_prod(unsigned want) const
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		for (;;) {
			unsigned bell = __atomic_load_n(&hdr()->tx_doorbell, __ATOMIC_ACQUIRE);
			if (__atomic_load_n(&hdr()->tx_prod, __ATOMIC_ACQUIRE) - want < 0x80000000u)
				return true;
			if (std::chrono::steady_clock::now() > end)
				return false;
			timespec ts = {1, 0};
			syscall(SYS_futex, &hdr()->tx_doorbell, FUTEX_WAIT, bell, &ts, nullptr, 0);
		}
	}
};

std::string frame(unsigned len, char fill)
{
	std::string f(len, fill);
	for (unsigned i = 0; i < len && i < 6; i++)
		f[i] = static_cast<char>(0x50 + i);  // a destination address
	return f;
}

}  // namespace

TEST(VfioRing, AttachFillsTheHeader)
{
	FakeRing r;
	r.hdr()->tx_prod = 7;
	r.hdr()->rx_cons = 9;
	r.hdr()->tx_drops = 3;
	RingHost h(r.area);
	h.init();
	EXPECT_EQ(r.hdr()->magic, 0x514F4E31u);
	EXPECT_EQ(r.hdr()->tx_slots, 64u);
	EXPECT_EQ(r.hdr()->rx_slots, 128u);
	EXPECT_EQ(r.hdr()->slot_bytes, 2048u);
	EXPECT_EQ(r.hdr()->tx_prod, 0u);
	EXPECT_EQ(r.hdr()->rx_cons, 0u);
	EXPECT_EQ(r.hdr()->tx_drops, 0u);
}

TEST(VfioRing, PublishWritesLengthThenIndexThenRingsAndWakesTheDoorbell)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	std::atomic<bool> woke{false};
	std::thread waiter([&] { woke = r.await_tx_prod(1); });
	std::string f = frame(60, 'a');
	memcpy(h.tx_next_slot(), f.data(), f.size());
	h.tx_publish(60);
	waiter.join();
	EXPECT_TRUE(woke);
	EXPECT_EQ(r.hdr()->tx_len[0], 60);
	EXPECT_EQ(r.hdr()->tx_prod, 1u);
	EXPECT_EQ(r.hdr()->tx_doorbell, 1u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(r.tx(0)), 60), f);
}

TEST(VfioRing, TxIndicesWrapAndFullMeansSixtyFourWaiting)
{
	struct Case {
		unsigned prod, cons;
		bool full;
		unsigned slot;
	};
	const Case cases[] = {
		{0, 0, false, 0},
		{63, 0, false, 63},
		{64, 0, true, 0},
		{0xFFFFFFFFu, 0xFFFFFFFFu, false, 63},
		{0x3Fu, 0xFFFFFFFFu, true, 63},        // 64 waiting across the wrap
		{0x3Eu, 0xFFFFFFFFu, false, 62},
	};
	for (const Case &c : cases) {
		FakeRing r;
		RingHost h(r.area);
		h.init();
		r.hdr()->tx_prod = c.prod;
		r.hdr()->tx_cons = c.cons;
		EXPECT_EQ(h.tx_full(), c.full) << c.prod << " " << c.cons;
		EXPECT_EQ(h.tx_next_slot(), r.tx(c.slot));
		if (!c.full) {
			h.tx_publish(100);
			EXPECT_EQ(r.hdr()->tx_len[c.slot], 100);
			EXPECT_EQ(r.hdr()->tx_prod, c.prod + 1);
		}
	}
}

TEST(VfioRing, RxDrainHandsOverEveryWaitingFrameInOrder)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	// start just before the wrap of the free-running index
	r.hdr()->rx_prod = r.hdr()->rx_cons = 0xFFFFFFFEu;
	std::vector<std::string> sent = {frame(14, 'x'), frame(1514, 'y'), frame(2048, 'z')};
	for (auto &f : sent)
		r.rx_put(f);
	// a slot with a length the container never writes is skipped
	r.hdr()->rx_len[(r.hdr()->rx_prod) % LX_NET_RX_SLOTS] = 0;
	__atomic_store_n(&r.hdr()->rx_prod, r.hdr()->rx_prod + 1, __ATOMIC_RELEASE);
	r.rx_put(frame(64, 'w'));
	sent.push_back(frame(64, 'w'));

	std::vector<std::string> got;
	unsigned n = h.rx_drain([&](const iovec *iov, unsigned k, unsigned len) {
		ASSERT_EQ(k, 1u);
		ASSERT_EQ(iov[0].iov_len, len);
		got.emplace_back(static_cast<const char *>(iov[0].iov_base), len);
	});
	EXPECT_EQ(n, 4u);
	EXPECT_EQ(got, sent);
	EXPECT_EQ(r.hdr()->rx_cons, r.hdr()->rx_prod);
	EXPECT_EQ(r.hdr()->rx_cons, 3u);
	EXPECT_EQ(h.rx_drain([&](const iovec *, unsigned, unsigned) { ADD_FAILURE(); }), 0u);
}

// A container that publishes a frame for each one the host drains cannot
// keep the host in the drain (and the kick it runs in): one call takes a
// ring's worth of slots at most, and the next call the rest.
TEST(VfioRing, RxDrainStopsAfterOneRingsWorth)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	for (unsigned i = 0; i < 4; i++)
		r.rx_put(frame(60, 'a'));
	unsigned published = 4;
	const unsigned kMany = 10 * LX_NET_RX_SLOTS;
	auto refill = [&](const iovec *, unsigned, unsigned) {
		if (published < kMany) {
			r.rx_put(frame(60, 'b'));
			published++;
		}
	};
	EXPECT_EQ(h.rx_drain(refill), LX_NET_RX_SLOTS);
	EXPECT_EQ(r.hdr()->rx_prod - r.hdr()->rx_cons, 4u);
	EXPECT_EQ(h.rx_drain([](const iovec *, unsigned, unsigned) {}), 4u);
	EXPECT_EQ(r.hdr()->rx_cons, r.hdr()->rx_prod);
}

namespace {

// A frame source that keeps frame boundaries, as a TAP does.
struct Source {
	int fd[2];
	Source() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
	~Source()
	{
		if (fd[0] >= 0)
			close(fd[0]);
		if (fd[1] >= 0)
			close(fd[1]);
	}
	void send(const std::string &f) { ASSERT_EQ(write(fd[1], f.data(), f.size()), static_cast<ssize_t>(f.size())); }
	void end()
	{
		close(fd[1]);
		fd[1] = -1;
	}
};

}  // namespace

TEST(VfioRing, PumpCopiesFramesIntoSlotsAndDropsBadLengths)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	Source s;
	TxPump pump(h, s.fd[0]);
	pump.start();
	const std::vector<std::pair<unsigned, bool>> lens = {
		{60, true}, {13, false}, {1514, true}, {2049, false}, {2048, true}, {14, true}, {9000, false}};
	std::vector<std::string> kept;
	for (auto [len, ok] : lens) {
		std::string f = frame(len, static_cast<char>('a' + kept.size()));
		s.send(f);
		if (ok)
			kept.push_back(f);
	}
	ASSERT_TRUE(r.await_tx_prod(static_cast<unsigned>(kept.size())));
	// the last frame, dropped, comes after the last kept one: the pump ends
	// on its own once it has read the source to its end
	s.end();
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (pump.running() && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_FALSE(pump.running());
	pump.stop_and_join();
	EXPECT_EQ(r.hdr()->tx_prod, kept.size());
	EXPECT_EQ(r.hdr()->tx_drops, 3u);
	EXPECT_EQ(pump.dropped(), 3u);
	EXPECT_EQ(pump.frames(), kept.size());
	for (unsigned i = 0; i < kept.size(); i++) {
		ASSERT_EQ(r.hdr()->tx_len[i], kept[i].size());
		EXPECT_EQ(std::string(reinterpret_cast<char *>(r.tx(i)), kept[i].size()), kept[i]) << i;
	}
}

TEST(VfioRing, PumpWaitsForRoomWhenTheRingIsFullAndResumesOnNotify)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	Source s;
	TxPump pump(h, s.fd[0]);
	pump.start();
	for (unsigned i = 0; i < 64; i++)
		s.send(frame(100, static_cast<char>(i)));
	ASSERT_TRUE(r.await_tx_prod(64));
	s.send(frame(200, 'N'));
	// the pump must notice the full ring and sleep rather than overwrite
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (pump.full_waits() == 0 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(pump.full_waits(), 1u);
	EXPECT_EQ(r.hdr()->tx_prod, 64u);
	EXPECT_EQ(r.hdr()->tx_len[0], 100);
	EXPECT_EQ(r.tx(0)[10], 0);

	// the container consumes two slots; a tick tells the host
	__atomic_store_n(&r.hdr()->tx_cons, 2u, __ATOMIC_RELEASE);
	pump.notify();
	ASSERT_TRUE(r.await_tx_prod(65));
	EXPECT_EQ(r.hdr()->tx_len[0], 200);
	EXPECT_EQ(r.tx(0)[10], 'N');
	EXPECT_EQ(r.hdr()->tx_len[1], 100);
	s.end();
	pump.stop_and_join();
	EXPECT_EQ(r.hdr()->tx_drops, 0u);
}

TEST(VfioRing, StopEndsAPumpWaitingForRoom)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	r.hdr()->tx_prod = 64;  // full, and nobody consumes
	Source s;
	TxPump pump(h, s.fd[0]);
	pump.start();
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (pump.full_waits() == 0 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(pump.full_waits(), 1u);
	pump.stop_and_join();
	EXPECT_EQ(r.hdr()->tx_prod, 64u);
}

namespace {

// The area with room for the larger geometry.
struct BigRing : FakeRing {
	BigRing() : FakeRing(LX_NET_BIG_BYTES) {}
	lx_net_ring_ext *ext() const { return reinterpret_cast<lx_net_ring_ext *>(area + LX_NET_EXT_OFFSET); }
	unsigned char *rx(unsigned slot) const { return area + LX_NET_BIG_RX_DATA + (slot % LX_NET_BIG_RX_SLOTS) * LX_NET_SLOT_BYTES; }
};

constexpr unsigned kAll = LX_NET_F_WAKE | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_OFFLOADS;

}  // namespace

TEST(VfioRing, AnswerIsTheOfferThatTheHostCanServe)
{
	struct Case {
		unsigned offered, supported, taken;
	};
	const Case cases[] = {
		{kAll, kAll, kAll},
		{kAll, kAll & ~LX_NET_F_OFFLOADS, kAll & ~LX_NET_F_OFFLOADS},
		// offloads and large frames need the per-frame metadata
		{LX_NET_F_WAKE | LX_NET_F_BIG | LX_NET_F_CSUM, kAll, LX_NET_F_WAKE},
		// segmentation needs large frames
		{LX_NET_F_VNET_HDR | LX_NET_F_TSO4 | LX_NET_F_CSUM, kAll, LX_NET_F_VNET_HDR | LX_NET_F_CSUM},
		{LX_NET_F_WAKE | (1u << 20), kAll, LX_NET_F_WAKE},
	};
	for (const Case &c : cases) {
		BigRing r;
		RingHost h(r.area);
		h.init(c.offered, c.supported);
		EXPECT_EQ(h.features(), c.taken) << std::hex << c.offered;
		EXPECT_EQ(r.ext()->magic, LX_NET_EXT_MAGIC);
		EXPECT_EQ(r.ext()->features, c.taken);
		EXPECT_EQ(r.hdr()->tx_slots, (c.taken & LX_NET_F_BIG) ? 512u : 64u);
	}
	// no offer: the plain ring, and nothing written past its header
	BigRing r;
	RingHost h(r.area);
	h.init(0);
	EXPECT_EQ(h.features(), 0u);
	EXPECT_EQ(r.ext()->magic, 0u);
}

TEST(VfioRing, BigRingChainsFramesAcrossSlotsBothWays)
{
	BigRing r;
	RingHost h(r.area);
	h.init(kAll);
	// TX: 5000 bytes in three slots, MORE on all but the last
	h.tx_publish(5000);
	EXPECT_EQ(r.hdr()->tx_prod, 3u);
	EXPECT_EQ(r.ext()->tx_len[0], 2048 | LX_NET_LEN_MORE);
	EXPECT_EQ(r.ext()->tx_len[1], 2048 | LX_NET_LEN_MORE);
	EXPECT_EQ(r.ext()->tx_len[2], 904);

	// RX: a chain across the index wrap, a chain whose end was never
	// produced (skipped), then a one-slot frame
	r.hdr()->rx_prod = r.hdr()->rx_cons = 0xFFFFFFFFu;
	unsigned p = r.hdr()->rx_prod;
	const unsigned short lens[] = {2048 | LX_NET_LEN_MORE, 100};
	for (unsigned i = 0; i < 2; i++) {
		r.ext()->rx_len[(p + i) % LX_NET_BIG_RX_SLOTS] = lens[i];
		memset(r.rx(p + i), 'a' + i, LX_NET_SLOT_BYTES);
	}
	__atomic_store_n(&r.hdr()->rx_prod, p + 2, __ATOMIC_RELEASE);
	std::vector<std::string> got;
	auto sink = [&](const iovec *iov, unsigned n, unsigned bytes) {
		std::string f;
		for (unsigned i = 0; i < n; i++)
			f.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
		EXPECT_EQ(f.size(), bytes);
		got.push_back(f);
	};
	EXPECT_EQ(h.rx_drain(sink), 1u);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], std::string(2048, 'a') + std::string(100, 'b'));

	p = r.hdr()->rx_prod;
	r.ext()->rx_len[p % LX_NET_BIG_RX_SLOTS] = 2048 | LX_NET_LEN_MORE;  // never ended
	__atomic_store_n(&r.hdr()->rx_prod, p + 1, __ATOMIC_RELEASE);
	EXPECT_EQ(h.rx_drain(sink), 0u);
	EXPECT_EQ(h.bad_slots(), 1u);
	EXPECT_EQ(r.hdr()->rx_cons, r.hdr()->rx_prod);
}

TEST(VfioRing, IndexDistancesBeyondTheRingAreResynchronised)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	// RX: a producer index far ahead must not be walked slot by slot
	r.hdr()->rx_cons = 10;
	r.hdr()->rx_prod = 10 + 0x4a000000u;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(h.rx_drain([&](const iovec *, unsigned, unsigned) { ADD_FAILURE(); }), 0u);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
	EXPECT_EQ(r.hdr()->rx_cons, r.hdr()->rx_prod);
	EXPECT_EQ(h.bad_index(), 1u);
	// TX: a consumer index past the producer
	r.hdr()->tx_prod = 5;
	r.hdr()->tx_cons = 9;
	EXPECT_FALSE(h.tx_full());
	EXPECT_EQ(r.hdr()->tx_prod, 9u);
	EXPECT_EQ(h.bad_index(), 2u);
	h.tx_publish(60);
	EXPECT_EQ(r.hdr()->tx_prod, 10u);
}

TEST(VfioRing, WakeFlagsWakeTheContainerOnlyWhenItSleeps)
{
	BigRing r;
	RingHost h(r.area);
	h.init(LX_NET_F_WAKE);
	h.tx_publish(60);
	EXPECT_EQ(r.hdr()->tx_prod, 1u);
	EXPECT_EQ(r.hdr()->tx_doorbell, 0u);
	r.ext()->xmit_sleeping = 1;
	h.tx_publish(60);
	EXPECT_EQ(r.hdr()->tx_doorbell, 1u);
	h.set_waiting(true);
	EXPECT_EQ(r.ext()->host_waiting, 1u);
	h.set_waiting(false);
	EXPECT_EQ(r.ext()->host_waiting, 0u);
}

TEST(VfioRing, PumpSaysItWaitsAndCountsTheSourcesDrops)
{
	BigRing r;
	RingHost h(r.area);
	h.init(LX_NET_F_WAKE);
	r.hdr()->tx_prod = 64;  // full
	Source s;
	TxPump pump(h, s.fd[0]);
	std::atomic<uint64_t> source_drops{100};
	pump.set_source_drops([&] { return source_drops.load(); });
	pump.start();
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!__atomic_load_n(&r.ext()->host_waiting, __ATOMIC_SEQ_CST) &&
	       std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(r.ext()->host_waiting, 1u);
	// the source dropped 7 while nobody read it; room comes, the kick says so
	source_drops = 107;
	__atomic_store_n(&r.hdr()->tx_cons, 1u, __ATOMIC_RELEASE);
	pump.notify();
	while (r.hdr()->tx_drops != 7 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(r.hdr()->tx_drops, 7u);
	EXPECT_EQ(pump.source_drops(), 7u);
	s.end();
	pump.stop_and_join();
}

// Pulled by the container's transmit thread: what the source dropped while
// a pull left the ring full is counted by the next pull.
TEST(VfioRing, PullCountsTheSourcesDropsAfterAFullRing)
{
	BigRing r;
	RingHost h(r.area);
	h.init(LX_NET_F_WAKE | LX_NET_F_TX_PULL);
	r.hdr()->tx_prod = 64;  // full
	Source s;
	// as the TAP in this mode: a read finds nothing rather than waits
	ASSERT_EQ(fcntl(s.fd[0], F_SETFL, O_NONBLOCK), 0);
	TxPump pump(h, s.fd[0]);
	std::atomic<uint64_t> source_drops{100};
	pump.set_source_drops([&] { return source_drops.load(); });
	int kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	ASSERT_GE(kick, 0);
	EXPECT_EQ(pump.pull(&r.hdr()->tx_doorbell, 0, kick), 0);
	source_drops = 107;
	r.hdr()->tx_cons = 2;
	s.send(std::string(60, 'x'));
	EXPECT_EQ(pump.pull(&r.hdr()->tx_doorbell, 0, kick), 1);
	EXPECT_EQ(r.hdr()->tx_drops, 7u);
	// without a full ring in between, nothing is read again
	source_drops = 110;
	r.hdr()->tx_cons = 3;
	s.send(std::string(60, 'x'));
	EXPECT_EQ(pump.pull(&r.hdr()->tx_doorbell, 0, kick), 1);
	EXPECT_EQ(r.hdr()->tx_drops, 7u);
	close(kick);
}

// In a kick (LX_NET_F_KICK_TX): what the source holds goes into the ring
// with no bell for the container's sleeping transmit side, as far as
// the ring has room, and a source with nothing is not waited for.
TEST(VfioRing, TakeReadsWhatTheSourceHoldsAndWakesNobody)
{
	BigRing r;
	RingHost h(r.area);
	h.init(LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX);
	EXPECT_EQ(h.features(), LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_KICK_TX);
	auto *x = reinterpret_cast<lx_net_ring_ext *>(r.area + LX_NET_EXT_OFFSET);
	x->xmit_sleeping = LX_NET_XMIT_IN_HOST;
	Source s;
	ASSERT_EQ(fcntl(s.fd[0], F_SETFL, O_NONBLOCK), 0);
	TxPump pump(h, s.fd[0]);
	EXPECT_EQ(pump.take(), 0);
	for (char c : std::string("abc"))
		s.send(frame(60, c));
	EXPECT_EQ(pump.take(), 3);
	EXPECT_EQ(r.hdr()->tx_prod, 3u);
	EXPECT_EQ(r.hdr()->tx_doorbell, 0u);
	EXPECT_EQ(r.tx(2)[6], 'c');
	// room for one more: the rest stays in the source
	r.hdr()->tx_prod = LX_NET_TX_SLOTS - 1;
	for (char c : std::string("de"))
		s.send(frame(60, c));
	EXPECT_EQ(pump.take(), 1);
	EXPECT_EQ(r.tx(LX_NET_TX_SLOTS - 1)[6], 'd');
	r.hdr()->tx_cons = LX_NET_TX_SLOTS;
	EXPECT_EQ(pump.take(), 1);
	EXPECT_EQ(r.tx(0)[6], 'e');
	EXPECT_EQ(r.hdr()->tx_doorbell, 0u);

	// it stands on TX pull, without which the host has a reader of its own
	BigRing r2;
	RingHost h2(r2.area);
	h2.init(LX_NET_F_WAKE | LX_NET_F_KICK_TX);
	EXPECT_EQ(h2.features(), LX_NET_F_WAKE);
}

TEST(VfioRing, PumpEndsWithALineAtEndOfFile)
{
	FakeRing r;
	RingHost h(r.area);
	h.init();
	Source s;
	TxPump pump(h, s.fd[0]);
	testing::internal::CaptureStderr();
	pump.start();
	s.end();
	// the pump ends by itself; only then is it joined
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (pump.running() && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_FALSE(pump.running());
	pump.stop_and_join();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("[qor-vfio] TAP read: end of file"), std::string::npos) << err;
}
