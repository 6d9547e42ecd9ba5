// SPDX-License-Identifier: GPL-2.0-only
// Log primitives, the fatal trap and the initcall registry.
#include "lx_emul.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Console lines are gathered per thread and reach fd 2 whole, one write per
// line, so lines of different threads never break into each other. A line
// longer than the buffer goes out in buffer-sized pieces.
constexpr size_t kLineBuf = 1024;

struct LineBuf {
	std::mutex m;  // the owner's appends against a flush from the exit path
	LineBuf *prev, *next;  // in g_bufs while the thread lives
	bool listed, gone;     // gone: the thread is ending, write directly
	size_t n;
	char b[kLineBuf];
};

thread_local constinit LineBuf tl_buf{};

std::mutex g_bufs_m;  // the list of live threads' buffers
LineBuf *g_bufs;

void write_all(const char *s, size_t n)
{
	while (n) {
		ssize_t r = ::write(2, s, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return;  // nothing to be done about a console that refuses
		s += r;
		n -= static_cast<size_t>(r);
	}
}

// caller holds b.m
void drain(LineBuf &b)
{
	write_all(b.b, b.n);
	b.n = 0;
}

void unlist(LineBuf &b)
{
	std::lock_guard<std::mutex> l(g_bufs_m);
	if (b.prev)
		b.prev->next = b.next;
	else
		g_bufs = b.next;
	if (b.next)
		b.next->prev = b.prev;
	b.listed = false;
}

// Ends with the thread: its partial line goes out, later pieces go directly.
struct ThreadEnd {
	~ThreadEnd()
	{
		LineBuf &b = tl_buf;
		unlist(b);
		std::lock_guard<std::mutex> l(b.m);
		drain(b);
		b.gone = true;
	}
};

void enlist(LineBuf &b)
{
	static thread_local ThreadEnd end;
	(void)end;
	std::lock_guard<std::mutex> l(g_bufs_m);
	b.prev = nullptr;
	b.next = g_bufs;
	if (g_bufs)
		g_bufs->prev = &b;
	g_bufs = &b;
	b.listed = true;
}

// At exit every thread's partial line is written; a buffer whose owner is
// writing at that moment is left to it rather than waited for.
struct ExitFlush {
	~ExitFlush() { lx_log_flush_all(); }
} g_exit_flush;

void put(const char *s, size_t n)
{
	if (!n)
		return;
	LineBuf &b = tl_buf;
	if (b.gone) {
		write_all(s, n);
		return;
	}
	if (!b.listed)
		enlist(b);
	std::lock_guard<std::mutex> l(b.m);
	while (n) {
		size_t take = std::min(n, kLineBuf - b.n);
		std::memcpy(b.b + b.n, s, take);
		const size_t old = b.n;
		b.n += take;
		s += take;
		n -= take;
		if (b.n == kLineBuf) {
			drain(b);
			continue;
		}
		// everything up to the last newline, in one write (what was held
		// before had none)
		const char *nl = static_cast<const char *>(memrchr(b.b + old, '\n', take));
		if (nl) {
			size_t whole = static_cast<size_t>(nl - b.b) + 1;
			write_all(b.b, whole);
			std::memmove(b.b, b.b + whole, b.n - whole);
			b.n -= whole;
		}
	}
}

struct lx_call {
	void *fn;
	const char *name;
};

lx_call g_inits[LX_MAX_INITCALLS];
int g_init_n;
lx_call g_exits[LX_MAX_INITCALLS];
int g_exit_n;

} // namespace

extern "C" {

void lx_log_n(const char *s, unsigned long n)
{
	if (s)
		put(s, n);
}

void lx_log_flush(void)
{
	LineBuf &b = tl_buf;
	std::lock_guard<std::mutex> l(b.m);
	drain(b);
}

void lx_log_flush_all(void)
{
	lx_log_flush();
	std::lock_guard<std::mutex> l(g_bufs_m);
	for (LineBuf *b = g_bufs; b; b = b->next) {
		if (b->m.try_lock()) {
			drain(*b);
			b->m.unlock();
		}
	}
}

void lx_log(const char *s)
{
	if (s)
		put(s, std::strlen(s));
}

void lx_log_d(long v)
{
	if (v < 0) {
		lx_log("-");
		lx_log_u(0UL - static_cast<unsigned long>(v));
	} else {
		lx_log_u(static_cast<unsigned long>(v));
	}
}

void lx_log_u(unsigned long v)
{
	char buf[20];
	size_t i = sizeof(buf);
	do {
		buf[--i] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	put(buf + i, sizeof(buf) - i);
}

void lx_fmt_hex(char *out, unsigned long v, int digits)
{
	static const char d[] = "0123456789abcdef";
	for (int i = 0; i < digits; i++)
		out[i] = d[(v >> (4 * (digits - 1 - i))) & 0xf];
	out[digits] = 0;
}

void lx_fmt_mac(char *out, const unsigned char *mac)
{
	for (int i = 0; i < 6; i++) {
		lx_fmt_hex(out + 3 * i, mac[i], 2);
		out[3 * i + 2] = i == 5 ? 0 : ':';
	}
}

void lx_log_hex(unsigned long v)
{
	char buf[19] = {'0', 'x'};
	int n = v < (1UL << 32) ? 8 : 16;
	lx_fmt_hex(buf + 2, v, n);
	put(buf, 2 + static_cast<size_t>(n));
}

void lx_log_line(const char *s)
{
	lx_log(s);
	put("\n", 1);
}

void lx_register_init(lx_initcall_t fn, const char *name)
{
	if (g_init_n >= LX_MAX_INITCALLS) {
		lx_log_line("[lx_emul] too many initcalls - raise LX_MAX_INITCALLS");
		return;
	}
	g_inits[g_init_n] = {reinterpret_cast<void *>(fn), name ? name : "?"};
	g_init_n++;
}

void lx_register_exit(lx_exitcall_t fn, const char *name)
{
	if (g_exit_n >= LX_MAX_INITCALLS)
		return;
	g_exits[g_exit_n] = {reinterpret_cast<void *>(fn), name ? name : "?"};
	g_exit_n++;
}

int lx_initcall_count(void)
{
	return g_init_n;
}

int lx_run_initcalls(void)
{
	int ok = 0;
	// An initcall may register more; the count is read again every step.
	for (int i = 0; i < g_init_n; i++) {
		const lx_call c = g_inits[i];
		lx_log("[lx_emul] module_init -> ");
		lx_log_line(c.name);
		int rc = -1;
		if (c.fn)
			rc = reinterpret_cast<lx_initcall_t>(c.fn)();
		lx_log("[lx_emul] module_init ");
		lx_log(c.name);
		lx_log(" returned ");
		lx_log_d(rc);
		lx_log_line("");
		if (rc == 0)
			ok++;
	}
	return ok;
}

void lx_run_exitcalls(void)
{
	for (int i = g_exit_n - 1; i >= 0; i--) {
		lx_log("[lx_emul] module_exit -> ");
		lx_log_line(g_exits[i].name);
		if (g_exits[i].fn)
			reinterpret_cast<lx_exitcall_t>(g_exits[i].fn)();
	}
}

// kernel-side: absent in a host-only image (qor-vfio's own tests)
int lx_bug_site(unsigned long addr, const char **file, unsigned int *line) __attribute__((weak));

// x86 Linux's WARN is a ud2 whose bug-table entry says "warning": the
// trap says where and resumes after the instruction, as the kernel's
// handle_bug does. A BUG, or a ud2 the table does not know, ends the
// process with SIGILL as before, after the line saying where.
static void lx_on_sigill(int sig, siginfo_t *, void *ctx)
{
	auto *uc = static_cast<ucontext_t *>(ctx);
	const unsigned long ip = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RIP]);
	const char *file = nullptr;
	unsigned int line = 0;
	const int kind = lx_bug_site ? lx_bug_site(ip, &file, &line) : LX_BUG_SITE_NONE;
	if (kind != LX_BUG_SITE_WARNED) {
		lx_log(kind == LX_BUG_SITE_WARN ? "[lx_emul] WARNING at " : "[lx_emul] BUG at ");
		if (file) {
			lx_log(file);
			lx_log(":");
			lx_log_u(line);
		} else {
			lx_log("an unknown ud2, ip ");
			lx_log_hex(ip);
		}
		lx_log("\n");
	}
	if (kind == LX_BUG_SITE_WARN || kind == LX_BUG_SITE_WARNED) {
		uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(ip + 2);  // past the ud2
		return;
	}
	signal(sig, SIG_DFL);  // the instruction runs again and ends the process
}

__attribute__((constructor)) static void lx_trap_install()
{
	struct sigaction sa = {};
	sa.sa_sigaction = lx_on_sigill;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGILL, &sa, nullptr);
}

void lx_unimpl(const char *sym)
{
	lx_log_flush();
	lx_log("\n[lx_emul] LX_UNIMPL: ");
	lx_log(sym ? sym : "(null)");
	lx_log("\n[lx_emul] this symbol is referenced by the driver but not implemented.\n");
	lx_log("[lx_emul] container aborting (rc=42)\n");
	lx_os_exit(42);
}

} // extern "C"
