// Interrupts from eventfds to the doorbell page: one thread waits on the
// eventfds of every vector at once and, per interrupt, adds 1 to the
// vector's doorbell word and futex-wakes its waiters (shared form).
// Interrupts that one read of an eventfd gathers are added together.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include <lx_broker.h>

namespace qor_vfio {

class IrqRelay {
public:
	~IrqRelay();

	// The thread starts with the first vector.
	// A fresh eventfd for vector v (0..7), watched from now on; -1 on failure.
	int add(unsigned v);
	// Stops watching vector v and closes its eventfd.
	void remove(unsigned v);
	bool has(unsigned v) const;

	// Doorbell words are rung only once the page is known; interrupts
	// before that are still counted.
	void set_doorbell(volatile unsigned int *page) { doorbell_ = page; }
	// Interrupts signalled on vector v since its add().
	unsigned long count(unsigned v) const { return v < LX_MAX_VECTORS ? count_[v].load() : 0; }

	// Ends the thread (tests; in qor-vfio it runs for the life of the process).
	void stop_and_join();

private:
	bool start_locked();
	void run();

	mutable std::mutex m_;  // the fd table; the thread reads an fd under it
	int fd_[LX_MAX_VECTORS] = {-1, -1, -1, -1, -1, -1, -1, -1};
	std::atomic<unsigned long> count_[LX_MAX_VECTORS] = {};
	std::atomic<volatile unsigned int *> doorbell_{nullptr};
	int epoll_ = -1;
	int stop_fd_ = -1;
	std::thread thread_;
};

}  // namespace qor_vfio
