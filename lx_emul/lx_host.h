/* SPDX-License-Identifier: GPL-2.0-only */
/* The contract between the container's two sides, stated once: the
 * host-side runtime (the C++ of lx_emul) gives the log primitives, the fatal trap
 * and the host OS services; the kernel side (lx_emul/kimpl) gives the entry
 * points main() runs. Both sides include it (lx_emul.h, lx_kshim.h); it
 * includes nothing and uses only the compiler's own types. */
#ifndef LX_HOST_H
#define LX_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- console log on fd 2 (lx_emul.cc) ----
 * Each thread's pieces are gathered and every line is written whole, in
 * one write, at its newline. */
void lx_log(const char *s);
void lx_log_n(const char *s, unsigned long n);
/* the calling thread's partial line, now */
void lx_log_flush(void);
/* every thread's partial line (the exit paths) */
void lx_log_flush_all(void);
void lx_log_u(unsigned long v);
/* signed decimal: results and error codes ("-19") */
void lx_log_d(long v);
void lx_log_hex(unsigned long v);
void lx_log_line(const char *s);

/* the one number and address formatter: v as `digits` lower-case hex
 * digits, and a 6-byte MAC address as xx:xx:xx:xx:xx:xx; both end out
 * with a NUL (digits + 1 and 18 bytes) */
void lx_fmt_hex(char *out, unsigned long v, int digits);
void lx_fmt_mac(char *out, const unsigned char *mac);

/* printk's format walk (lx_printk.cc); the walk without the level tag is
 * what the device log uses */
int lx_printk(const char *fmt, ...);
int lx_vprintk(const char *fmt, __builtin_va_list ap);
void lx_vprintk_walk(const char *fmt, __builtin_va_list ap);

/* ---- the one fatal stop: status 42 ---- */
__attribute__((noreturn)) void lx_unimpl(const char *sym);

/* A ud2 of the kernel side, where its bug table (lx_misc.c) has it: a BUG,
 * a WARN (WARNED: a WARN_ONCE said already), or none; with its source
 * site. The trap handler (lx_emul.cc) resumes after a WARN. */
enum { LX_BUG_SITE_NONE, LX_BUG_SITE_BUG, LX_BUG_SITE_WARN, LX_BUG_SITE_WARNED };
int lx_bug_site(unsigned long addr, const char **file, unsigned int *line);

/* ---- host OS services (lx_os.cc) ---- */
int lx_os_thread_create(void (*fn)(void *), void *arg);
void lx_os_yield(void);
long lx_os_gettid(void);
void lx_os_thread_name(const char *name);
/* the calling thread (alone) becomes a batch thread: the share of an
 * ordinary one, but its wake-up does not preempt the thread running on the
 * CPU it wakes on (SCHED_BATCH); 0, or -1 where the host does not allow it */
int lx_os_thread_batch(void);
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
/* 1 when the calling thread's per-CPU view is its own (lx_percpu.cc):
 * its softnet_data is no other thread's */
int lx_os_percpu_own(void);
/* the CPUs the process may run on (its affinity), bit c of mask for CPU c,
 * as far as words reach; the count set, 0 when the host does not say */
int lx_os_cpus(unsigned long *mask, unsigned int words);

/* ---- the kernel side's entry points main() uses ---- */
struct pci_dev;
/* lx_cpu: the CPUs the kernel side reports, those the process may run on,
 * the first limit of them when limit is not 0 */
void lx_cpu_init(unsigned int limit);
/* lx_dma: the page arena; refused DMA_ALLOCs; every mapping let go */
void lx_dma_init(void);
unsigned long lx_dma_refusals(void);
/* lx_virtio: a virtio device must reach memory through the platform */
void lx_virtio_init(void);
void lx_dma_release(void);
/* lx_pci: the function the driver bound, and a refusal that kept it from it */
struct pci_dev *lx_pci_bound_dev(void);
long lx_pci_refusal(void);
/* lx_net*: bring-up, why nothing was attached, the traffic line, and the
 * driver's statistics followed by it */
void lx_net_bringup_all(void);
const char *lx_net_unattached_why(void);
void lx_net_stats_log(void);
void lx_ethstats_log(void);
/* lx_service: the data path for a service manager and a statistics
 * client. lx_net_alive, asked at a steady pace from one thread, is 0 once
 * a transmit or interrupt thread stayed stuck in one piece of work since
 * the previous call; lx_net_status writes a one-line status (snprintf's
 * result); lx_net_snapshot hands every value to fn, grouped ("device",
 * "link", "ring", "features", "driver"), a string in s or else a number in
 * v, taking RTNL and the driver's statistics lock as SIGUSR1 does. */
typedef void (*lx_stat_fn)(void *ctx, const char *group, const char *name, unsigned long long v,
			   const char *s);
int lx_net_alive(void);
unsigned long lx_net_status(char *buf, unsigned long n);
void lx_net_snapshot(lx_stat_fn fn, void *ctx);
/* the UTS release of the headers the driver was built against */
extern const char lx_kernel_release[];

#ifdef __cplusplus
}
#endif

#endif
