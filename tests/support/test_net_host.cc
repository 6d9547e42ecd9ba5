// SPDX-License-Identifier: GPL-2.0-only
// The ring's host side for tests; see test_net_host.h.
#include "support/test_net_host.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/test_broker.h"
#include "ring_host.h"
#include "tap_follow.h"

namespace {

// Answers the container's NET_* broker calls in one of two modes. In the plain mode on_attach
// writes a ring header and the test moves the indices itself through tnh_tx_produce and
// tnh_rx_consume; after tnh_use_ring_host, qor-vfio's RingHost and TxPump work the ring and a
// socket pair per ring takes the TAP's place. The handlers note their calls in g_rec, and those
// that call event() wake tnh_wait, which sleeps on the events word. tnh_install comes first, and
// the mode must be chosen before the container attaches.
tnh_record g_rec;
lx_net_ring *g_ring;
long g_attach_result;
unsigned int g_magic = LX_NET_RING_MAGIC;

unsigned long long now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long long)ts.tv_sec * 1000000000ULL + ts.tv_nsec;
}

// The container waits with the shared futex form: wake with it too.
void futex_wake(volatile unsigned int *w)
{
	syscall(SYS_futex, w, FUTEX_WAKE, 0x7fffffff, nullptr, nullptr, 0);
}

void event()
{
	// Handlers update their counter first and call this last. Because the word moves before the
	// wake, a waiter that read the old value but is not asleep yet has its FUTEX_WAIT refused.
	__atomic_add_fetch(&g_rec.events, 1, __ATOMIC_SEQ_CST);
	futex_wake(&g_rec.events);
}

// One ring of qor-vfio's host side: a socket pair stands in for its TAP
// queue.
struct RealRing {
	int fd[2] = {-1, -1};
	std::unique_ptr<qor_vfio::RingHost> ring;
	std::unique_ptr<qor_vfio::TxPump> pump;
	int kick = -1;  // NET_TX_WAKE, with LX_NET_F_TX_PULL
	volatile int held = 0;  // a NET_TX_WAIT blocked in the hold, no wake pending
	std::deque<std::string> rx;          // under RealHost::m
	volatile unsigned int rx_count = 0;  // futex word
};

// qor-vfio's host side, for tnh_use_ring_host.
struct RealHost {
	bool on = false;
	unsigned supported = 0;
	unsigned queues = 1;  // with LX_NET_F_MQ: the rings it says it gives
	unsigned takes = 1;   // ... and attaches
	std::string ifname;  // the host's interface, as qor-vfio names its TAP
	RealRing q[TNH_RINGS];
	std::atomic<unsigned> rings{0};  // attached
	std::mutex m;
	bool hold_rx = false;                // under m
	bool echo = false;                   // under m: each RX frame drained is answered
	unsigned echo_seq = 0;               // under m
	bool hold_pull = false;              // NET_TX_WAIT reads nothing
};
RealHost g_real;

// the ring an op names, or null
RealRing *real_ring(long q)
{
	// The attach handlers raise rings only after real_start has filled the entry, so an index
	// below it has a ring and a pump.
	return q >= 0 && q < (long)g_real.rings.load() ? &g_real.q[q] : nullptr;
}

void real_drain(RealRing &rr)
{
	// Kick and tick may come from different threads; holding m for the whole drain makes them take
	// turns and covers rx, hold_rx and the echo state.
	std::lock_guard<std::mutex> l(g_real.m);
	if (g_real.hold_rx)
		return;
	rr.ring->rx_drain([&rr](const iovec *iov, unsigned n, unsigned) {
		std::string f;
		for (unsigned i = 0; i < n; i++)
			f.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
		rr.rx.push_back(f);
		if (g_real.echo) {
			// as a host's stack queues an ACK while it takes the frame
			unsigned char a[sizeof(lx_net_vhdr) + 60] = {};
			unsigned seq = g_real.echo_seq++;
			// With LX_NET_F_VNET_HDR the frame follows a zeroed lx_net_vhdr, otherwise it starts
			// at a[0]; len counts that header plus 60 bytes.
			unsigned char *e = a + ((rr.ring->features() & LX_NET_F_VNET_HDR) ? sizeof(lx_net_vhdr) : 0);
			std::memset(e, 0x02, 12);
			e[12] = 0x08, e[13] = 0x06;
			std::memcpy(e + 14, &seq, sizeof seq);
			size_t len = static_cast<size_t>(e - a) + 60;
			// Sent while the drain still runs, so the answer is already in the socket when
			// on_rx_kick goes on to pump->take().
			EXPECT_EQ(send(rr.fd[1], a, len, 0), static_cast<ssize_t>(len));
		}
	});
	__atomic_store_n(&rr.rx_count, (unsigned)rr.rx.size(), __ATOMIC_SEQ_CST);
	futex_wake(&rr.rx_count);
	rr.pump->notify();
}

// The ring's host side at va as qor-vfio sets one up.
void real_start(RealRing &rr, long va, unsigned offered, unsigned supported, bool further)
{
	// A pair made earlier is kept, so frames a test sent to ring 0 before the attachment are still
	// in it. SOCK_SEQPACKET keeps each send a separate frame.
	if (rr.fd[0] < 0) {
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, rr.fd), 0);
		int big = 1 << 20;
		setsockopt(rr.fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
	}
	rr.ring = std::make_unique<qor_vfio::RingHost>(reinterpret_cast<void *>(va));
	rr.ring->init(offered, supported, further);
	// as qor-vfio: references into what DMA_ALLOC granted
	rr.ring->set_ref_check([](uint64_t addr, unsigned n) -> const void * {
		const void *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(addr));
		// The reference is used as a pointer, and both its first and last byte must have a bus
		// address: for n = 1500 that is p and p + 1499.
		bool in = tb::dma_bus_of(p) && tb::dma_bus_of(static_cast<const char *>(p) + n - 1);
		return in ? p : nullptr;
	});
	rr.pump = std::make_unique<qor_vfio::TxPump>(*rr.ring, rr.fd[0]);
	// In pull mode no pump thread is started: the container's own NET_TX_WAIT call runs
	// pump->pull(). Both descriptors are non-blocking so that only the wait itself sleeps.
	// Otherwise kick stays -1, which makes on_tx_wait and on_tx_wake answer -19.
	if (rr.ring->features() & LX_NET_F_TX_PULL) {
		rr.kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		fcntl(rr.fd[0], F_SETFL, fcntl(rr.fd[0], F_GETFL) | O_NONBLOCK);
	} else {
		rr.pump->start();
	}
}

long on_attach(long va, long lo, long hi, long a3)
{
	// A negative result set with tnh_set_attach takes the plain path below even in ring-host mode,
	// so a refusal can be tested there too. The ring-host path answers 0 and leaves the MAC fields
	// of the record alone.
	if (g_real.on && g_attach_result >= 0) {
		g_rec.attach_va = va;
		g_rec.attach_a3 = a3;
		RealRing &rr = g_real.q[0];
		real_start(rr, va, static_cast<unsigned>(a3), g_real.supported, false);
		auto *x = reinterpret_cast<lx_net_ring_ext *>(va + LX_NET_EXT_OFFSET);
		if (a3 && !g_real.ifname.empty())
			std::strncpy(x->host_ifname, g_real.ifname.c_str(), sizeof(x->host_ifname) - 1);
		if (rr.ring->features() & LX_NET_F_MQ)
			x->queues = g_real.queues;
		// A new attachment of ring 0 starts the count again, so further rings must attach anew
		// from 1.
		g_real.rings = 1;
		__atomic_store_n(&g_ring, rr.ring->hdr(), __ATOMIC_RELEASE);
		__atomic_add_fetch(&g_rec.attach_calls, 1, __ATOMIC_SEQ_CST);
		event();
		return 0;
	}
	g_rec.attach_va = va;
	g_rec.attach_mac_lo = lo;
	g_rec.attach_mac_hi = hi;
	g_rec.attach_a3 = a3;
	__atomic_add_fetch(&g_rec.attach_calls, 1, __ATOMIC_SEQ_CST);
	// A refusal leaves the container's area and g_ring untouched. Otherwise only the header is
	// cleared and filled; g_magic lets a test present a wrong magic.
	if (g_attach_result >= 0) {
		auto *r = reinterpret_cast<lx_net_ring *>(va);
		std::memset(r, 0, sizeof(*r));
		r->magic = g_magic;
		r->tx_slots = LX_NET_TX_SLOTS;
		r->rx_slots = LX_NET_RX_SLOTS;
		r->slot_bytes = LX_NET_SLOT_BYTES;
		__atomic_store_n(&g_ring, r, __ATOMIC_RELEASE);
	}
	event();
	return g_attach_result;
}

long on_link(long state, long, long, long)
{
	// Adding 0 is an atomic read. The state is stored before the count goes up, so a test that
	// sees link_calls at n + 1 finds link_state[n] set; calls past the 32nd are only counted.
	unsigned int n = __atomic_fetch_add(&g_rec.link_calls, 0, __ATOMIC_SEQ_CST);
	if (n < 32)
		g_rec.link_state[n] = (int)state;
	__atomic_add_fetch(&g_rec.link_calls, 1, __ATOMIC_SEQ_CST);
	event();
	return 0;
}

// as qor-vfio: ring q of a host that took LX_NET_F_MQ, in order, with
// what ring 0 took at most (the configuration aside)
long on_attach_queue(long q, long va, long features, long)
{
	// Rings attach strictly in order, up to takes. With tnh_set_queues(4, 2), q = 1 is accepted
	// and rings becomes 2; q = 2 then meets takes and gets -22, although the host announced 4.
	RealRing *r0 = real_ring(0);
	if (!r0 || !(r0->ring->features() & LX_NET_F_MQ) || q != (long)g_real.rings.load() || q >= TNH_RINGS ||
	    q >= (long)g_real.takes)
		return -22;
	unsigned f = static_cast<unsigned>(features) & r0->ring->features() & ~LX_NET_F_CONF;
	real_start(g_real.q[q], va, f, f, true);
	g_real.rings = q + 1;
	__atomic_add_fetch(&g_rec.attach_calls, 1, __ATOMIC_SEQ_CST);
	event();
	return 0;
}

long on_tx_wait(long seen, long q, long, long)
{
	RealRing *rr = real_ring(q);
	if (!rr || rr->kick < 0)
		return -19;
	// Counted before any blocking and without event(), so tnh_wait on this counter notices the
	// change only at another op's event or when its time is up.
	if (q < TNH_RINGS)
		__atomic_add_fetch(&g_rec.ring_tx_waits[q], 1, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&g_real.hold_pull, __ATOMIC_ACQUIRE)) {
		// a transmit side that reads nothing: NET_TX_WAKE ends it (in pull
		// mode nothing else rings), as does the hold's end
		pollfd p = {rr->kick, POLLIN, 0};
		// Reading an eventfd takes its whole count and resets it, so several wakes given before
		// the wait end just one wait.
		uint64_t v;
		// a wake given before this wait ends it at once
		if (read(rr->kick, &v, sizeof v) == sizeof v)
			return 0;
		// Set only after the read found no wake pending; the poll below has no time limit and
		// depends on on_tx_wake writing to the eventfd.
		__atomic_store_n(&rr->held, 1, __ATOMIC_SEQ_CST);
		int r = poll(&p, 1, -1);
		__atomic_store_n(&rr->held, 0, __ATOMIC_SEQ_CST);
		if (r == 1 && read(rr->kick, &v, sizeof v) < 0)
			return -5;
		return 0;
	}
	return rr->pump->pull(&rr->ring->hdr()->tx_doorbell, (unsigned)seen, rr->kick);
}

long on_tx_wake(long q, long, long, long)
{
	uint64_t one = 1;
	RealRing *rr = real_ring(q);
	if (rr && q < TNH_RINGS)
		__atomic_add_fetch(&g_rec.ring_tx_wakes[q], 1, __ATOMIC_SEQ_CST);
	// The write adds 1 to the eventfd, so a wake with nobody waiting is kept for the next wait. An
	// attached ring without pull mode counts the wake above but still answers -19.
	return rr && rr->kick >= 0 && write(rr->kick, &one, sizeof one) == sizeof one ? 0 : -19;
}

long on_rx_kick(long q, long, long, long)
{
	long placed = 0;
	if (g_real.on && g_ring) {
		RealRing *rr = real_ring(q);
		if (!rr)
			return -19;
		// Drain first, then take: frames the host sends in answer to this drain can go out within
		// the same kick, and the container gets take()'s result as the answer.
		real_drain(*rr);
		// as qor-vfio's kick: what the TAP then holds
		if (rr->ring->features() & LX_NET_F_KICK_TX)
			placed = rr->pump->take();
	}
	if (q >= 0 && q < TNH_RINGS)
		__atomic_add_fetch(&g_rec.ring_kicks[q], 1, __ATOMIC_SEQ_CST);
	__atomic_add_fetch(&g_rec.rx_kicks, 1, __ATOMIC_SEQ_CST);
	event();
	return placed;
}

// Only the container's tick thread calls it.
long on_tick(long, long, long, long)
{
	// Read before the drains, so the gaps run from call to call and do not depend on how long a
	// drain takes.
	unsigned long long t = now_ns();
	for (unsigned q = 0; g_real.on && q < g_real.rings.load(); q++)
		real_drain(g_real.q[q]);
	if (g_rec.ticks == 0) {
		g_rec.first_tick_ns = t;
	} else {
		unsigned long long gap = t - g_rec.last_tick_ns;
		// The minimum starts at 0 from tnh_install, so the first gap is stored unconditionally.
		// Ticks at 0, 10 and 14 ms give 10, then 4.
		if (g_rec.ticks == 1 || gap < g_rec.min_tick_gap_ns)
			g_rec.min_tick_gap_ns = gap;
	}
	g_rec.last_tick_ns = t;
	__atomic_add_fetch(&g_rec.ticks, 1, __ATOMIC_SEQ_CST);
	event();
	return 0;
}

} // namespace

extern "C" {

void tnh_install(void)
{
	static bool installed;
	if (!installed) {
		tb::set_op_handler(LX_BROKER_NET_ATTACH, on_attach);
		tb::set_op_handler(LX_BROKER_NET_LINK, on_link);
		tb::set_op_handler(LX_BROKER_NET_RX_KICK, on_rx_kick);
		tb::set_op_handler(LX_BROKER_NET_TICK, on_tick);
		tb::set_op_handler(LX_BROKER_NET_TX_WAIT, on_tx_wait);
		tb::set_op_handler(LX_BROKER_NET_TX_WAKE, on_tx_wake);
		tb::set_op_handler(LX_BROKER_NET_ATTACH_QUEUE, on_attach_queue);
		installed = true;
	}
	// The futex word keeps its value across the clear, so it never falls back to a number a waiter
	// may have read before. g_real is not reset here: ring-host mode, holds and echo carry over.
	unsigned int events = g_rec.events;
	std::memset(&g_rec, 0, sizeof(g_rec));
	g_rec.events = events;
	g_ring = nullptr;
	g_attach_result = 0;
	g_magic = LX_NET_RING_MAGIC;
}

tnh_record *tnh_rec(void) { return &g_rec; }

void tnh_set_attach(long result, unsigned int magic)
{
	g_attach_result = result;
	g_magic = magic;
}

lx_net_ring *tnh_ring(void) { return __atomic_load_n(&g_ring, __ATOMIC_ACQUIRE); }

unsigned char *tnh_tx_slot(unsigned int index)
{
	return reinterpret_cast<unsigned char *>(g_ring) + LX_NET_TX_DATA +
	       (index % LX_NET_TX_SLOTS) * LX_NET_SLOT_BYTES;
}

unsigned char *tnh_rx_slot(unsigned int index)
{
	return reinterpret_cast<unsigned char *>(g_ring) + LX_NET_RX_DATA +
	       (index % LX_NET_RX_SLOTS) * LX_NET_SLOT_BYTES;
}

void tnh_tx_ring(void)
{
	__atomic_add_fetch(&g_ring->tx_doorbell, 1, __ATOMIC_SEQ_CST);
	futex_wake(&g_ring->tx_doorbell);
}

void tnh_tx_produce(const void *frame, unsigned int len)
{
	// tx_prod runs freely and is reduced only to pick the slot. Nothing here checks for room, so a
	// test must not get more than LX_NET_TX_SLOTS frames ahead of the container.
	unsigned int prod = g_ring->tx_prod;
	unsigned int slot = prod % LX_NET_TX_SLOTS;
	std::memcpy(tnh_tx_slot(slot), frame, len < LX_NET_SLOT_BYTES ? len : LX_NET_SLOT_BYTES);
	// The full length is recorded even when the copy was cut: 3000 puts 2048 bytes in the slot but
	// 3000 in tx_len, which lets a test offer an oversized frame.
	__atomic_store_n(&g_ring->tx_len[slot], (unsigned short)len, __ATOMIC_RELAXED);
	__atomic_store_n(&g_ring->tx_prod, prod + 1, __ATOMIC_RELEASE);
	tnh_tx_ring();
}

int tnh_rx_consume(void *buf, unsigned int max)
{
	unsigned int cons = g_ring->rx_cons;
	// Equal indices mean empty. The acquire load makes the length and data written before rx_prod
	// visible to the reads below.
	if (__atomic_load_n(&g_ring->rx_prod, __ATOMIC_ACQUIRE) == cons)
		return -1;
	unsigned int slot = cons % LX_NET_RX_SLOTS;
	unsigned int len = g_ring->rx_len[slot];
	std::memcpy(buf, tnh_rx_slot(slot), len < max ? len : max);
	// Moved only after the copy, since this hands the slot back to the container. The returned
	// length may exceed max, in which case buf holds just the first max bytes.
	__atomic_store_n(&g_ring->rx_cons, cons + 1, __ATOMIC_RELEASE);
	return (int)len;
}

void tnh_set_host_ifname(const char *name)
{
	g_real.ifname = name;
}

void tnh_use_ring_host(unsigned int supported)
{
	g_real.on = true;
	g_real.supported = supported;
	// the pair of ring 0 is there before the attachment, as a TAP is
	if (g_real.q[0].fd[0] < 0) {
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, g_real.q[0].fd), 0);
		int big = 1 << 20;
		setsockopt(g_real.q[0].fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
	}
}

void tnh_set_queues(unsigned int gives, unsigned int takes)
{
	// queues is copied into the extension block at NET_ATTACH and takes is read at each
	// NET_ATTACH_QUEUE, so set both before the container attaches.
	g_real.queues = gives;
	g_real.takes = takes;
}

unsigned int tnh_rings(void) { return g_real.rings.load(); }

struct lx_net_conf *tnh_conf(void)
{
	auto *r = reinterpret_cast<unsigned char *>(__atomic_load_n(&g_ring, __ATOMIC_ACQUIRE));
	return r ? reinterpret_cast<lx_net_conf *>(r + LX_NET_CONF_OFFSET) : nullptr;
}

void tnh_conf_kick(void)
{
	auto *r = __atomic_load_n(&g_ring, __ATOMIC_ACQUIRE);
	auto *ext = reinterpret_cast<lx_net_ring_ext *>(reinterpret_cast<unsigned char *>(r) + LX_NET_EXT_OFFSET);
	bool wake = real_ring(0) && (g_real.q[0].ring->features() & LX_NET_F_WAKE);
	// The handler is called directly, so this wake is missing from the broker's call log, though
	// ring_tx_wakes[0] counts it.
	qor_vfio::conf_kick(r, ext, wake, [] { on_tx_wake(0, 0, 0, 0); });
}

unsigned int tnh_host_features(void) { return real_ring(0) ? g_real.q[0].ring->features() : 0; }

void tnh_host_send(const void *frame, unsigned int len)
{
	tnh_host_send_q(0, frame, len);
}

void tnh_host_send_q(unsigned int q, const void *frame, unsigned int len)
{
	// q is not checked: ring 0 has its pair from tnh_use_ring_host on, other rings only once
	// attached.
	EXPECT_EQ(send(g_real.q[q].fd[1], frame, len, 0), (ssize_t)len);
}

int tnh_host_recv(void *buf, unsigned int max, int timeout_ms)
{
	return tnh_host_recv_q(0, buf, max, timeout_ms);
}

int tnh_host_recv_q(unsigned int q, void *buf, unsigned int max, int timeout_ms)
{
	RealRing &rr = g_real.q[q];
	for (int waited = 0;; waited++) {
		{
			std::lock_guard<std::mutex> l(g_real.m);
			if (!rr.rx.empty()) {
				std::string f = rr.rx.front();
				rr.rx.pop_front();
				std::memcpy(buf, f.data(), f.size() < max ? f.size() : max);
				return (int)f.size();
			}
		}
		if (waited >= timeout_ms)
			return -1;
		// A drain between the queue check and this load leaves its new count in seen, and no wake
		// follows. The 1 ms limit brings the loop back to look again; timeout_ms thus counts
		// rounds of about 1 ms, and 0 means a single look.
		unsigned int seen = __atomic_load_n(&rr.rx_count, __ATOMIC_SEQ_CST);
		timespec ts{0, 1000000};
		syscall(SYS_futex, &rr.rx_count, FUTEX_WAIT, seen, &ts, nullptr, 0);
	}
}

void tnh_host_echo(int on)
{
	std::lock_guard<std::mutex> l(g_real.m);
	g_real.echo = on;
}

void tnh_host_hold_pull(int hold)
{
	// The flag is cleared before the wake, so ring 0's woken waiter finds no hold when it calls
	// again.
	__atomic_store_n(&g_real.hold_pull, hold != 0, __ATOMIC_RELEASE);
	if (!hold)
		on_tx_wake(0, 0, 0, 0);
}

int tnh_host_held(unsigned q)
{
	RealRing *rr = real_ring(q);
	return rr && __atomic_load_n(&rr->held, __ATOMIC_SEQ_CST);
}

void tnh_host_hold_rx(int hold)
{
	{
		// The lock ends with this block because real_drain takes m itself and std::mutex is not
		// recursive.
		std::lock_guard<std::mutex> l(g_real.m);
		g_real.hold_rx = hold;
	}
	for (unsigned q = 0; !hold && q < g_real.rings.load(); q++)
		real_drain(g_real.q[q]);
}

unsigned long tnh_host_bad_index(void)
{
	unsigned long n = 0;
	for (unsigned q = 0; q < g_real.rings.load(); q++)
		n += g_real.q[q].ring->bad_index();
	return n;
}

unsigned long tnh_host_bad_refs(void)
{
	unsigned long n = 0;
	for (unsigned q = 0; q < g_real.rings.load(); q++)
		n += g_real.q[q].ring->bad_refs();
	return n;
}

int tnh_wait(const unsigned int *counter, unsigned int at_least, int timeout_ms)
{
	const unsigned long long end = now_ns() + (unsigned long long)timeout_ms * 1000000ULL;
	for (;;) {
		// events is read before the counter: a call that lands in between changes the word, and
		// the wait below returns at once instead of missing it.
		unsigned int seen = __atomic_load_n(&g_rec.events, __ATOMIC_SEQ_CST);
		if (__atomic_load_n(counter, __ATOMIC_SEQ_CST) >= at_least)
			return 1;
		unsigned long long now = now_ns();
		if (now >= end)
			return 0;
		unsigned long long left = end - now;
		// FUTEX_WAIT takes a relative time, so the remainder is worked out anew each round; 1500
		// ms left becomes 1 s and 500000000 ns.
		timespec ts{(time_t)(left / 1000000000ULL), (long)(left % 1000000000ULL)};
		syscall(SYS_futex, &g_rec.events, FUTEX_WAIT, seen, &ts, nullptr, 0);
	}
}

} // extern "C"

void tnh_child(int (*kt)(void), const std::function<bool(const std::string &)> &check)
{
	testing::internal::CaptureStderr();
	int failures = kt();
	std::string err = testing::internal::GetCapturedStderr();
	// check sees the log only when kt counted no failures; without a check the count alone
	// decides.
	bool ok = failures == 0 && (!check || check(err));
	std::fputs(err.c_str(), stderr);
	if (!ok)
		std::fprintf(stderr, "[net test] %d kernel-side failures%s\n", failures,
			     failures == 0 ? ", log not as expected" : "");
	std::fflush(stderr);
	// _exit skips static destructors and exit handlers, which could otherwise tear down state that
	// running container threads still use.
	_exit(ok ? 0 : 1);
}
