// SPDX-License-Identifier: GPL-2.0-only
// libFuzzer: the container's side of the ring against a host that writes
// anything into the fields it owns, at any time. The container is attached
// with every ring feature (metadata, chained slots, offloads, posted slots;
// with QOR_FUZZ_COPY=1 all but the posted slots, so that frames are copied)
// to a device that receives each frame back (tests/kernel/kt_fuzz_ring.c),
// so what the host puts into TX slots comes out of the RX slots, through
// the TX parsing, the offloads, the receive hand-over and its merging of
// TCP segments.
//
// The input is a list of operations (one byte each, then its arguments):
// frames as raw bytes with the slot lengths true or as the input claims
// them, TCP segments of one flow (for the merging), publishing (with the
// bell for the transmit thread, or without, the frames then sent from the
// fuzzer's thread as a second consumer), and writes
// of any value into tx_prod, rx_cons, tx_len words, host_waiting and the
// header's other host fields. Whatever it says:
// - the transmit side gets through every frame published and stays behind
//   tx_prod (a tx_prod out of the ring's range is the host's to undo);
// - every frame that comes back is byte-equal to one the host published,
//   in order, each at most once (frames dropped or refused are fine;
//   stale or corrupt bytes are not), and a merged super-frame is made of
//   consecutive segments of one flow by Linux's rules: all but the last of
//   the first one's size, none without payload (a pure ACK right after
//   one comes as itself unless the container counted RX drops);
// - the batch's last frame reaches the driver without xmit_more;
// - no memory error on either side (the sanitizer build: ASan and UBSan
//   on the kernel side too, free DMA memory poisoned).
// Coverage of the kernel side comes from gcc's trace-pc, counted into
// libFuzzer's extra counters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "lx_broker.h"
#include "lx_emul.h"
#include "support/test_broker.h"
#include "support/test_net_host.h"

extern "C" {
int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *, size_t));
struct net_device *kt_fuzz_ring_up(int posted);
int kt_fuzz_ring_settled(void);
void lx_xmit_here(void);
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

constexpr unsigned kVhdr = sizeof(lx_net_vhdr);
constexpr unsigned kEth = 14, kIp = 20, kTcp = 20;
constexpr unsigned kTcpHdrs = kEth + kIp + kTcp;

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

void dump(const char *what, const std::string &frame)
{
	fprintf(stderr, "ring fuzz: %s (%zu bytes:", what, frame.size());
	for (size_t i = 0; i < frame.size() && i < 64; i++)
		fprintf(stderr, " %02x", static_cast<uint8_t>(frame[i]));
	fprintf(stderr, "%s)\n", frame.size() > 64 ? " ..." : "");
}

struct Sent;
void dump_sent();

// QOR_FUZZ_TRACE=1: every operation and every frame that came back
bool env_set(const char *name)
{
	const char *v = getenv(name);
	return v && *v && strcmp(v, "0");
}
bool trace = env_set("QOR_FUZZ_TRACE");

[[noreturn]] void finding(const char *what, const std::string &frame = {})
{
	if (frame.empty())
		fprintf(stderr, "ring fuzz: %s\n", what);
	else
		dump(what, frame);
	dump_sent();
	abort();
}

lx_net_ring *ring;
lx_net_ring_ext *ext;
unsigned slots;
unsigned short *lens;
unsigned tx_data = LX_NET_TX_DATA;

uint8_t *slot(unsigned i)
{
	return reinterpret_cast<uint8_t *>(ring) + tx_data + (i % slots) * LX_NET_SLOT_BYTES;
}

// A frame the host published, from its link header on (its metadata is the
// container's to take or refuse); tcp with its segment's place in a flow.
struct Sent {
	std::string bytes;
	bool any;  // a length of it was rewritten after publishing: bytes unknown
	unsigned slots;  // its slot count: unknown bytes may come as that many frames
	bool tcp;
	uint32_t seq;
	unsigned payload;
	// a pure ACK right after a super-frame of its flow: TCP counts it as
	// a duplicate ACK, so it must come as itself (Linux never merges it)
	bool must;
};

struct Host {
	unsigned prod;        // where the next frame goes; tx_prod lags until published
	bool bogus_prod;      // tx_prod was written out of range in this input
	bool rx_hostile;      // rx_cons holds a value out of range until restored
	bool rx_back;         // ... behind (restored), else ahead (set to rx_prod)
	unsigned rx_real;
	uint32_t tag;         // makes every frame unique
	bool open_chain;      // a chain was left open: what follows is read with it
	unsigned rx_drops;    // the container's count when the input began
	bool rx_dropped() const { return __atomic_load_n(&ring->rx_drops, __ATOMIC_ACQUIRE) != rx_drops; }
	std::deque<Sent> sent;
	// the flow's last segment, for the next one
	uint8_t tcp_hdrs[kTcpHdrs];
	bool tcp_on;
	uint32_t tcp_seq;
	uint16_t tcp_id;
} host;

void dump_sent()
{
	for (const Sent &s : host.sent)
		dump(s.any ? "  still expected, bytes unknown" : s.tcp ? "  still expected, TCP" : "  still expected",
		     s.bytes);
}

unsigned tx_cons() { return __atomic_load_n(&ring->tx_cons, __ATOMIC_ACQUIRE); }

void publish()
{
	__atomic_store_n(&ring->tx_prod, host.prod, __ATOMIC_RELEASE);
	tnh_tx_ring();
}

// Published with no bell, and sent from this thread, as a thread that
// kicked sends the frames the kick's answer placed: a second consumer
// beside the transmit thread.
void publish_here();

// Until the container has taken everything published, at most 2 s. While
// tx_prod is out of range the container may be resynchronising to it.
bool drained()
{
	for (int i = 0; i < 20000; i++) {
		unsigned prod = __atomic_load_n(&ring->tx_prod, __ATOMIC_ACQUIRE);
		unsigned cons = tx_cons();
		if (prod - cons > slots && !host.bogus_prod)
			finding("tx_cons passed tx_prod");
		if (cons == prod)
			return true;
		lx_os_sleep_ns(100000);
	}
	return false;
}

// ... and nobody else is told: the consumer that was at work, if any,
// looks again before it lets go.
void publish_here()
{
	__atomic_store_n(&ring->tx_prod, host.prod, __ATOMIC_RELEASE);
	lx_xmit_here();
	if (drained())
		return;
	// what the bell makes the transmit thread send was left in the ring
	publish();
	if (drained())
		finding("frames published for a second consumer stayed in the ring until the bell");
}

// Once the transmit side is done: until the device's polls and the ring's
// end of them are.
void settle()
{
	int rc = kt_fuzz_ring_settled();
	if (rc < 0)
		finding("the last frame went to the driver with xmit_more: nothing tells it to send");
	if (!rc)
		finding("the device's polls did not end");
}

unsigned room() { return slots - (host.prod - tx_cons()); }

void make_room(unsigned n)
{
	if (room() >= n)
		return;
	publish();
	if (!drained())
		finding("the transmit side stopped with frames in the ring");
}

// Places the stream (metadata and frame) in slots from host.prod on with
// the true chain lengths, or those the input claims. The container reads
// a chain up to a slot without LX_NET_LEN_MORE: claimed lengths may make
// several frames of the slots, each expected as its slots' bytes.
void place(const uint8_t *buf, unsigned len, Input *claimed, Sent *s)
{
	unsigned n = len ? (len + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES : 1, left = len;
	std::string honoured;
	unsigned chain = 0;
	for (unsigned i = 0; i < n; i++) {
		unsigned c = left < LX_NET_SLOT_BYTES ? left : LX_NET_SLOT_BYTES;
		memcpy(slot(host.prod + i), buf + (len - left), c);
		left -= c;
		unsigned short l = static_cast<unsigned short>(c | (left ? LX_NET_LEN_MORE : 0));
		if (claimed)
			l = claimed->get<uint16_t>();
		lens[(host.prod + i) % slots] = l;
		// a chain is read slot by slot, each for the length it says
		unsigned got = l & LX_NET_LEN_MASK;
		honoured.append(reinterpret_cast<const char *>(slot(host.prod + i)),
				got < LX_NET_SLOT_BYTES ? got : LX_NET_SLOT_BYTES);
		chain++;
		if (l & LX_NET_LEN_MORE)
			continue;
		s->any = host.open_chain;
		s->slots = chain;
		s->bytes = honoured.size() >= kVhdr ? honoured.substr(kVhdr) : std::string();
		host.sent.push_back(*s);
		honoured.clear();
		chain = 0;
	}
	host.prod += n;
	if (!chain)
		return;
	// a chain left open takes the slots of what follows: not comparable
	host.open_chain = true;
	s->any = true;
	s->slots = chain;
	s->bytes.clear();
	host.sent.push_back(*s);
}

uint8_t buf[LX_NET_FRAME_MAX + 64];

void op_frame(Input &in)
{
	uint8_t mode = in.get<uint8_t>();
	unsigned len = in.get<uint16_t>() + ((mode & 2) ? 65536u : 0u);
	if (len > LX_NET_FRAME_MAX + 64)
		len = LX_NET_FRAME_MAX + 64;
	// what the input does not give differs from place to place, so that
	// bytes read from the wrong place show
	for (unsigned i = 0; i < len; i++)
		buf[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
	size_t k = in.n < len ? in.n : len;
	memcpy(buf, in.p, k);
	in.p += k;
	in.n -= k;
	if (mode & 4)
		memset(buf, 0, len < kVhdr ? len : kVhdr);  // no metadata asks anything
	if (len >= kVhdr + 10) {
		uint32_t t = ++host.tag;
		memcpy(buf + kVhdr + 6, &t, sizeof t);  // the source address
	}
	unsigned n = len ? (len + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES : 1;
	if (n > slots)
		return;
	make_room(n);
	Sent s{};
	place(buf, len, (mode & 1) ? &in : nullptr, &s);
	if (trace)
		dump("placed", host.sent.back().bytes);
}

uint16_t ip_csum(const uint8_t *p, unsigned n)
{
	uint32_t sum = 0;
	for (unsigned i = 0; i + 1 < n; i += 2)
		sum += (p[i] << 8) | p[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

// A TCP/IPv4 segment: the flow's next (same headers, the sequence number
// and IP id that follow) or a new flow's first; its payload and flags from
// the input, optionally as a super-frame to be segmented. The IP ids make
// every segment unique (the source address of the other frames does).
void op_tcp(Input &in)
{
	uint8_t mode = in.get<uint8_t>();
	unsigned payload = in.get<uint16_t>() % 9000;
	if (mode & 0x40)
		payload = 0;  // a pure ACK
	if (!(mode & 1) || !host.tcp_on) {
		uint8_t *h = host.tcp_hdrs;
		memset(h, 0, kTcpHdrs);
		static const uint8_t dst[6] = {0x02, 0, 0, 0, 0xf2, 0x22}, src[6] = {0x06, 0xff, 0xff, 0xff, 0x11, 0x11};
		memcpy(h, dst, 6);
		memcpy(h + 6, src, 6);
		h[12] = 0x08;
		h[kEth] = 0x45;
		h[kEth + 6] = (mode & 2) ? 0x40 : 0;  // DF
		h[kEth + 8] = 64;
		h[kEth + 9] = 6;
		uint32_t addrs = in.get<uint32_t>() | 1;
		memcpy(h + kEth + 12, &addrs, 4);
		memcpy(h + kEth + 16, &addrs, 4);
		h[kEth + 19] ^= 0x80;
		uint32_t ports = in.get<uint32_t>();
		memcpy(h + kEth + kIp, &ports, 4);
		h[kEth + kIp + 12] = 5 << 4;
		host.tcp_seq = in.get<uint32_t>();
		host.tcp_on = true;
	}
	// one count for all segments: each is unique, and a flow's count up
	host.tcp_id++;
	uint8_t *h = host.tcp_hdrs;
	h[kEth + 4] = host.tcp_id >> 8;
	h[kEth + 5] = host.tcp_id & 0xff;
	unsigned tot = kIp + kTcp + payload;
	h[kEth + 2] = (tot >> 8) & 0xff;
	h[kEth + 3] = tot & 0xff;
	h[kEth + 10] = h[kEth + 11] = 0;
	uint16_t c = ip_csum(h + kEth, kIp);
	h[kEth + 10] = c >> 8;
	h[kEth + 11] = c & 0xff;
	for (int i = 0; i < 4; i++)
		h[kEth + kIp + 4 + i] = (host.tcp_seq >> (24 - 8 * i)) & 0xff;
	// ACK, and what the input adds: PSH, FIN, CWR, ...
	h[kEth + kIp + 13] = 0x10 | ((mode & 0x80) ? in.get<uint8_t>() : 0);

	lx_net_vhdr vh{};
	if ((mode & 4) && payload) {
		// a super-frame for the NIC to segment, with the size the input says
		vh.flags = LX_NET_VHDR_F_NEEDS_CSUM;
		vh.gso_type = LX_NET_VHDR_GSO_TCPV4;
		vh.hdr_len = kTcpHdrs;
		vh.gso_size = in.get<uint16_t>();
		vh.csum_start = kEth + kIp;
		vh.csum_offset = 16;
	} else if (mode & 8) {
		vh.flags = LX_NET_VHDR_F_NEEDS_CSUM;
		vh.csum_start = kEth + kIp;
		vh.csum_offset = 16;
	}
	unsigned len = kVhdr + kTcpHdrs + payload;
	memcpy(buf, &vh, kVhdr);
	memcpy(buf + kVhdr, h, kTcpHdrs);
	for (unsigned i = 0; i < payload; i++)
		buf[kVhdr + kTcpHdrs + i] = static_cast<uint8_t>((host.tcp_seq + i) * 7 + (i >> 8));
	unsigned n = (len + LX_NET_SLOT_BYTES - 1) / LX_NET_SLOT_BYTES;
	make_room(n);
	Sent s{};
	s.tcp = true;
	s.seq = host.tcp_seq;
	s.payload = payload;
	place(buf, len, nullptr, &s);
	host.tcp_seq += payload;
	if (trace)
		dump("placed TCP", host.sent.back().bytes);
}

// tx_prod := tx_cons + any distance. Within the ring's free slots, ahead
// of what was placed: those slots are filled first (small frames). Out of
// the ring's range: the container must send nothing of it; the host then
// goes on from where the container says (tx_cons) or undoes it.
void op_prod(Input &in)
{
	uint32_t d = in.get<uint32_t>();
	unsigned cons = tx_cons();
	if (d <= slots) {
		while (host.prod - cons < d && room() > 0) {
			uint8_t f[kVhdr + 60] = {};
			uint32_t t = ++host.tag;
			memcpy(f + kVhdr + 6, &t, sizeof t);
			Sent s{};
			place(f, sizeof f, nullptr, &s);
		}
		publish();
		return;
	}
	// what was placed goes out first, so that it is not lost in the resync
	publish();
	if (!drained())
		finding("the transmit side stopped with frames in the ring");
	cons = tx_cons();  // out of range from where the container is now
	unsigned before = host.prod;
	host.bogus_prod = true;
	__atomic_store_n(&ring->tx_prod, cons + d, __ATOMIC_RELEASE);
	tnh_tx_ring();
	for (int i = 0; i < 200 && tx_cons() != cons + d; i++)
		lx_os_sleep_ns(100000);
	if (tx_cons() == cons + d) {
		host.prod = cons + d;  // taken as the new start
		return;
	}
	host.prod = before;
	publish();
	if (!drained())
		finding("the transmit side did not come back from an out-of-range tx_prod");
}

// rx_cons := any value. A step within what was produced is the host
// consuming (those frames are the host's loss); anything else stays in
// place, with the host reading nothing, until the next such write or the
// input's end: then a step back is undone, one past rx_prod set to rx_prod.
void rx_restore()
{
	if (!host.rx_hostile)
		return;
	// the transmit side and the device's polls first: their frames saw it
	publish();
	if (!drained())
		finding("the transmit side stopped with rx_cons out of range");
	settle();
	unsigned v = host.rx_back ? host.rx_real : __atomic_load_n(&ring->rx_prod, __ATOMIC_ACQUIRE);
	__atomic_store_n(&ring->rx_cons, v, __ATOMIC_RELEASE);
	host.rx_hostile = false;
	tnh_host_hold_rx(0);
}

void op_rx_cons(Input &in)
{
	// a step of a few slots mostly, any value after -128
	int32_t d = in.get<int8_t>();
	if (d == INT8_MIN)
		d = in.get<int32_t>();
	rx_restore();
	publish();
	if (!drained())
		finding("the transmit side stopped with frames in the ring");
	settle();
	tnh_host_hold_rx(1);
	unsigned cons = ring->rx_cons, prod = __atomic_load_n(&ring->rx_prod, __ATOMIC_ACQUIRE);
	__atomic_store_n(&ring->rx_cons, cons + d, __ATOMIC_RELEASE);
	if (d >= 0 && static_cast<unsigned>(d) <= prod - cons) {
		tnh_host_hold_rx(0);
		return;
	}
	host.rx_hostile = true;
	host.rx_back = d < 0;
	host.rx_real = cons;
}

// Any length word, published or not: the frames waiting can no longer be
// compared.
void op_len(Input &in)
{
	unsigned i = in.get<uint16_t>();
	uint16_t v = in.get<uint16_t>();
	unsigned cons = tx_cons();
	if ((i % slots + slots - cons % slots) % slots < host.prod - cons)
		for (Sent &s : host.sent)
			s.any = true;
	__atomic_store_n(&lens[i % slots], v, __ATOMIC_RELAXED);
}

// The header's other host fields, any value; the doorbell too.
void op_field(Input &in)
{
	uint8_t which = in.get<uint8_t>();
	uint32_t v = in.get<uint32_t>();
	unsigned *fields[] = {&ring->magic, &ring->tx_slots, &ring->rx_slots, &ring->slot_bytes,
			      &ring->tx_drops, &ext->host_waiting, &ext->magic, &ext->features,
			      &ring->tx_doorbell};
	unsigned *f = fields[which % (sizeof fields / sizeof fields[0])];
	__atomic_store_n(f, v, __ATOMIC_RELEASE);
	if (f == &ring->tx_doorbell)
		tnh_tx_ring();
}

// one flow: the link header, the IP addresses and the ports
bool same_flow(const std::string &a, const std::string &b)
{
	return a.size() >= kTcpHdrs && b.size() >= kTcpHdrs && !a.compare(0, kEth, b, 0, kEth) &&
	       !a.compare(kEth + 12, 8, b, kEth + 12, 8) && !a.compare(kEth + kIp, 4, b, kEth + kIp, 4);
}

// Whether got (a super-frame with the metadata vh) is sent[i] and the
// segments after it, merged by Linux's rules; the index past the last.
bool merged(const std::string &got, const lx_net_vhdr &vh, size_t i, size_t *end)
{
	const Sent &first = host.sent[i];
	if (!first.tcp || first.any || got.size() < kTcpHdrs || first.bytes.size() < kTcpHdrs)
		return false;
	const std::string &f = first.bytes;
	// the headers but for the IP length, checksum and the TCP flags that
	// the last segment adds
	auto same = [&](unsigned a, unsigned b) { return got.compare(a, b - a, f, a, b - a) == 0; };
	if (!same(0, kEth + 2) || !same(kEth + 4, kEth + 10) || !same(kEth + 12, kEth + kIp + 13) ||
	    !same(kEth + kIp + 14, kEth + kIp + 16) || !same(kEth + kIp + 18, kTcpHdrs))
		return false;
	std::string payload = got.substr(kTcpHdrs);
	unsigned mss = first.payload, at = 0, segs = 0;
	uint32_t seq = first.seq;
	size_t last = i;
	for (size_t j = i; j < host.sent.size() && at < payload.size(); j++) {
		const Sent &s = host.sent[j];
		// others in between were dropped
		if (!s.tcp || s.any || s.seq != seq || !same_flow(s.bytes, f))
			continue;
		if (!s.payload)
			finding("a segment without payload was merged into a super-frame", got);
		if (segs && s.payload > mss)
			continue;
		if (payload.compare(at, s.payload, s.bytes, kTcpHdrs, s.payload))
			return false;
		at += s.payload;
		seq += s.payload;
		segs++;
		last = j;
		if (s.payload < mss)
			break;
	}
	if (at != payload.size())
		return false;
	if (segs < 2 || vh.gso_size != mss)
		finding("a super-frame that is not two or more segments of its gso_size", got);
	*end = last + 1;
	for (size_t j = last + 1; j < host.sent.size(); j++) {
		Sent &s = host.sent[j];
		if (s.tcp && !s.any && same_flow(s.bytes, f)) {
			s.must = s.seq == seq && !s.payload;
			break;
		}
	}
	return true;
}

// The frame as the merging passes on a TCP segment alone: cut to its IP
// length (the rest is the link's padding).
bool unpadded(const std::string &sent, const std::string &got)
{
	if (got.size() >= sent.size() || got.size() < kEth + kIp || sent.compare(0, got.size(), got))
		return false;
	unsigned type = (static_cast<uint8_t>(got[12]) << 8) | static_cast<uint8_t>(got[13]);
	unsigned at = type == 0x0800 ? kEth + 2 : type == 0x86dd ? kEth + 4 : 0;
	unsigned ip = at ? (static_cast<uint8_t>(got[at]) << 8) | static_cast<uint8_t>(got[at + 1]) : 0;
	return at && got.size() == kEth + ip + (type == 0x86dd ? 40 : 0);
}

// Frames before the one that came back were dropped: fine, unless one
// had to come and nothing was counted dropped.
void dropped(size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (host.sent[i].must && !host.rx_dropped())
			finding("a pure ACK after a super-frame was lost (merged?)", host.sent[i].bytes);
	host.sent.erase(host.sent.begin(), host.sent.begin() + n);
}

void check(const std::string &rx)
{
	if (rx.size() < kVhdr)
		finding("an RX frame shorter than its metadata", rx);
	lx_net_vhdr vh;
	memcpy(&vh, rx.data(), kVhdr);
	std::string got = rx.substr(kVhdr);
	for (size_t i = 0; i < host.sent.size(); i++) {
		const Sent &s = host.sent[i];
		size_t end = i + 1;
		if ((!s.any && vh.gso_type == LX_NET_VHDR_GSO_NONE && (s.bytes == got || unpadded(s.bytes, got))) ||
		    (vh.gso_type != LX_NET_VHDR_GSO_NONE && !s.any && s.bytes.size() <= got.size() &&
		     merged(got, vh, i, &end))) {
			// what was before it was dropped
			dropped(i);
			host.sent.erase(host.sent.begin(), host.sent.begin() + (end - i));
			return;
		}
	}
	// a frame whose bytes are unknown
	for (size_t i = 0; i < host.sent.size(); i++) {
		if (host.sent[i].any) {
			dropped(i);
			if (!--host.sent.front().slots)
				host.sent.pop_front();
			return;
		}
	}
	finding("an RX frame that is none the host published (stale or corrupt bytes)", got);
}

int one_input(const uint8_t *data, size_t size)
{
	Input in{data, size};
	host.prod = __atomic_load_n(&ring->tx_prod, __ATOMIC_ACQUIRE);
	host.bogus_prod = false;
	host.tcp_on = false;
	host.open_chain = false;
	host.rx_drops = __atomic_load_n(&ring->rx_drops, __ATOMIC_ACQUIRE);
	host.sent.clear();
	for (int op = 0; op < 32 && in.n > 0; op++) {
		uint8_t b = in.get<uint8_t>(), o = b % 8;
		if (trace)
			fprintf(stderr, "ring fuzz: op %u, tx_prod %u tx_cons %u rx_prod %u rx_cons %u\n", o,
				ring->tx_prod, ring->tx_cons, ring->rx_prod, ring->rx_cons);
		switch (o) {
		case 0:
		case 1:
			op_frame(in);
			break;
		case 2:
			op_tcp(in);
			break;
		case 3:
			if (b & 8)
				publish_here();
			else
				publish();
			break;
		case 4:
			op_prod(in);
			break;
		case 5:
			op_rx_cons(in);
			break;
		case 6:
			op_len(in);
			break;
		case 7:
			op_field(in);
			break;
		}
	}
	publish();
	if (!drained()) {
		// a chain the input left open waits for its end: end it
		lens[host.prod % slots] = 60;
		memset(slot(host.prod), 0, 60);
		host.prod++;
		for (Sent &s : host.sent)
			s.any = true;
		publish();
		if (!drained())
			finding("the transmit side stopped with frames in the ring");
	}
	settle();
	rx_restore();
	// the host takes what came back
	static uint8_t rx[LX_NET_FRAME_MAX + 64];
	int n;
	while ((n = tnh_host_recv(rx, sizeof rx, 0)) >= 0) {
		if (trace)
			dump("came back", std::string(reinterpret_cast<char *>(rx), n));
		check(std::string(reinterpret_cast<char *>(rx), n));
	}
	dropped(host.sent.size());
	// the test broker logs every call; nothing here reads the log
	tb::clear_calls();
	return 0;
}

} // namespace

extern "C" int qor_test_main(int argc, char **argv)
{
	// QOR_FUZZ_COPY=1: without posted slots, every frame copied both ways
	if (!kt_fuzz_ring_up(!env_set("QOR_FUZZ_COPY"))) {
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
