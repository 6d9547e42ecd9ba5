// SPDX-License-Identifier: GPL-2.0-only
#include "ring_host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <lx_emul.h>

namespace qor_vfio {

namespace {

void log_fault(std::atomic<bool> &logged, const char *what, unsigned distance)
{
	if (logged.exchange(true))
		return;
	lx_log("[qor-vfio] ring: ");
	lx_log(what);
	lx_log(" (");
	lx_log_u(distance);
	lx_log(" apart); resynchronised, counted from now on\n");
}

}  // namespace

void futex_wake_all(volatile unsigned int *word)
{
	syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

RingHost::RingHost(void *area)
	: hdr_(static_cast<lx_net_ring *>(area)),
	  ext_(reinterpret_cast<lx_net_ring_ext *>(static_cast<unsigned char *>(area) + LX_NET_EXT_OFFSET)),
	  tx_(static_cast<unsigned char *>(area) + LX_NET_TX_DATA),
	  rx_(static_cast<unsigned char *>(area) + LX_NET_RX_DATA)
{
}

void RingHost::init(unsigned offered, unsigned supported, bool further)
{
	if (further)
		supported &= ~(LX_NET_F_TX_POSTED | LX_NET_F_CONF);
	features_ = offered ? lx_net_features_coherent(offered & supported) : 0;
	vhdr_ = (features_ & LX_NET_F_VNET_HDR) ? sizeof(lx_net_vhdr) : 0;
	if (features_ & LX_NET_F_BIG) {
		tx_slots_ = further ? LX_NET_MQ_TX_SLOTS : LX_NET_BIG_TX_SLOTS;
		rx_slots_ = further ? LX_NET_MQ_RX_SLOTS : LX_NET_BIG_RX_SLOTS;
		rx_ = tx_ + tx_slots_ * LX_NET_SLOT_BYTES;
	}
	if (features_ & LX_NET_F_TX_POSTED) {
		unsigned char *area = reinterpret_cast<unsigned char *>(hdr_);
		tx_slots_ = LX_NET_POSTED_TX_SLOTS;
		tx_ = area + LX_NET_POSTED_TX_DATA;
		tx_lens_ = reinterpret_cast<unsigned short *>(area + LX_NET_POSTED_TX_LEN);
	}

	hdr_->tx_slots = tx_slots_;
	hdr_->rx_slots = rx_slots_;
	hdr_->slot_bytes = LX_NET_SLOT_BYTES;
	hdr_->tx_prod = 0;
	hdr_->rx_cons = 0;
	hdr_->tx_drops = 0;
	if (offered) {
		ext_->features = features_;
		ext_->host_waiting = 0;
		__atomic_store_n(&ext_->magic, LX_NET_EXT_MAGIC, __ATOMIC_RELEASE);
	}
	__atomic_store_n(&hdr_->magic, LX_NET_RING_MAGIC, __ATOMIC_RELEASE);
}

unsigned RingHost::frame_max() const
{
	return (features_ & LX_NET_F_BIG) ? LX_NET_FRAME_MAX : LX_NET_SLOT_BYTES;
}

unsigned char *RingHost::tx_slot(unsigned i) const
{
	return tx_ + (i % tx_slots_) * LX_NET_SLOT_BYTES;
}

unsigned char *RingHost::rx_slot(unsigned i) const
{
	return rx_ + (i % rx_slots_) * LX_NET_SLOT_BYTES;
}

unsigned short *RingHost::tx_len(unsigned i) const
{
	if (tx_lens_)
		return &tx_lens_[i % tx_slots_];
	return (features_ & LX_NET_F_BIG) ? &ext_->tx_len[i % tx_slots_] : &hdr_->tx_len[i % tx_slots_];
}

unsigned short *RingHost::rx_len(unsigned i) const
{
	return (features_ & LX_NET_F_BIG) ? &ext_->rx_len[i % rx_slots_] : &hdr_->rx_len[i % rx_slots_];
}

// Slots the container has not consumed yet. A tx_cons behind by more than
// the ring holds, or past tx_prod, is the container's fault: the host
// moves tx_prod back onto it, so the ring counts as empty.
unsigned RingHost::tx_used()
{
	unsigned cons = __atomic_load_n(&hdr_->tx_cons, __ATOMIC_ACQUIRE);
	unsigned used = hdr_->tx_prod - cons;
	if (used > tx_slots_) {
		log_fault(logged_tx_, "tx_cons is not within the ring's size of tx_prod", used);
		bad_index_++;
		__atomic_store_n(&hdr_->tx_prod, cons, __ATOMIC_RELEASE);
		return 0;
	}
	return used;
}

bool RingHost::tx_full()
{
	unsigned need = (frame_max() + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES;
	return tx_slots_ - tx_used() < need;
}

unsigned char *RingHost::tx_next_slot() const
{
	return tx_slot(hdr_->tx_prod);
}

unsigned RingHost::tx_iov(iovec *iov, unsigned max)
{
	unsigned room = tx_slots_ - tx_used(), prod = hdr_->tx_prod, n = 0, bytes = 0;
	while (n < max && n < room && bytes < frame_max()) {
		unsigned c = std::min(LX_NET_SLOT_BYTES, frame_max() - bytes);
		iov[n].iov_base = tx_slot(prod + n);
		iov[n].iov_len = c;
		bytes += c;
		n++;
	}
	return n;
}

void RingHost::tx_publish(unsigned len, bool wake)
{
	unsigned prod = hdr_->tx_prod, n = 0;
	if (!(features_ & LX_NET_F_BIG)) {
		*tx_len(prod) = static_cast<unsigned short>(len);
		n = 1;
	} else {
		do {
			unsigned c = std::min(len, LX_NET_SLOT_BYTES);
			len -= c;
			*tx_len(prod + n) = static_cast<unsigned short>(c | (len ? LX_NET_LEN_MORE : 0));
			n++;
		} while (len);
	}
	__atomic_store_n(&hdr_->tx_prod, prod + n, __ATOMIC_SEQ_CST);
	if (!wake || ((features_ & LX_NET_F_WAKE) && !__atomic_load_n(&ext_->xmit_sleeping, __ATOMIC_SEQ_CST)))
		return;
	__atomic_add_fetch(&hdr_->tx_doorbell, 1, __ATOMIC_SEQ_CST);
	futex_wake_all(&hdr_->tx_doorbell);
}

void RingHost::tx_drop()
{
	__atomic_store_n(&hdr_->tx_drops, hdr_->tx_drops + 1, __ATOMIC_RELAXED);
}

void RingHost::set_tx_drops(unsigned n)
{
	__atomic_store_n(&hdr_->tx_drops, n, __ATOMIC_RELAXED);
}

void RingHost::set_waiting(bool on)
{
	if (features_ & LX_NET_F_WAKE)
		__atomic_store_n(&ext_->host_waiting, on ? 1u : 0u, __ATOMIC_SEQ_CST);
}

unsigned RingHost::rx_drain(const RxSink &sink)
{
	constexpr unsigned kSlotChain = (LX_NET_FRAME_MAX + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES;
	const bool refs = features_ & LX_NET_F_RX_POSTED;
	const unsigned chain_max = refs ? LX_NET_REF_CHAIN_MAX
				       : (frame_max() + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES;
	iovec iov[std::max(kSlotChain, LX_NET_REF_CHAIN_MAX)];
	unsigned n = 0;
	// One ring's worth of slots at most: all that was waiting when the
	// call began. What the container publishes meanwhile comes with a
	// kick of its own, so a producer that keeps up cannot hold the host
	// (and the kick it runs in) here.
	for (unsigned taken = 0; taken < rx_slots_;) {
		unsigned cons = hdr_->rx_cons;
		unsigned prod = __atomic_load_n(&hdr_->rx_prod, __ATOMIC_ACQUIRE);
		if (cons == prod)
			return n;
		if (prod - cons > rx_slots_) {
			log_fault(logged_rx_, "rx_prod is not within the ring's size of rx_cons", prod - cons);
			bad_index_++;
			__atomic_store_n(&hdr_->rx_cons, prod, __ATOMIC_RELEASE);
			return n;
		}
		// one frame: a slot, or with LX_NET_F_BIG a chain of them
		unsigned k = 0, bytes = 0;
		bool ok = true, more;
		do {
			unsigned w = *rx_len(cons + k);
			unsigned len = (features_ & LX_NET_F_BIG) ? (w & LX_NET_LEN_MASK) : w;
			more = (features_ & LX_NET_F_BIG) && (w & LX_NET_LEN_MORE);
			iov[k].iov_base = rx_slot(cons + k);
			if (refs && (w & LX_NET_LEN_REF)) {
				// the slot holds where its bytes are
				uint64_t addr;
				memcpy(&addr, iov[k].iov_base, sizeof addr);
				const void *p = ref_check_ && len ? ref_check_(addr, len) : nullptr;
				if (!p) {
					if (!logged_ref_.exchange(true))
						lx_log("[qor-vfio] ring: an RX slot refers to bytes outside the "
						       "container's DMA memory; skipped, counted from now on\n");
					bad_refs_++;
					ok = false;
				}
				iov[k].iov_base = const_cast<void *>(p);
			} else if (len < 1 || len > LX_NET_SLOT_BYTES) {
				ok = false;
			}
			iov[k].iov_len = len;
			bytes += len;
			k++;
		} while (more && k < chain_max && cons + k != prod);
		if (more)
			ok = false;  // runs past what was produced, or too long
		if (ok && bytes > vhdr_ && bytes <= frame_max()) {
			sink(iov, k, bytes);
			n++;
		} else {
			bad_slots_ += k;
		}
		// the slots are the container's again once rx_cons passes them
		__atomic_store_n(&hdr_->rx_cons, cons + k, __ATOMIC_RELEASE);
		taken += k;
	}
	return n;
}

TxPump::~TxPump()
{
	if (thread_.joinable())
		stop_and_join();
}

void TxPump::set_source_drops(std::function<uint64_t()> f)
{
	source_ = std::move(f);
	source_base_ = source_ ? source_() : 0;
}

void TxPump::start()
{
	running_ = true;
	thread_ = std::thread([this] {
		run();
		running_ = false;
	});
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

// The ring's tx_drops: frames this side dropped plus those the source
// dropped while the ring was full and nobody read it.
void TxPump::refresh_drops()
{
	if (source_) {
		uint64_t now = source_();
		source_drops_ = now >= source_base_ ? static_cast<unsigned long>(now - source_base_) : 0;
	}
	ring_.set_tx_drops(static_cast<unsigned>(dropped_ + source_drops_));
}

// One read from fd into the ring, which has room for the largest frame.
TxPump::Read TxPump::read_one(bool &failing, bool wait)
{
	// a frame longer than the ring carries lands in the overflow and is dropped
	static thread_local unsigned char overflow[LX_NET_FRAME_MAX + LX_NET_SLOT_BYTES];
	constexpr unsigned kMaxIov = (LX_NET_FRAME_MAX + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES + 1;
	const unsigned min_len = 14 + ((ring_.features() & LX_NET_F_VNET_HDR) ? sizeof(lx_net_vhdr) : 0);
	iovec iov[kMaxIov];
	unsigned k = ring_.tx_iov(iov, kMaxIov - 1);
	iov[k].iov_base = overflow;
	iov[k].iov_len = sizeof overflow;
	ssize_t n = readv(fd_, iov, static_cast<int>(k + 1));
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return Read::none;
	if (n == 0) {
		lx_log("[qor-vfio] TAP read: end of file; the TX side stops\n");
		return Read::ended;
	}
	if (n < 0) {
		// a TAP that is down reports EIO until it is up again
		int e = errno;
		if (!failing) {
			lx_log("[qor-vfio] TAP read failed: ");
			lx_log(strerror(e));
			lx_log("; waiting for it to recover\n");
		}
		failing = true;
		if (e == EBADF || e == EINVAL || e == EFAULT)
			return Read::ended;
		if (wait) {
			pollfd p = {fd_, POLLIN, 0};
			poll(&p, 1, 1000);
		}
		return Read::none;
	}
	if (failing)
		lx_log("[qor-vfio] TAP read works again\n");
	failing = false;
	if (n < static_cast<ssize_t>(min_len) || n > static_cast<ssize_t>(ring_.frame_max())) {
		dropped_++;
		refresh_drops();
		return Read::dropped;
	}
	frames_++;
	last_len_ = static_cast<size_t>(n);
	return Read::frame;
}

void TxPump::run()
{
	bool failing = false;
	for (;;) {
		{
			std::unique_lock<std::mutex> l(m_);
			if (!stop_ && ring_.tx_full()) {
				full_waits_++;
				// say so, then look again: room freed in between was
				// made by a container that did not see the flag
				ring_.set_waiting(true);
				if (ring_.tx_full()) {
					unsigned long g = gen_;
					cv_.wait(l, [&] { return stop_ || gen_ != g; });
				}
				ring_.set_waiting(false);
				l.unlock();
				refresh_drops();
				continue;
			}
			if (stop_)
				return;
		}
		Read r = read_one(failing);
		if (r == Read::ended)
			return;
		if (r == Read::frame)
			ring_.tx_publish(static_cast<unsigned>(last_len_));
	}
}

// What fd holds, into the ring while it has room, with no wake-up: the
// caller sends it. The count, or -EIO at end of file with none placed;
// with produce_m_ held.
long TxPump::place(bool &failing, bool wait)
{
	long got = 0;
	// what the source dropped while the ring was full since the last look
	if (pulled_full_)
		refresh_drops();
	while (!ring_.tx_full()) {
		Read r = read_one(failing, wait);
		if (r == Read::ended)
			return got ? got : -EIO;
		if (r == Read::none)
			break;
		if (r == Read::frame) {
			ring_.tx_publish(static_cast<unsigned>(last_len_), false);
			got++;
		}
	}
	pulled_full_ = ring_.tx_full();
	return got;
}

long TxPump::take()
{
	bool failing = false;
	// a pull under way reads what fd holds and has it sent itself
	std::unique_lock<std::mutex> l(produce_m_, std::try_to_lock);
	if (!l.owns_lock())
		return 0;
	long got = place(failing, false);
	return got < 0 ? 0 : got;
}

long TxPump::pull(const volatile unsigned int *bell, unsigned seen, int kick_fd)
{
	bool failing = false;
	for (;;) {
		long got;
		bool full;
		{
			// the caller is the consumer, awake: no wake-up for what is placed
			std::lock_guard<std::mutex> l(produce_m_);
			got = place(failing, true);
			full = pulled_full_;
		}
		if (got || full)
			return got;
		if (__atomic_load_n(bell, __ATOMIC_SEQ_CST) != seen)
			return 0;
		pollfd p[2] = {{fd_, POLLIN, 0}, {kick_fd, POLLIN, 0}};
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			return -errno;
		if (p[1].revents & POLLIN) {
			uint64_t v;
			if (read(kick_fd, &v, sizeof v) < 0 && errno != EAGAIN)
				return -errno;
			return 0;
		}
	}
}

}  // namespace qor_vfio
