// SPDX-License-Identifier: GPL-2.0-only
#include "irq_relay.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "ring_host.h"

namespace qor_vfio {

namespace {
constexpr uint32_t kStop = 0xFFFFFFFFu;  // epoll tag of the stop eventfd
}

IrqRelay::~IrqRelay()
{
	stop_and_join();
	for (unsigned v = 0; v < LX_MAX_VECTORS; v++)
		remove(v);
	if (epoll_ >= 0)
		close(epoll_);
	if (stop_fd_ >= 0)
		close(stop_fd_);
}

bool IrqRelay::start_locked()
{
	if (thread_.joinable())
		return true;
	if (epoll_ < 0)
		epoll_ = epoll_create1(EPOLL_CLOEXEC);
	if (stop_fd_ < 0)
		stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (epoll_ < 0 || stop_fd_ < 0)
		return false;
	epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u32 = kStop;
	if (epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_fd_, &ev) < 0 && errno != EEXIST)
		return false;
	thread_ = std::thread([this] { run(); });
	pthread_setname_np(thread_.native_handle(), "vfio-irq");
	return true;
}

int IrqRelay::add(unsigned v)
{
	std::lock_guard<std::mutex> l(m_);
	if (v >= LX_MAX_VECTORS || fd_[v] >= 0 || !start_locked())
		return -1;
	int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fd < 0)
		return -1;
	int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (wfd < 0) {
		close(fd);
		return -1;
	}
	epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u32 = v;
	if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
		close(fd);
		close(wfd);
		return -1;
	}
	count_[v] = 0;
	fd_[v] = fd;
	wake_fd_[v] = wfd;
	direct_[v] = false;
	group_[v] = 0;
	return fd;
}

void IrqRelay::remove(unsigned v)
{
	std::unique_lock<std::mutex> l(m_);
	if (v >= LX_MAX_VECTORS || fd_[v] < 0)
		return;
	const int fd = fd_[v], wfd = wake_fd_[v];
	if (!direct_[v])
		epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
	// gone for the relay thread and for new waits at once; a waiter still
	// polls the fds, so it is woken and they are closed only once it has
	// let go of them (then their numbers can be another vector's)
	fd_[v] = wake_fd_[v] = -1;
	direct_[v] = false;
	group_[v] = 0;
	if (waiters_[v]) {
		uint64_t one = 1;
		// fails only when the count is at its maximum: readable anyway
		ssize_t n = write(wfd, &one, sizeof one);
		(void)n;
		left_.wait(l, [&] { return waiters_[v] == 0; });
	}
	close(fd);
	close(wfd);
}

long IrqRelay::wait(unsigned v, unsigned seen)
{
	if (v >= LX_MAX_VECTORS)
		return -EINVAL;
	unsigned int seen_of[LX_MAX_VECTORS] = {};
	seen_of[v] = seen;
	long rc = wait_set(1UL << v, seen_of);
	return rc < 0 ? rc : 0;
}

long IrqRelay::wait_set(unsigned long mask, const volatile unsigned int *seen)
{
	volatile unsigned int *db = doorbell_.load();
	unsigned vs[LX_MAX_VECTORS];
	int fd[LX_MAX_VECTORS], wfd[LX_MAX_VECTORS];
	unsigned n = 0;
	if (!mask)
		return 0;
	{
		// after this the relay thread reads these vectors no more: what
		// it took before is in the doorbell words already
		std::lock_guard<std::mutex> l(m_);
		if (!db || !seen || (LX_MAX_VECTORS < 8 * sizeof mask && mask >> LX_MAX_VECTORS))
			return -EINVAL;
		for (unsigned v = 0; v < LX_MAX_VECTORS; v++)
			if ((mask >> v & 1) && fd_[v] < 0)
				return -EINVAL;
		for (unsigned v = 0; v < LX_MAX_VECTORS; v++) {
			if (!(mask >> v & 1))
				continue;
			if (!direct_[v]) {
				epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_[v], nullptr);
				direct_[v] = true;
			}
			vs[n] = v;
			fd[n] = fd_[v];
			wfd[n] = wake_fd_[v];
			waiters_[v]++;
			n++;
		}
	}
	long rc = wait_fds(n, vs, seen, db, fd, wfd);
	{
		std::lock_guard<std::mutex> l(m_);
		for (unsigned i = 0; i < n; i++) {
			const unsigned v = vs[i];
			// refused: the caller sleeps on the words from now on, so
			// the relay thread rings them again (what came meanwhile is
			// still in the eventfd, and epoll reports it at once)
			if (rc < 0 && fd_[v] == fd[i] && direct_[v]) {
				epoll_event ev = {};
				ev.events = EPOLLIN;
				ev.data.u32 = v;
				if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd[i], &ev) == 0)
					direct_[v] = false;
			}
			waiters_[v]--;
		}
	}
	left_.notify_all();
	return rc;
}

// Counted in waiters_: the fds stay open until this returns.
long IrqRelay::wait_fds(unsigned n, const unsigned *vs, const volatile unsigned int *seen,
			volatile unsigned int *db, const int *fd, const int *wfd)
{
	auto moved = [&] {
		unsigned long m = 0;
		for (unsigned i = 0; i < n; i++)
			if (__atomic_load_n(&db[vs[i]], __ATOMIC_SEQ_CST) != seen[vs[i]])
				m |= 1UL << vs[i];
		return static_cast<long>(m);
	};
	pollfd p[2 * LX_MAX_VECTORS];
	for (;;) {
		if (long m = moved())
			return m;
		for (unsigned i = 0; i < n; i++) {
			p[2 * i] = {fd[i], POLLIN, 0};
			p[2 * i + 1] = {wfd[i], POLLIN, 0};
		}
		if (poll(p, 2 * n, -1) < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		bool woken = false;
		for (unsigned i = 0; i < n; i++) {
			uint64_t cnt = 0;
			if ((p[2 * i].revents & POLLIN) && read(fd[i], &cnt, sizeof cnt) == sizeof cnt) {
				count_[vs[i]] += cnt;
				__atomic_add_fetch(&db[vs[i]], static_cast<unsigned>(cnt), __ATOMIC_SEQ_CST);
			}
			if ((p[2 * i + 1].revents & POLLIN) && read(wfd[i], &cnt, sizeof cnt) == sizeof cnt)
				woken = true;
			if ((p[2 * i].revents | p[2 * i + 1].revents) & (POLLERR | POLLHUP | POLLNVAL))
				return -EIO;
		}
		if (woken)
			return moved();
	}
}

bool IrqRelay::set_group(unsigned v, unsigned w)
{
	std::lock_guard<std::mutex> l(m_);
	if (v >= LX_MAX_VECTORS || fd_[v] < 0 ||
	    (w && (w < LX_DOORBELL_GROUP_WORD || w >= LX_DOORBELL_WORDS)))
		return false;
	group_[v] = w;
	return true;
}

void IrqRelay::wake(unsigned v)
{
	std::lock_guard<std::mutex> l(m_);
	uint64_t one = 1;
	if (v < LX_MAX_VECTORS && wake_fd_[v] >= 0 && write(wake_fd_[v], &one, sizeof one) < 0)
		return;
}

bool IrqRelay::has(unsigned v) const
{
	std::lock_guard<std::mutex> l(m_);
	return v < LX_MAX_VECTORS && fd_[v] >= 0;
}

void IrqRelay::stop_and_join()
{
	if (!thread_.joinable())
		return;
	uint64_t one = 1;
	if (write(stop_fd_, &one, sizeof one) != sizeof one)
		return;
	thread_.join();
}

void IrqRelay::run()
{
	epoll_event ev[LX_MAX_VECTORS + 1];
	for (;;) {
		int n = epoll_wait(epoll_, ev, LX_MAX_VECTORS + 1, -1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		for (int i = 0; i < n; i++) {
			const uint32_t v = ev[i].data.u32;
			if (v == kStop)
				return;
			uint64_t cnt = 0;
			unsigned w = 0;
			volatile unsigned int *db = doorbell_.load();
			{
				// read and count under the lock: a remove() cannot close
				// the fd (and a new eventfd reuse its number) in between,
				// and a wait() that takes the vector over finds what was
				// read in the doorbell word, not in flight
				std::lock_guard<std::mutex> l(m_);
				if (v >= LX_MAX_VECTORS || fd_[v] < 0 || direct_[v] ||
				    read(fd_[v], &cnt, sizeof cnt) != sizeof cnt)
					continue;
				count_[v] += cnt;
				w = group_[v];
				if (db) {
					__atomic_add_fetch(&db[v], static_cast<unsigned>(cnt), __ATOMIC_SEQ_CST);
					// after the vector's word: a thread that sees its
					// own move finds the vector's moved too
					if (w)
						__atomic_add_fetch(&db[w], 1u, __ATOMIC_SEQ_CST);
				}
			}
			if (db) {
				futex_wake_all(&db[v]);
				if (w)
					futex_wake_all(&db[w]);
			}
		}
	}
}

}  // namespace qor_vfio
