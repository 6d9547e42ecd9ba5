#include "ring_host.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qor_vfio {

void futex_wake_all(volatile unsigned int *word)
{
	syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

RingHost::RingHost(void *area)
	: hdr_(static_cast<lx_net_ring *>(area)),
	  tx_(static_cast<unsigned char *>(area) + LX_NET_TX_DATA),
	  rx_(static_cast<unsigned char *>(area) + LX_NET_RX_DATA)
{
}

void RingHost::init()
{
	hdr_->tx_slots = LX_NET_TX_SLOTS;
	hdr_->rx_slots = LX_NET_RX_SLOTS;
	hdr_->slot_bytes = LX_NET_SLOT_BYTES;
	hdr_->tx_prod = 0;
	hdr_->rx_cons = 0;
	hdr_->tx_drops = 0;
	__atomic_store_n(&hdr_->magic, LX_NET_RING_MAGIC, __ATOMIC_RELEASE);
}

bool RingHost::tx_full() const
{
	unsigned cons = __atomic_load_n(&hdr_->tx_cons, __ATOMIC_ACQUIRE);
	return hdr_->tx_prod - cons >= LX_NET_TX_SLOTS;
}

unsigned char *RingHost::tx_next_slot() const
{
	return tx_ + (hdr_->tx_prod % LX_NET_TX_SLOTS) * LX_NET_SLOT_BYTES;
}

void RingHost::tx_publish(unsigned len)
{
	unsigned prod = hdr_->tx_prod;
	hdr_->tx_len[prod % LX_NET_TX_SLOTS] = static_cast<unsigned short>(len);
	__atomic_store_n(&hdr_->tx_prod, prod + 1, __ATOMIC_RELEASE);
	__atomic_add_fetch(&hdr_->tx_doorbell, 1, __ATOMIC_SEQ_CST);
	futex_wake_all(&hdr_->tx_doorbell);
}

void RingHost::tx_drop()
{
	__atomic_store_n(&hdr_->tx_drops, hdr_->tx_drops + 1, __ATOMIC_RELAXED);
}

unsigned RingHost::rx_drain(const std::function<void(const unsigned char *, unsigned)> &sink)
{
	unsigned n = 0;
	for (;;) {
		unsigned cons = hdr_->rx_cons;
		unsigned prod = __atomic_load_n(&hdr_->rx_prod, __ATOMIC_ACQUIRE);
		if (cons == prod)
			return n;
		unsigned slot = cons % LX_NET_RX_SLOTS;
		unsigned len = hdr_->rx_len[slot];
		if (len >= 1 && len <= LX_NET_SLOT_BYTES) {
			sink(rx_ + slot * LX_NET_SLOT_BYTES, len);
			n++;
		}
		// the slot is the container's again once rx_cons passes it
		__atomic_store_n(&hdr_->rx_cons, cons + 1, __ATOMIC_RELEASE);
	}
}

TxPump::~TxPump()
{
	if (thread_.joinable())
		stop_and_join();
}

void TxPump::start()
{
	thread_ = std::thread([this] { run(); });
	pthread_setname_np(thread_.native_handle(), "vfio-tap-tx");
}

void TxPump::notify()
{
	{
		std::lock_guard<std::mutex> l(m_);
		gen_++;
	}
	cv_.notify_all();
}

void TxPump::stop_and_join()
{
	{
		std::lock_guard<std::mutex> l(m_);
		stop_ = true;
	}
	cv_.notify_all();
	if (thread_.joinable())
		thread_.join();
}

void TxPump::run()
{
	// a frame longer than a slot lands in the overflow and is dropped
	static thread_local unsigned char overflow[65536];
	for (;;) {
		{
			std::unique_lock<std::mutex> l(m_);
			if (!stop_ && ring_.tx_full()) {
				full_waits_++;
				cv_.wait(l, [&] { return stop_ || !ring_.tx_full(); });
			}
			if (stop_)
				return;
		}
		iovec iov[2] = {{ring_.tx_next_slot(), LX_NET_SLOT_BYTES}, {overflow, sizeof overflow}};
		ssize_t n = readv(fd_, iov, 2);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			return;
		if (n < 14 || n > static_cast<ssize_t>(LX_NET_SLOT_BYTES)) {
			ring_.tx_drop();
			dropped_++;
			continue;
		}
		ring_.tx_publish(static_cast<unsigned>(n));
		frames_++;
	}
}

}  // namespace qor_vfio
