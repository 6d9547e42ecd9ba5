// Log primitives, the fatal trap and the initcall registry.
#include "lx_emul.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void put(const char *s, size_t n)
{
	if (n) {
		ssize_t r = ::write(2, s, n);
		(void)r;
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

void log_int(long v)
{
	if (v < 0) {
		lx_log("-");
		lx_log_u(0UL - static_cast<unsigned long>(v));
	} else {
		lx_log_u(static_cast<unsigned long>(v));
	}
}

} // namespace

extern "C" {

void lx_log(const char *s)
{
	if (s)
		put(s, std::strlen(s));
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

void lx_log_hex(unsigned long v)
{
	static const char digits[] = "0123456789abcdef";
	char buf[18] = {'0', 'x'};
	size_t n = v < (1UL << 32) ? 8 : 16;
	for (size_t i = 0; i < n; i++)
		buf[2 + i] = digits[(v >> (4 * (n - 1 - i))) & 0xf];
	put(buf, 2 + n);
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
		log_int(rc);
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

void lx_unimpl(const char *sym)
{
	lx_log("\n[lx_emul] LX_UNIMPL: ");
	lx_log(sym ? sym : "(null)");
	lx_log("\n[lx_emul] this symbol is referenced by the driver but not implemented.\n");
	lx_log("[lx_emul] container aborting (rc=42)\n");
	lx_os_exit(42);
}

} // extern "C"
