// libFuzzer: the container's side of the ring against a host that writes
// anything into the fields it owns. The container is attached with every
// ring feature (metadata, chained slots, offloads) to a device that sends
// each frame back (tests/kernel/kt_fuzz_ring.c), so the input drives both
// its TX consumer and its RX producer. The input is a list of frames:
// length, metadata and bytes, and optionally the slot lengths of the chain
// as the host claims them. Whatever it says, the transmit thread must get
// through every frame published (consume or skip it) and stay behind
// tx_prod, and the receive side must keep inside the RX ring. Built in the
// sanitizer build (gcc, ASan and UBSan); coverage of the kernel side comes
// from gcc's trace-pc, counted into libFuzzer's extra counters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lx_broker.h"
#include "lx_emul.h"
#include "support/test_broker.h"
#include "support/test_net_host.h"

extern "C" {
int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *, size_t));
struct net_device *kt_fuzz_ring_up(void);
}

// Coverage: every basic block of the kernel side calls in here (gcc's
// -fsanitize-coverage=trace-pc, renamed at link time with --wrap, since
// libFuzzer no longer takes that hook itself).
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t qor_cov[1 << 16];
extern "C" void __wrap___sanitizer_cov_trace_pc(void)
{
	uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
	qor_cov[(pc ^ (pc >> 16)) & 0xffff]++;
}

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	template <class T> T get()
	{
		T v{};
		size_t k = n < sizeof v ? n : sizeof v;
		memcpy(&v, p, k);
		p += k;
		n -= k;
		return v;
	}
};

lx_net_ring *ring;
lx_net_ring_ext *ext;
unsigned slots;
unsigned short *lens;
unsigned tx_data = LX_NET_TX_DATA;

uint8_t *slot(unsigned i)
{
	return reinterpret_cast<uint8_t *>(ring) + tx_data + (i % slots) * LX_NET_SLOT_BYTES;
}

// Until the container has taken everything published, at most 2 s.
bool drained()
{
	for (int i = 0; i < 20000; i++) {
		unsigned prod = __atomic_load_n(&ring->tx_prod, __ATOMIC_ACQUIRE);
		unsigned cons = __atomic_load_n(&ring->tx_cons, __ATOMIC_ACQUIRE);
		if (prod - cons > slots) {
			fprintf(stderr, "ring fuzz: tx_cons %u passed tx_prod %u\n", cons, prod);
			abort();
		}
		if (cons == prod)
			return true;
		lx_os_sleep_ns(100000);
	}
	return false;
}

void publish(unsigned n)
{
	__atomic_store_n(&ring->tx_prod, ring->tx_prod + n, __ATOMIC_RELEASE);
	tnh_tx_ring();
}

int one_input(const uint8_t *data, size_t size)
{
	Input in{data, size};
	static uint8_t buf[70000];
	for (int f = 0; f < 8 && in.n > 0; f++) {
		uint8_t mode = in.get<uint8_t>();
		unsigned len = in.get<uint16_t>() + ((mode & 2) ? 65536u : 0u);
		if (len > LX_NET_FRAME_MAX + 64)
			len = LX_NET_FRAME_MAX + 64;
		memset(buf, 0, len);
		size_t k = in.n < len ? in.n : len;
		memcpy(buf, in.p, k);
		in.p += k;
		in.n -= k;
		unsigned n = len ? (len + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES : 1;
		if (n > slots)
			continue;
		if (!drained())
			abort();
		unsigned prod = ring->tx_prod, left = len;
		for (unsigned i = 0; i < n; i++) {
			unsigned c = left < LX_NET_SLOT_BYTES ? left : LX_NET_SLOT_BYTES;
			memcpy(slot(prod + i), buf + (len - left), c);
			left -= c;
			// the chain as it is, or as the input claims it
			unsigned short l = static_cast<unsigned short>(c | (left ? LX_NET_LEN_MORE : 0));
			if (mode & 1)
				l = in.get<uint16_t>();
			lens[(prod + i) % slots] = l;
		}
		publish(n);
	}
	if (!drained()) {
		// a chain the input left open waits for its end: end it
		lens[ring->tx_prod % slots] = 60;
		memset(slot(ring->tx_prod), 0, 60);
		publish(1);
		if (!drained()) {
			fprintf(stderr, "ring fuzz: the transmit side stopped with frames in the ring\n");
			abort();
		}
	}
	// the host takes what came back
	static uint8_t rx[LX_NET_FRAME_MAX];
	while (tnh_host_recv(rx, sizeof rx, 0) >= 0) {
	}
	// the test broker logs every call; nothing here reads the log
	tb::clear_calls();
	return 0;
}

} // namespace

extern "C" int qor_test_main(int argc, char **argv)
{
	if (!kt_fuzz_ring_up()) {
		fprintf(stderr, "ring fuzz: the device did not attach\n");
		return 1;
	}
	ring = tnh_ring();
	ext = reinterpret_cast<lx_net_ring_ext *>(reinterpret_cast<uint8_t *>(ring) + LX_NET_EXT_OFFSET);
	bool big = tnh_host_features() & LX_NET_F_BIG;
	slots = big ? LX_NET_BIG_TX_SLOTS : LX_NET_TX_SLOTS;
	lens = big ? ext->tx_len : ring->tx_len;
	if (tnh_host_features() & LX_NET_F_TX_POSTED) {
		slots = LX_NET_POSTED_TX_SLOTS;
		lens = reinterpret_cast<unsigned short *>(reinterpret_cast<uint8_t *>(ring) + LX_NET_POSTED_TX_LEN);
		tx_data = LX_NET_POSTED_TX_DATA;
	}
	fprintf(stderr, "ring fuzz: ring features 0x%x\n", tnh_host_features());
	// libFuzzer ends its runs with exit(0) (a finding ends with _Exit):
	// end there, as the container does, before the static destructors
	// would join the host's pump, which waits in its read for good
	atexit([] { lx_os_exit(0); });
	return LLVMFuzzerRunDriver(&argc, &argv, one_input);
}
