// SPDX-License-Identifier: GPL-2.0-only
// libFuzzer: qor-vfio's side of the ring against a container that writes
// anything into the fields it owns. The input picks the features offered
// at NET_ATTACH and the ring (ring 0, or with an odd second byte a further
// ring of NET_ATTACH_QUEUE, in an area of its own smaller size), then a
// list of steps: container-written words (tx_cons,
// rx_prod, rx lengths, RX slot references, the sleeping flag) set to input
// values, RX drains, TX publishes. Every iovec handed out must lie in the
// ring area or the DMA memory references may point into, every
// drain must end within one pass over the ring, and nothing may read or
// write outside the area (AddressSanitizer).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "ring_host.h"

using qor_vfio::RingHost;

extern "C" {
// qor-vfio's log goes to the console; here it is dropped
void lx_log(const char *) {}
void lx_log_u(unsigned long) {}
void lx_log_hex(unsigned long) {}
void lx_log_line(const char *) {}
}

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	bool take(void *out, size_t k)
	{
		if (n < k)
			return false;
		memcpy(out, p, k);
		p += k;
		n -= k;
		return true;
	}
};

// The ring's area, exactly as large as qor-vfio checks it to be DMA
// memory (ring 0 the largest ring; a further one its own size), so that
// ASan sees any access past it.
struct Area {
	uint8_t *at;
	size_t bytes;
};

Area area_of(bool further, unsigned offered)
{
	static uint8_t *first = static_cast<uint8_t *>(malloc(LX_NET_POSTED_BYTES));
	static uint8_t *mq = static_cast<uint8_t *>(malloc(LX_NET_MQ_BYTES));
	static uint8_t *plain = static_cast<uint8_t *>(malloc(LX_NET_RING_BYTES));
	if (!further)
		return {first, LX_NET_POSTED_BYTES};
	// as qor-vfio sizes it: by what was asked
	if (offered & LX_NET_F_BIG)
		return {mq, LX_NET_MQ_BYTES};
	return {plain, LX_NET_RING_BYTES};
}

Area g_area;

uint8_t *area()
{
	return g_area.at;
}

bool inside(const void *p, size_t len)
{
	auto *b = static_cast<const uint8_t *>(p);
	return b >= area() && len <= g_area.bytes && b + len <= area() + g_area.bytes;
}

// the container's DMA memory RX slots may refer to (with RX_POSTED)
constexpr size_t kDma = 8192;
uint8_t *dma()
{
	static uint8_t *d = static_cast<uint8_t *>(malloc(kDma));
	return d;
}

bool in_dma(const void *p, size_t len)
{
	auto *b = static_cast<const uint8_t *>(p);
	return b >= dma() && len <= kDma && b + len <= dma() + kDma;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Input in{data, size};
	uint8_t offered = 0, kind = 0;
	if (!in.take(&offered, 1) || !in.take(&kind, 1))
		return 0;
	// the top bit offers both posted features
	const unsigned features = offered | ((offered & LX_NET_F_TX_POSTED) ? LX_NET_F_RX_POSTED : 0);
	const bool further = kind & 1;
	g_area = area_of(further, features);
	memset(area(), 0, g_area.bytes);
	RingHost h(area());
	h.init(features, qor_vfio::kRingFeatures, further);
	h.set_ref_check([](uint64_t addr, unsigned n) -> const void * {
		auto *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(addr));
		return in_dma(p, n) ? p : nullptr;
	});
	lx_net_ring *r = h.hdr();
	auto *x = reinterpret_cast<lx_net_ring_ext *>(area() + LX_NET_EXT_OFFSET);
	const bool big = h.features() & LX_NET_F_BIG;

	for (int steps = 0; steps < 64; steps++) {
		uint8_t op;
		uint32_t v = 0;
		if (!in.take(&op, 1) || !in.take(&v, 4))
			break;
		switch (op % 8) {
		case 0:
			r->tx_cons = v;
			break;
		case 1:
			r->rx_prod = v;
			break;
		case 2: {
			// one RX length, in whichever table the ring uses
			unsigned i = (v >> 16) % h.rx_slots();
			(big ? x->rx_len : r->rx_len)[i] = static_cast<unsigned short>(v);
			break;
		}
		case 3:
			x->xmit_sleeping = v;
			break;
		case 4: {
			unsigned calls = 0;
			h.rx_drain([&](const iovec *iov, unsigned n, unsigned bytes) {
				calls++;
				unsigned total = 0;
				for (unsigned k = 0; k < n; k++) {
					if (!inside(iov[k].iov_base, iov[k].iov_len) &&
					    !in_dma(iov[k].iov_base, iov[k].iov_len))
						abort();
					total += static_cast<unsigned>(iov[k].iov_len);
				}
				if (total != bytes || bytes > h.frame_max())
					abort();
			});
			if (calls > h.rx_slots())
				abort();
			break;
		}
		case 5: {
			if (h.tx_full())
				break;
			iovec iov[40];
			unsigned k = h.tx_iov(iov, 40);
			size_t room = 0;
			for (unsigned j = 0; j < k; j++) {
				if (!inside(iov[j].iov_base, iov[j].iov_len))
					abort();
				room += iov[j].iov_len;
			}
			unsigned len = v % (room + 1);
			if (len < 14)
				len = room < 14 ? 0 : 14;
			if (len) {
				// the frame as the TAP would have written it
				size_t left = len;
				for (unsigned j = 0; j < k && left; j++) {
					size_t c = left < iov[j].iov_len ? left : iov[j].iov_len;
					memset(iov[j].iov_base, 0x5a, c);
					left -= c;
				}
				h.tx_publish(len);
			}
			break;
		}
		case 6:
			if (v & 1) {
				h.tx_drop();
			} else {
				// an RX slot's reference: into the DMA memory, near
				// its end, or into the ring itself (refused)
				unsigned i = (v >> 16) % h.rx_slots();
				const uint8_t *at = (v & 2) ? area() : dma() + ((v >> 2) & 0x3fff) % kDma;
				uint64_t addr = reinterpret_cast<uintptr_t>(at);
				unsigned rx_data = !big ? LX_NET_RX_DATA : further ? LX_NET_MQ_RX_DATA : LX_NET_BIG_RX_DATA;
				uint8_t *slot = area() + rx_data + i * LX_NET_SLOT_BYTES;
				memcpy(slot, &addr, sizeof addr);
			}
			break;
		case 7:
			h.set_waiting(v & 1);
			break;
		}
	}
	return 0;
}
