/* Host-side view of the container runtime: log primitives, the fatal trap,
 * the initcall registry and the host OS services. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* console log on fd 2: each thread's pieces are gathered and every line is
 * written whole, in one write, at its newline */
void lx_log(const char *s);
void lx_log_n(const char *s, unsigned long n);
/* the calling thread's partial line, now */
void lx_log_flush(void);
/* every thread's partial line (the exit paths) */
void lx_log_flush_all(void);
void lx_log_u(unsigned long v);
void lx_log_hex(unsigned long v);
void lx_log_line(const char *s);

int _printk(const char *fmt, ...);
int lx_printk(const char *fmt, ...);
#ifdef __cplusplus
}
#include <cstdarg>
extern "C" {
#else
#include <stdarg.h>
#endif
int lx_vprintk(const char *fmt, va_list ap);
/* the format walk without the level tag; the device log uses it */
void lx_vprintk_walk(const char *fmt, va_list ap);

/* initcall registry */
#define LX_MAX_INITCALLS 32
typedef int (*lx_initcall_t)(void);
typedef void (*lx_exitcall_t)(void);
void lx_register_init(lx_initcall_t fn, const char *name);
void lx_register_exit(lx_exitcall_t fn, const char *name);
int lx_initcall_count(void);
int lx_run_initcalls(void);
void lx_run_exitcalls(void);

/* the one fatal stop: status 42 */
__attribute__((noreturn)) void lx_unimpl(const char *sym);

void __SCT__might_resched(void);
void __SCT__preempt_schedule_notrace(void);

/* host OS services */
int lx_os_thread_create(void (*fn)(void *), void *arg);
void lx_os_yield(void);
long lx_os_gettid(void);
void lx_os_thread_name(const char *name);
int lx_os_futex_wait(volatile unsigned int *addr, unsigned int val, long long timeout_ns);
int lx_os_futex_wake(volatile unsigned int *addr, int n);
void *lx_os_reserve(unsigned long bytes);
void lx_os_unreserve(void *p, unsigned long bytes);
void *lx_os_malloc(unsigned long n);
void *lx_os_aligned_alloc(unsigned long align, unsigned long n);
void lx_os_free(void *p);
void lx_os_random(void *buf, unsigned long n);
unsigned long long lx_os_now_ns(void);
void lx_os_sleep_ns(unsigned long long ns);
void lx_os_idle_ms(int ms);
__attribute__((noreturn)) void lx_os_exit(int rc);
long lx_os_read_file(const char *path, void *buf, unsigned long max);
void lx_os_write_out(const void *buf, unsigned long n);

#ifdef __cplusplus
}
#endif
