// The host side of the shared network ring: the container's TX slots are
// filled from a frame source (the TAP), its RX slots drained into a sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <lx_broker.h>

namespace qor_vfio {

// Futex wake in the shared form: the container waits with FUTEX_WAIT (not
// the private form) on ring and doorbell words.
void futex_wake_all(volatile unsigned int *word);

class RingHost {
public:
	explicit RingHost(void *area);

	// Fills the header as NET_ATTACH promises; the host's indices start at 0.
	void init();
	lx_net_ring *hdr() const { return hdr_; }

	// TX: the host produces, the container consumes.
	bool tx_full() const;
	unsigned char *tx_next_slot() const;
	// Publishes the frame in tx_next_slot(): length, then tx_prod (release),
	// then tx_doorbell + 1 and a wake of its waiters.
	void tx_publish(unsigned len);
	void tx_drop();

	// RX: every frame waiting is handed to sink in order and rx_cons moves
	// past it. Slots with a length outside 1..2048 are skipped. Callers
	// serialise (one consumer at a time).
	unsigned rx_drain(const std::function<void(const unsigned char *, unsigned)> &sink);

private:
	lx_net_ring *hdr_;
	unsigned char *tx_;
	unsigned char *rx_;
};

// Reads frames from fd (one frame per read, as a TAP delivers them) straight
// into TX slots, for as long as fd delivers. While the ring is full it sleeps
// until notify(): the container moves tx_cons without telling the host, so
// its periodic NET_TICK (and NET_RX_KICK) are what wake this side.
class TxPump {
public:
	TxPump(RingHost &ring, int fd) : ring_(ring), fd_(fd) {}
	~TxPump();

	void start();
	void notify();
	// Ends the thread: it returns once fd reports end of file or an error,
	// or at once when it is waiting for room.
	void stop_and_join();

	unsigned long frames() const { return frames_; }
	unsigned long dropped() const { return dropped_; }
	unsigned long full_waits() const { return full_waits_; }

private:
	void run();

	RingHost &ring_;
	int fd_;
	std::thread thread_;
	std::mutex m_;
	std::condition_variable cv_;
	bool stop_ = false;
	unsigned long gen_ = 0;
	std::atomic<unsigned long> frames_{0}, dropped_{0}, full_waits_{0};
};

}  // namespace qor_vfio
