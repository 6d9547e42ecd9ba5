/* SPDX-License-Identifier: GPL-2.0-only */
// The host side of the shared network ring: the container's TX slots are
// filled from a frame source (the TAP), its RX slots drained into a sink.
// Nothing the container writes is trusted: every index distance is bounded
// by the ring's size and every slot length by the slot's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/uio.h>
#include <thread>

#include <lx_broker.h>

namespace qor_vfio {

// Futex wake in the shared form: the container waits with FUTEX_WAIT (not
// the private form) on ring and doorbell words.
void futex_wake_all(volatile unsigned int *word);

// The features this host side can serve (TAP offloads aside).
constexpr unsigned kRingFeatures =
	LX_NET_F_WAKE | LX_NET_F_TX_PULL | LX_NET_F_VNET_HDR | LX_NET_F_BIG | LX_NET_F_OFFLOADS |
	LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED | LX_NET_F_KICK_TX;

class RingHost {
public:
	// area: LX_NET_POSTED_BYTES, of which a host that takes fewer
	// features uses the start
	explicit RingHost(void *area);

	// Fills the header as NET_ATTACH promises; the host's indices start at
	// 0. With offered features, answers in the extension block with those
	// it takes (offered & supported); with none the ring is the plain one.
	// further: a ring after the first of LX_NET_F_MQ, of the smaller
	// geometry, without posted TX slots.
	void init(unsigned offered = 0, unsigned supported = kRingFeatures, bool further = false);
	lx_net_ring *hdr() const { return hdr_; }
	unsigned features() const { return features_; }
	unsigned tx_slots() const { return tx_slots_; }
	unsigned rx_slots() const { return rx_slots_; }
	// The largest frame, metadata included, a slot chain carries.
	unsigned frame_max() const;

	// TX: the host produces, the container consumes. A tx_cons the
	// container moved out of bounds is repaired (and counted) on the way,
	// so these are not const.
	bool tx_full();
	unsigned char *tx_next_slot() const;
	// iovecs over the free slots from tx_next_slot() on, frame_max() bytes
	// at most; their count.
	unsigned tx_iov(iovec *iov, unsigned max);
	// Publishes the len bytes placed from tx_next_slot() on: lengths, then
	// tx_prod (release), then tx_doorbell + 1 and a wake of its waiters
	// (with LX_NET_F_WAKE only when the container said it sleeps).
	void tx_publish(unsigned len, bool wake = true);
	void tx_drop();
	// The host's TX drop count as the container reports it.
	void set_tx_drops(unsigned n);
	unsigned tx_drops() const { return hdr_->tx_drops; }

	// RX: every frame waiting is handed to sink (as the slots that hold it,
	// or the bytes they refer to) in order and rx_cons moves past it. Slots
	// with a length outside 1..2048, references the host does not know as
	// the container's DMA memory, and chains that never end, are skipped.
	// One call takes one ring's worth of slots at most. Callers serialise
	// (one consumer at a time).
	using RxSink = std::function<void(const iovec *iov, unsigned n, unsigned bytes)>;
	unsigned rx_drain(const RxSink &sink);
	// With LX_NET_F_RX_POSTED: where the n bytes at the container's address
	// are for the host to read, or null when that is not DMA memory of the
	// container. Without one every reference is refused.
	using RefCheck = std::function<const void *(uint64_t addr, unsigned n)>;
	void set_ref_check(RefCheck f) { ref_check_ = std::move(f); }

	// With LX_NET_F_WAKE the host says when it waits for TX room.
	void set_waiting(bool on);

	// Index faults of the container (counted, each kind logged once):
	// distances beyond the ring's size, resynchronised.
	unsigned long bad_index() const { return bad_index_; }
	unsigned long bad_slots() const { return bad_slots_; }
	unsigned long bad_refs() const { return bad_refs_; }

private:
	unsigned tx_used();
	unsigned char *tx_slot(unsigned i) const;
	unsigned char *rx_slot(unsigned i) const;
	unsigned short *tx_len(unsigned i) const;
	unsigned short *rx_len(unsigned i) const;

	lx_net_ring *hdr_;
	lx_net_ring_ext *ext_;
	unsigned char *tx_;
	unsigned char *rx_;
	unsigned short *tx_lens_ = nullptr;  // with LX_NET_F_TX_POSTED: a page of their own
	unsigned features_ = 0;
	unsigned tx_slots_ = LX_NET_TX_SLOTS, rx_slots_ = LX_NET_RX_SLOTS;
	unsigned vhdr_ = 0;
	RefCheck ref_check_;
	std::atomic<unsigned long> bad_index_{0}, bad_slots_{0}, bad_refs_{0};
	mutable std::atomic<bool> logged_rx_{false}, logged_tx_{false}, logged_ref_{false};
};

// Reads frames from fd (one frame per read, as a TAP delivers them) straight
// into TX slots, for as long as fd delivers. While the ring is full it sleeps
// until notify(): the container tells the host of room through NET_RX_KICK
// when the host said it waits (LX_NET_F_WAKE), else its periodic NET_TICK
// does.
class TxPump {
public:
	TxPump(RingHost &ring, int fd) : ring_(ring), fd_(fd) {}
	~TxPump();

	// Where the frames the source itself dropped are counted (the TAP's
	// tx_dropped): added to the ring's tx_drops from then on.
	void set_source_drops(std::function<uint64_t()> f);

	void start();
	void notify();
	// With LX_NET_F_TX_PULL there is no thread: the container's transmit
	// thread calls this (NET_TX_WAIT) with its ring empty. It reads what fd
	// has into the ring and returns the count; with nothing there it waits
	// for fd, for *bell to differ from seen, or for kick_fd (NET_TX_WAKE),
	// and returns 0. fd is non-blocking then. Negative at end of file or
	// on an error it cannot wait out.
	long pull(const volatile unsigned int *bell, unsigned seen, int kick_fd);
	// With LX_NET_F_KICK_TX, in NET_RX_KICK: reads what fd holds now into
	// the ring, while it has room, and wakes nobody; the count placed,
	// for the caller to send. Never waits: while a pull() reads, it
	// leaves fd to that and places nothing.
	long take();
	// Ends the thread: it returns once fd reports end of file or an error,
	// or at once when it is waiting for room.
	void stop_and_join();

	// False once the thread has ended by itself (end of file, a read
	// error it cannot wait out) or was stopped.
	bool running() const { return running_; }
	unsigned long frames() const { return frames_; }
	unsigned long dropped() const { return dropped_; }
	unsigned long full_waits() const { return full_waits_; }
	unsigned long source_drops() const { return source_drops_; }

private:
	enum class Read { frame, dropped, none, ended };
	// wait: a failing fd is waited for (a second at most), else it is
	// left to the next call
	Read read_one(bool &failing, bool wait = true);
	// what pull() and take() place, one of them at a time
	long place(bool &failing, bool wait);
	void run();
	void refresh_drops();

	RingHost &ring_;
	int fd_;
	std::thread thread_;
	std::mutex m_;
	std::condition_variable cv_;
	bool stop_ = false;
	unsigned long gen_ = 0;
	std::function<uint64_t()> source_;
	uint64_t source_base_ = 0;
	std::atomic<unsigned long> frames_{0}, dropped_{0}, full_waits_{0}, source_drops_{0};
	std::atomic<bool> running_{false};
	size_t last_len_ = 0;  // of the frame read_one() placed
	// One producer at a time: pull() on the transmit thread and take() on
	// a receiving one read fd into the same slots.
	std::mutex produce_m_;
	// pull() left the ring full: the source may drop until the next pull
	bool pulled_full_ = false;  // under produce_m_
};

}  // namespace qor_vfio
