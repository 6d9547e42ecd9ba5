// SPDX-License-Identifier: GPL-2.0-only
// Per-thread views of the per-CPU variables. Header code reaches them
// %gs-relative at their link addresses, and the process runs with GS base
// 0, so every thread shares one copy. A thread started here gets a view of
// its own instead: a GS base that lands on a second mapping of the same
// pages (one memory file, mapped at the link address and in every view),
// but for the first page (lx_percpu.ld: softnet_data), which is the view's
// own. So a transmit thread's xmit_more is its own, as each CPU's is in
// Linux, and preempt_count, current and the rest stay one for all.
// The memory file is shared with a child process too: the process never
// forks without exec (posix_spawn; death tests re-execute themselves),
// and exec ends the sharing.
#include "lx_emul.h"

#include <asm/prctl.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// lx_percpu.ld's marks; weak, so that an image without the kernel side
// links too, and has no views
extern "C" char lx_percpu_start[] __attribute__((weak));
extern "C" char lx_percpu_shared[] __attribute__((weak));
extern "C" char lx_percpu_end[] __attribute__((weak));

namespace {

// views at once; a thread started while all are taken shares the one copy
constexpr unsigned kViews = 64;
constexpr unsigned long kPage = 4096;

struct Views {
	int fd = -1;		// the shared pages' memory file
	char *slots = nullptr;	// kViews ranges of span bytes, PROT_NONE when free
	unsigned long span = 0;
	unsigned long own = 0;	// bytes at the start that are each view's own
	std::atomic<std::uint64_t> taken{0};
};
Views views;

thread_local int tl_view = -1;

long set_gs(unsigned long base)
{
	return syscall(SYS_arch_prctl, ARCH_SET_GS, base);
}

void say_off(const char *what)
{
	lx_log("[lx_emul] per-CPU views: ");
	lx_log(what);
	lx_log(" failed (");
	lx_log(strerror(errno));
	lx_log_line("); every thread shares the one copy");
}

// Before main and before any thread: the shared pages move into a memory
// file, with their contents, at their own addresses.
__attribute__((constructor(101))) void percpu_init()
{
	if (!lx_percpu_start || !lx_percpu_end)
		return;
	const unsigned long span = lx_percpu_end - lx_percpu_start;
	if (span == 0)
		return;	// no kernel side, no per-CPU variables
	int fd = memfd_create("qor-percpu", MFD_CLOEXEC);
	if (fd < 0) {
		say_off("memfd_create");
		return;
	}
	if (ftruncate(fd, span) != 0 || pwrite(fd, lx_percpu_start, span, 0) != static_cast<ssize_t>(span)) {
		say_off("writing the memory file");
		close(fd);
		return;
	}
	void *slots = mmap(nullptr, kViews * span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	// a GS base is an address: the views must lie above the link addresses
	if (slots == MAP_FAILED || static_cast<char *>(slots) < lx_percpu_start) {
		if (slots != MAP_FAILED)
			munmap(slots, kViews * span);
		errno = slots == MAP_FAILED ? errno : ERANGE;
		say_off("reserving the views");
		close(fd);
		return;
	}
	if (mmap(lx_percpu_start, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
		// the pages are as they were: nothing is lost
		say_off("mapping the memory file");
		munmap(slots, kViews * span);
		close(fd);
		return;
	}
	views.fd = fd;
	views.slots = static_cast<char *>(slots);
	views.span = span;
	views.own = lx_percpu_shared - lx_percpu_start;
}

int take_slot()
{
	std::uint64_t t = views.taken.load(std::memory_order_relaxed);
	for (;;) {
		if (~t == 0)
			return -1;
		int i = __builtin_ctzll(~t);
		if (views.taken.compare_exchange_weak(t, t | (1ULL << i), std::memory_order_acq_rel))
			return i;
	}
}

void give_slot(int i)
{
	char *at = views.slots + i * views.span;
	// a stale GS base faults rather than reading a later thread's copy
	mmap(at, views.span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
	views.taken.fetch_and(~(1ULL << i), std::memory_order_release);
}

} // namespace

static_assert(kViews <= 64, "the slot mask is one word");

void lx_percpu_thread_start(void)
{
	if (views.fd < 0)
		return;	// no views: no thread's GS base was ever moved
	// a new thread has its creator's GS base: never keep another's view
	int i = take_slot();
	if (i >= 0) {
		char *at = views.slots + i * views.span;
		// the shared pages, then the own ones zero-filled on top, as a
		// CPU's per-CPU copy starts from the section's zero image
		if (mmap(at, views.span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, views.fd, 0) != MAP_FAILED &&
		    mmap(at, views.own, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED &&
		    set_gs(reinterpret_cast<unsigned long>(at) - reinterpret_cast<unsigned long>(lx_percpu_start)) == 0) {
			tl_view = i;
			return;
		}
		give_slot(i);
	}
	set_gs(0);
}

void lx_percpu_thread_end(void)
{
	if (tl_view < 0)
		return;
	set_gs(0);
	give_slot(tl_view);
	tl_view = -1;
}

extern "C" int lx_os_percpu_own(void)
{
	return tl_view >= 0;
}
