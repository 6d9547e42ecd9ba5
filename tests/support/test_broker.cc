// SPDX-License-Identifier: GPL-2.0-only
// The scripted test broker; see test_broker.h.
#include "support/test_broker.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace tb {
namespace {

// 82574L configuration header as the emulated device presents it (the
// same bytes as the end-to-end fixture dump).
const uint8_t k82574l[256] = {
	0x86, 0x80, 0xd3, 0x10, 0x03, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0xba, 0xfe, 0x00, 0x00, 0xbc, 0xfe, 0xa1, 0xc0, 0x00, 0x00, 0x00, 0x00, 0xbe, 0xfe,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x86, 0x80, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0xc8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x01, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x11, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xd0, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x05, 0xe0, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x10, 0xa0, 0x91, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x04, 0x00, 0x00,
	0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Plays the host side of the broker calls from one shared State. lx_broker_host_call() takes each
// call through a fixed order: a scripted refusal, the blocking interrupt wait if switched on, an
// installed handler, then the built-in answers of serve_locked(). It logs the call with its result
// afterwards. Tests script answers and add functions beforehand, raise interrupts with ring() or
// ring_set(), and inspect the log, BAR memory and DMA grants. The tb_ functions at the end offer
// these controls to C code.
struct Refusal {
	int left;  // -1: forever
	long value;
};

// One DMA-able range, keyed by its starting va in State::dma; bus is the address of its first
// byte.
struct Grant {
	unsigned long bytes;
	uint64_t bus;
};

// mu guards everything except woken and waiting, which belong to wait_mu. Code that needs both
// takes mu first, as reset() does.
struct State {
	std::mutex mu;
	std::deque<Function> fns;  // stable addresses: function() hands them out
	std::map<uint32_t, std::vector<uint8_t *>> bars;  // bdf -> va per BAR
	std::map<long, Refusal> refusals;
	std::vector<Call> log;
	long msi_answer = 0;
	// A negative msix_count grants as many vectors as the caller asks for.
	long msix_first = 0, msix_count = -1, msix_granted = 0;
	long intx_answer = 0, intx_vector = -1;  // the line's vector while wired
	volatile uint32_t *doorbell = nullptr;
	// Counted by ring() and ring_set(), and read back through LX_BROKER_QUERY.
	unsigned long isr_hits[LX_MAX_VECTORS] = {};
	long group_word[LX_MAX_VECTORS] = {};  // IRQ_GROUP: the thread's word of each vector, 0 none
	// DMA grants live as long as the process: the container never forgets
	// a chunk it made DMA-able.
	std::map<uintptr_t, Grant> dma;
	// Two separate bus ranges, one below 4 GiB for narrow DMA masks and one above it for masks of
	// 40 bits or more.
	uint64_t next_bus32 = 0x10000000, next_bus64 = 0x8000000000ULL;
	std::map<long, OpHandler> handlers;
	// serve_irq_wait(): IRQ_WAIT sleeps here, outside mu, until its word
	// moves or IRQ_WAKE; a wake before the wait is kept for it
	bool irq_wait = false;
	std::mutex wait_mu;
	std::condition_variable wait_cv;
	bool woken[LX_MAX_VECTORS] = {};
	unsigned waiting[LX_MAX_VECTORS] = {};
};

// Allocated once and not destroyed at exit, so a thread still waiting then does not find its mutex
// gone.
State &st()
{
	static State *s = new State;
	return *s;
}

// The caller holds mu. With two functions at the same bdf, the one added first is found.
Function *find_locked(State &s, uint32_t bdf)
{
	for (auto &f : s.fns)
		if (f.bdf == bdf)
			return &f;
	return nullptr;
}

// Assembles the value little-endian: bytes 0x86, 0x80 at offset 0 read as 0x8086. The value is
// widened from 32 bits without a sign, so a register of all ones is 4294967295 and cannot be taken
// for a negative error.
long cfg_read(const Function &f, long off, long width)
{
	if ((width != 1 && width != 2 && width != 4) || off < 0 || off + width > 256)
		return -22;
	uint32_t v = 0;
	for (long i = 0; i < width; i++)
		v |= (uint32_t)f.cfg[off + i] << (8 * i);
	return v;
}

// A plain store of the low bytes: no register is read-only or has side effects here, so even the
// vendor ID changes when written.
long cfg_write(Function &f, long off, long width, long value)
{
	if ((width != 1 && width != 2 && width != 4) || off < 0 || off + width > 256)
		return -22;
	for (long i = 0; i < width; i++)
		f.cfg[off + i] = (uint8_t)((unsigned long)value >> (8 * i));
	return 0;
}

// The caller holds mu. A first single page with a 32-bit mask gets bus 0x10000000 and moves the
// next address to 0x10002000, one page for the grant and one for the guard.
long dma_alloc_locked(State &s, long va, long pages, long bits)
{
	if (va <= 0 || (va & 4095) || pages <= 0 || bits <= 0 || bits > 64)
		return -22;
	const unsigned long bytes = (unsigned long)pages * 4096;
	uint64_t &next = bits >= 40 ? s.next_bus64 : s.next_bus32;
	uint64_t bus = next;
	// The whole range has to end within the mask, else -12 and the counter stays put. 64 bits is
	// left out because shifting by 64 is undefined.
	if (bits < 64 && bus + bytes > (1ULL << bits))
		return -12;
	// a guard page between grants keeps them distinct
	next += bytes + 4096;
	// A second grant at the same va replaces the first one's record.
	s.dma[(uintptr_t)va] = {bytes, bus};
	return (long)bus;
}

// the ops serve_locked answers itself; the rest are the handlers installed
const long kServed[] = {
	LX_BROKER_PCI_FIND, LX_BROKER_CFG_READ,  LX_BROKER_CFG_WRITE, LX_BROKER_BAR_READ,  LX_BROKER_BAR_SIZE,
	LX_BROKER_ENABLE,   LX_BROKER_DISABLE,   LX_BROKER_QUERY,     LX_BROKER_OPS,       LX_BROKER_MAP_BAR,
	LX_BROKER_DMA_ALLOC, LX_BROKER_DMA_FREE, LX_BROKER_IRQ_PAGE,  LX_BROKER_MSI_ALLOC, LX_BROKER_MSI_FREE,
	LX_BROKER_MSIX_ALLOC, LX_BROKER_MSIX_FREE, LX_BROKER_MSIX_COUNT, LX_BROKER_INTX_ALLOC,
	LX_BROKER_INTX_UNMASK, LX_BROKER_INTX_FREE, LX_BROKER_IRQ_GROUP,
};

// Each word of the mask covers 32 ops: op 37 is bit 5 of word 1. An op refused a limited number of
// times still counts as served.
long served_mask(const State &s, long word)
{
	long mask = 0;
	auto add = [&](long op) {
		// an op refused for good is not served
		auto r = s.refusals.find(op);
		if (op / 32 == word && (r == s.refusals.end() || r->second.left >= 0))
			mask |= 1L << (op % 32);
	};
	for (long op : kServed)
		add(op);
	if (s.irq_wait) {
		add(LX_BROKER_IRQ_WAIT);
		add(LX_BROKER_IRQ_WAKE);
	}
	for (const auto &h : s.handlers)
		add(h.first);
	return mask;
}

// Wakes IRQ_WAIT callers to look at their words again. Taking wait_mu
// orders this after a waiter's look or before it: none misses the move.
void wake_waiters(State &s)
{
	{ std::lock_guard<std::mutex> l(s.wait_mu); }
	s.wait_cv.notify_all();
}

// Called without mu, since it may sleep for long and ring() needs that lock to move the word.
long irq_wait(State &s, volatile uint32_t *db, long v, long seen)
{
	if (!db || v < 0 || v >= LX_MAX_VECTORS)
		return -22;
	std::unique_lock<std::mutex> l(s.wait_mu);
	// Raised under wait_mu before sleeping, so a test that sees it through irq_waiting() knows the
	// caller has got this far.
	s.waiting[v]++;
	// Returns at once if the word has already moved past seen or a wake is pending.
	s.wait_cv.wait(l, [&] { return __atomic_load_n(&db[v], __ATOMIC_SEQ_CST) != (uint32_t)seen || s.woken[v]; });
	// The wake is used up here: with two waiters on one vector and no move of the word, one
	// irq_wake() releases one of them.
	s.woken[v] = false;
	s.waiting[v]--;
	return 0;
}

// The flag stays set until a wait on this vector consumes it, so a wake that arrives early is not
// lost.
long irq_wake(State &s, long v)
{
	if (v < 0 || v >= LX_MAX_VECTORS)
		return -22;
	{
		std::lock_guard<std::mutex> l(s.wait_mu);
		s.woken[v] = true;
	}
	s.wait_cv.notify_all();
	return 0;
}

// The caller holds mu. Errors are negative errno values: -19 for no such function, -22 for a bad
// argument, -16 for a line in use, -38 for an op without an answer.
long serve_locked(State &s, long op, long a0, long a1, long a2, long a3)
{
	// Meaningful only for ops whose first argument names a function.
	const uint32_t bdf = (uint32_t)a0;
	Function *f;

	switch (op) {
	case LX_BROKER_PCI_FIND: {
		long skip = a2;
		for (auto &fn : s.fns) {
			bool vendor = (unsigned long)a0 == LX_PCI_ANY || cfg_read(fn, 0, 2) == (a0 & 0xFFFF);
			bool device = (unsigned long)a1 == LX_PCI_ANY || cfg_read(fn, 2, 2) == (a1 & 0xFFFF);
			// skip is tested and lowered only on a match, so skip = 1 returns the second matching
			// function in the order added.
			if (vendor && device && skip-- == 0)
				return fn.bdf;
		}
		return -19;
	}
	case LX_BROKER_CFG_READ:
		return (f = find_locked(s, bdf)) ? cfg_read(*f, a1, a2) : -19;
	case LX_BROKER_CFG_WRITE:
		return (f = find_locked(s, bdf)) ? cfg_write(*f, a1, a2, a3) : -19;
	case LX_BROKER_BAR_READ:
		if (!(f = find_locked(s, bdf)))
			return -19;
		// The raw register, flag bits included: BAR 3 is read at 0x1c.
		return a1 >= 0 && a1 < 6 ? (long)f->get32(0x10 + 4 * a1) : -22;
	case LX_BROKER_BAR_SIZE:
		if (!(f = find_locked(s, bdf)))
			return -19;
		return a1 >= 0 && a1 < 6 ? (long)f->bar_size[a1] : -22;
	case LX_BROKER_ENABLE:
	case LX_BROKER_DISABLE:
		return find_locked(s, bdf) ? 0 : -19;
	case LX_BROKER_OPS:
		// Word 0 asks for the version; words from 1 on ask for the mask of served ops, shifted by
		// one.
		if (a0 == 0)
			return LX_BROKER_VERSION;
		return a0 >= 1 && a0 <= LX_BROKER_OP_WORDS ? served_mask(s, a0 - 1) : -22;
	case LX_BROKER_QUERY:
		if (a0 == 0)
			return 0;
		// Vectors are numbered from 1 here, so a0 = 1 reads the hits of vector 0.
		return a0 >= 1 && a0 <= LX_MAX_VECTORS ? (long)s.isr_hits[a0 - 1] : -22;
	case LX_BROKER_MAP_BAR: {
		if (!(f = find_locked(s, bdf)))
			return -19;
		if (a1 < 0 || a1 >= 6 || !f->bar_size[a1] || (a2 & 4095) || !a2)
			return -22;
		// Rounded up to whole pages: a BAR of 0x20 bytes needs exactly 0x1000, and one of 0x20000
		// stays as it is.
		const uint64_t need = (f->bar_size[a1] + 4095) & ~4095ULL;
		if ((uint64_t)a3 != need)
			return -22;
		auto &v = s.bars[bdf];
		// Fills the BARs not yet mapped with null, which bar_va() passes on, and keeps those
		// mapped earlier.
		v.resize(6);
		// the reservation is plain memory already: the BAR is its bytes
		v[a1] = reinterpret_cast<uint8_t *>(a2);
		return 0;
	}
	case LX_BROKER_DMA_ALLOC:
		return dma_alloc_locked(s, a0, a1, a2);
	case LX_BROKER_DMA_FREE:
		// Takes the starting va of a grant; an address further inside it gets -22. The bus range
		// is not handed out again.
		return s.dma.erase((uintptr_t)a0) ? 0 : -22;
	case LX_BROKER_IRQ_PAGE:
		if (!a0 || (a0 & 4095))
			return -22;
		s.doorbell = reinterpret_cast<volatile uint32_t *>(a0);
		return 0;
	case LX_BROKER_MSI_ALLOC:
		return find_locked(s, bdf) ? s.msi_answer : -19;
	case LX_BROKER_MSI_FREE:
		return 0;
	case LX_BROKER_MSIX_ALLOC:
		if (!find_locked(s, bdf))
			return -19;
		// With a count of 2 scripted and 5 asked for, the call still returns the first vector, and
		// LX_BROKER_MSIX_COUNT then tells the caller it got 2.
		s.msix_granted = s.msix_count < 0 ? a1 : s.msix_count;
		return s.msix_first;
	case LX_BROKER_MSIX_FREE:
		s.msix_granted = 0;
		return 0;
	case LX_BROKER_MSIX_COUNT:
		return s.msix_granted;
	case LX_BROKER_IRQ_GROUP:
		// a1 = 0 detaches the vector from its group; anything else must lie in the group part of
		// the doorbell page.
		if (a0 < 0 || a0 >= LX_MAX_VECTORS ||
		    (a1 && (a1 < LX_DOORBELL_GROUP_WORD || a1 >= LX_DOORBELL_WORDS)))
			return -22;
		s.group_word[a0] = a1;
		return 0;
	case LX_BROKER_INTX_ALLOC:
		if (!find_locked(s, bdf))
			return -19;
		if (s.intx_vector >= 0)
			return -16;
		// An error scripted as the answer leaves the line unwired, so a later attempt is not met
		// with -16.
		if (s.intx_answer >= 0 && s.intx_answer < LX_MAX_VECTORS)
			s.intx_vector = s.intx_answer;
		return s.intx_answer;
	case LX_BROKER_INTX_UNMASK:
		// The test for a0 >= 0 matters while nothing is wired: intx_vector is -1 then, and an a0
		// of -1 would match it.
		return a0 == s.intx_vector && a0 >= 0 ? 0 : -22;
	case LX_BROKER_INTX_FREE:
		if (a0 != s.intx_vector || a0 < 0)
			return -22;
		s.intx_vector = -1;
		return 0;
	default:
		return -38;
	}
}

} // namespace

Function image_82574l(uint32_t bdf)
{
	Function f;
	f.bdf = bdf;
	std::memcpy(f.cfg, k82574l, sizeof f.cfg);
	// The configuration header does not hold BAR sizes, so they are given here; MAP_BAR and
	// BAR_SIZE work from them.
	f.bar_size[0] = 0x20000;
	f.bar_size[1] = 0x20000;
	f.bar_size[2] = 0x20;
	f.bar_size[3] = 0x4000;
	return f;
}

Function image_plain(uint16_t vendor, uint16_t device, uint32_t bdf)
{
	Function f;
	f.bdf = bdf;
	f.put16(0x00, vendor);
	f.put16(0x02, device);
	// The dword at offset 8 holds the class code above the revision: class 2 is a network
	// controller, revision 0.
	f.put32(0x08, 0x02000000);
	return f;
}

// Leaves some state alone: DMA grants and bus counters carry on, handlers stay until
// clear_op_handler(), and waiting is kept because a thread still inside irq_wait() will lower it
// itself.
void reset()
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.fns.clear();
	s.bars.clear();
	s.refusals.clear();
	s.log.clear();
	s.msi_answer = 0;
	s.msix_first = 0;
	s.msix_count = -1;
	s.msix_granted = 0;
	s.intx_answer = 0;
	s.intx_vector = -1;
	s.doorbell = nullptr;
	std::memset(s.isr_hits, 0, sizeof s.isr_hits);
	std::memset(s.group_word, 0, sizeof s.group_word);
	s.irq_wait = false;
	std::lock_guard<std::mutex> l(s.wait_mu);
	std::memset(s.woken, 0, sizeof s.woken);
}

void add_function(const Function &f)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.fns.push_back(f);
}

// The pointer holds until reset(). Changes made through it are not under mu, so they should not
// overlap with broker calls.
Function *function(uint32_t bdf)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	return find_locked(s, bdf);
}

// A positive times refuses that many calls, a negative one refuses until cleared, and 0 lifts the
// refusal.
void refuse(long op, int times, long value)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	if (times == 0)
		s.refusals.erase(op);
	else
		s.refusals[op] = {times, value};
}

void set_msi(long answer)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.msi_answer = answer;
}

void set_msix(long first, long count)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.msix_first = first;
	s.msix_count = count;
}

void set_intx(long answer)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.intx_answer = answer;
}

// Adds times to the vector's word and to its group word if it has one, then wakes the sleepers
// once. Without a doorbell page or with a vector out of range it does nothing.
void ring(int vector, unsigned times)
{
	State &s = st();
	volatile uint32_t *w, *gw = nullptr;
	{
		std::lock_guard<std::mutex> g(s.mu);
		if (!s.doorbell || vector < 0 || vector >= LX_MAX_VECTORS)
			return;
		w = &s.doorbell[vector];
		if (s.group_word[vector])
			gw = &s.doorbell[s.group_word[vector]];
		// Counted before the words move, so a thread woken by this ring already finds the new
		// total through LX_BROKER_QUERY.
		s.isr_hits[vector] += times;
	}
	for (unsigned i = 0; i < times; i++) {
		// The vector's own word moves before the group's, so a thread that sees the group word
		// change finds the vector that caused it.
		__atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
		if (gw)
			__atomic_fetch_add(gw, 1, __ATOMIC_SEQ_CST);
	}
	// Wakes every futex sleeper on the word. Threads in IRQ_WAIT sleep on a condition variable
	// instead and need wake_waiters() below.
	syscall(SYS_futex, w, FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
	if (gw)
		syscall(SYS_futex, gw, FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
	wake_waiters(s);
}

void ring_set(const int *vectors, int n)
{
	State &s = st();
	volatile uint32_t *w[LX_MAX_VECTORS], *gw[LX_MAX_VECTORS];
	int k = 0;
	{
		std::lock_guard<std::mutex> g(s.mu);
		if (!s.doorbell)
			return;
		// The bound on k protects the fixed arrays. Vectors out of range are skipped without using
		// up a slot, and a vector listed twice is rung twice.
		for (int i = 0; i < n && k < LX_MAX_VECTORS; i++) {
			const int v = vectors[i];
			if (v < 0 || v >= LX_MAX_VECTORS)
				continue;
			w[k] = &s.doorbell[v];
			gw[k] = s.group_word[v] ? &s.doorbell[s.group_word[v]] : nullptr;
			s.isr_hits[v]++;
			k++;
		}
	}
	// all the words move before anyone is woken: one burst
	for (int i = 0; i < k; i++) {
		__atomic_fetch_add(w[i], 1, __ATOMIC_SEQ_CST);
		if (gw[i])
			__atomic_fetch_add(gw[i], 1, __ATOMIC_SEQ_CST);
	}
	// each word woken once, however many of the burst's vectors it serves
	for (int i = 0; i < k; i++) {
		syscall(SYS_futex, w[i], FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
		// With group words A, A, B, the second entry finds A already handled, leaving one wake for
		// A and one for B.
		bool again = false;
		for (int j = 0; j < i; j++)
			again |= gw[j] == gw[i];
		if (gw[i] && !again)
			syscall(SYS_futex, gw[i], FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
	}
	wake_waiters(s);
}

volatile uint32_t *doorbell()
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	return s.doorbell;
}

// Gives null for a function with no BAR mapped yet as well as for an unmapped BAR.
uint8_t *bar_va(uint32_t bdf, int bar)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	auto it = s.bars.find(bdf);
	if (it == s.bars.end() || bar < 0 || bar >= 6)
		return nullptr;
	return it->second[bar];
}

uint64_t dma_bus_of(const void *va)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	const uintptr_t p = reinterpret_cast<uintptr_t>(va);
	// upper_bound finds the first grant starting after p, so the one before it is the only
	// candidate. For a grant at 0x5000, p = 0x5010 lies 0x10 in and yields its bus plus 0x10; past
	// its end the answer is 0.
	auto it = s.dma.upper_bound(p);
	if (it == s.dma.begin())
		return 0;
	--it;
	if (p - it->first >= it->second.bytes)
		return 0;
	return it->second.bus + (p - it->first);
}

void *dma_va_of(uint64_t bus)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	// The map is ordered by va, so a bus address takes a search through the grants.
	for (auto &[va, gr] : s.dma)
		if (bus >= gr.bus && bus - gr.bus < gr.bytes)
			return reinterpret_cast<void *>(va + (bus - gr.bus));
	return nullptr;
}

// Returns a copy, so callers can walk it while other threads go on logging.
std::vector<Call> calls()
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	return s.log;
}

std::vector<Call> calls_of(long op)
{
	std::vector<Call> out;
	for (auto &c : calls())
		if (c.op == op)
			out.push_back(c);
	return out;
}

void clear_calls()
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.log.clear();
}

// Gives the op numbers in log order, separated by spaces, for comparing a whole sequence with one
// string.
std::string op_trace()
{
	std::string out;
	for (auto &c : calls()) {
		if (!out.empty())
			out += ' ';
		out += std::to_string(c.op);
	}
	return out;
}

void serve_irq_wait(bool on)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.irq_wait = on;
}

unsigned irq_waiting(int vector)
{
	State &s = st();
	std::lock_guard<std::mutex> l(s.wait_mu);
	return vector >= 0 && vector < LX_MAX_VECTORS ? s.waiting[vector] : 0;
}

// A handler also takes over an op that serve_locked() would answer, but a refusal of that op still
// comes first.
void set_op_handler(long op, OpHandler handler)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.handlers[op] = std::move(handler);
}

void clear_op_handler(long op)
{
	State &s = st();
	std::lock_guard<std::mutex> g(s.mu);
	s.handlers.erase(op);
}

} // namespace tb

// Linking this file is what puts the container on the test broker.
extern "C" long lx_broker_host_call(long op, long a0, long a1, long a2, long a3)
{
	tb::State &s = tb::st();
	long result;
	tb::OpHandler handler;
	std::unique_lock<std::mutex> g(s.mu);
	auto r = s.refusals.find(op);
	if (r != s.refusals.end()) {
		result = r->second.value;
		// With times = 2, two calls are refused and the entry is erased on the second, so the
		// third is served. A negative count is not lowered and stays.
		if (r->second.left > 0 && --r->second.left == 0)
			s.refusals.erase(r);
	} else if (s.irq_wait && (op == LX_BROKER_IRQ_WAIT || op == LX_BROKER_IRQ_WAKE)) {
		// the host's wait blocks: outside the lock, as a real host's call
		volatile uint32_t *db = s.doorbell;
		g.unlock();
		result = op == LX_BROKER_IRQ_WAIT ? tb::irq_wait(s, db, a0, a1) : tb::irq_wake(s, a0);
		g.lock();
	} else if (auto h = s.handlers.find(op); h != s.handlers.end()) {
		// A copy, so the handler may remove or replace itself through the broker while it runs.
		handler = h->second;
		// outside the lock: a handler may call back into the broker
		g.unlock();
		result = handler(a0, a1, a2, a3);
		g.lock();
	} else {
		result = tb::serve_locked(s, op, a0, a1, a2, a3);
	}
	// Logged once the answer is known, so calls appear in order of completion: a blocked IRQ_WAIT
	// shows up after the call that released it.
	s.log.push_back({op, a0, a1, a2, a3, result});
	return result;
}

// The same controls for kernel-side test code (tests/kernel/kt_pci.h).
extern "C" {

struct tb_call {
	long op, a0, a1, a2, a3, result;
};

void tb_reset(void) { tb::reset(); }

void tb_add_82574l(unsigned int bdf) { tb::add_function(tb::image_82574l(bdf)); }

// cfg must supply a full configuration image. A null bar_size means a function without BARs.
void tb_add_image(unsigned int bdf, const unsigned char *cfg, const unsigned long long *bar_size)
{
	tb::Function f;
	f.bdf = bdf;
	std::memcpy(f.cfg, cfg, sizeof f.cfg);
	for (int i = 0; i < 6; i++)
		f.bar_size[i] = bar_size ? bar_size[i] : 0;
	tb::add_function(f);
}

// Points into the live configuration space, so an edit shows in the next CFG_READ.
unsigned char *tb_cfg(unsigned int bdf)
{
	tb::Function *f = tb::function(bdf);
	return f ? f->cfg : nullptr;
}

void tb_refuse(long op, int times, long value) { tb::refuse(op, times, value); }
void tb_set_msi(long answer) { tb::set_msi(answer); }
void tb_set_msix(long first, long count) { tb::set_msix(first, count); }
void tb_set_intx(long answer) { tb::set_intx(answer); }
void tb_ring(int vector, unsigned int times) { tb::ring(vector, times); }
void tb_ring_set(const int *vectors, int n) { tb::ring_set(vectors, n); }
void tb_serve_irq_wait(int on) { tb::serve_irq_wait(on != 0); }
unsigned int tb_irq_waiting(int vector) { return tb::irq_waiting(vector); }
void *tb_bar_va(unsigned int bdf, int bar) { return tb::bar_va(bdf, bar); }
unsigned long long tb_dma_bus_of(const void *va) { return tb::dma_bus_of(va); }
void *tb_dma_va_of(unsigned long long bus) { return tb::dma_va_of(bus); }
void tb_clear_calls(void) { tb::clear_calls(); }

int tb_count(long op) { return (int)tb::calls_of(op).size(); }

// Pid 0 means the calling thread, so this must run on the thread in question.
int kt_thread_batch(void) { return sched_getscheduler(0) == SCHED_BATCH; }

// Writes at most max entries but returns the full count: with 5 calls and max 3, three are copied
// and 5 is returned, which tells the caller some were left out.
int tb_calls_of(long op, struct tb_call *out, int max)
{
	auto v = tb::calls_of(op);
	int n = 0;
	for (auto &c : v) {
		if (n < max)
			out[n] = {c.op, c.a0, c.a1, c.a2, c.a3, c.result};
		n++;
	}
	return n;
}

} // extern "C"
