/* SPDX-License-Identifier: GPL-2.0-only */
// Interrupts from eventfds to the doorbell page: one thread waits on the
// eventfds of every vector at once and, per interrupt, adds 1 to the
// vector's doorbell word and futex-wakes its waiters (shared form).
// Interrupts that one read of an eventfd gathers are added together; a
// vector of an interrupt thread's set also moves the thread's own word. An
// interrupt thread may instead wait for its vectors itself (wait(),
// wait_set()): one thread hand-over less per interrupt.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <lx_broker.h>

namespace qor_vfio {

// a per-vector table with every entry v
template <typename T>
constexpr std::array<T, LX_MAX_VECTORS> per_vector(T v)
{
	std::array<T, LX_MAX_VECTORS> a{};
	a.fill(v);
	return a;
}

class IrqRelay {
public:
	~IrqRelay();

	// The thread starts with the first vector.
	// A fresh eventfd for vector v (below LX_MAX_VECTORS), watched from now on; -1 on failure.
	int add(unsigned v);
	// Stops watching vector v and closes its eventfd, once a wait() on it
	// has been woken and has let go of it.
	void remove(unsigned v);
	bool has(unsigned v) const;

	// Doorbell words are rung only once the page is known; interrupts
	// before that are still counted.
	void set_doorbell(volatile unsigned int *page) { doorbell_ = page; }
	// Interrupts signalled on vector v since its add().
	unsigned long count(unsigned v) const { return v < LX_MAX_VECTORS ? count_[v].load() : 0; }

	// The calling thread takes vector v's interrupts itself from now on
	// (the relay thread stops watching it): returns 0 once the vector's
	// doorbell word differs from seen, counting what it takes there, or
	// when wake(v) or remove(v) is called; negative when v cannot be
	// waited for, and then the relay thread watches it again (the caller
	// falls back to sleeping on the doorbell word).
	long wait(unsigned v, unsigned seen);
	// The same for the vectors of a mask at once: returns once the
	// doorbell word of one of them differs from seen[v], with the mask
	// of those that do (0 when wake() of one of them ended it), and at
	// once with 0 for an empty mask.
	long wait_set(unsigned long mask, const volatile unsigned int *seen);
	void wake(unsigned v);

	// Each interrupt the relay thread rings on vector v also adds one to
	// doorbell word w and wakes it (w 0: no more), until remove(v).
	bool set_group(unsigned v, unsigned w);

	// Ends the thread (tests; in qor-vfio it runs for the life of the process).
	void stop_and_join();

private:
	bool start_locked();
	void run();
	long wait_fds(unsigned n, const unsigned *vs, const volatile unsigned int *seen,
		      volatile unsigned int *db, const int *fd, const int *wfd);

	// the fd table; the thread reads an fd under it, a wait() counts
	// itself in waiters_ so that remove() closes no fd it still uses
	mutable std::mutex m_;
	std::condition_variable left_;  // a wait() let go of its vector
	unsigned waiters_[LX_MAX_VECTORS] = {};
	std::array<int, LX_MAX_VECTORS> fd_ = per_vector(-1);
	std::array<int, LX_MAX_VECTORS> wake_fd_ = per_vector(-1);
	bool direct_[LX_MAX_VECTORS] = {};  // waited for by wait(), not relayed
	unsigned group_[LX_MAX_VECTORS] = {};  // set_group(): the word rung with v's, 0 none
	std::atomic<unsigned long> count_[LX_MAX_VECTORS] = {};
	std::atomic<volatile unsigned int *> doorbell_{nullptr};
	int epoll_ = -1;
	int stop_fd_ = -1;
	std::thread thread_;
};

}  // namespace qor_vfio
