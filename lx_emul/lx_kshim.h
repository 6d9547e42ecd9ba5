/* The kernel side's view of the host-side runtime: log, trap, host services,
 * tasks and locks. Included by lx_emul/kimpl/ sources after the Linux headers;
 * it needs nothing but <linux/types.h> and <linux/stdarg.h>. */
#ifndef LX_KSHIM_H
#define LX_KSHIM_H

#include <linux/types.h>
#include <linux/stdarg.h>

/* console log */
void lx_log(const char *s);
void lx_log_u(unsigned long v);
void lx_log_hex(unsigned long v);
void lx_log_line(const char *s);
int lx_printk(const char *fmt, ...);
int lx_vprintk(const char *fmt, va_list ap);
void lx_vprintk_walk(const char *fmt, va_list ap);

/* the one fatal stop: status 42 */
void lx_unimpl(const char *sym) __attribute__((noreturn));

/* host OS services */
int lx_os_thread_create(void (*fn)(void *), void *arg);
void lx_os_yield(void);
long lx_os_gettid(void);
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
void lx_os_exit(int rc) __attribute__((noreturn));
long lx_os_read_file(const char *path, void *buf, unsigned long max);
void lx_os_write_out(const void *buf, unsigned long n);

/* The C library's allocator, used directly by kernel-side code. memcpy,
 * memset, strlen and vsnprintf come declared by the Linux headers with the
 * same signatures. */
void *malloc(size_t n);
void *realloc(void *p, size_t n);
void free(void *p);

/* the shared task_struct that header code reads as `current` */
extern const char lx_driver_name[];
extern const char lx_kernel_release[];

struct task_struct;
extern struct task_struct lx_shared_current;

/* ---- tasks (lx_sched) ---- */

/* Every thread the driver can run on carries one of these. The Linux
 * task_struct comes first, so a record's address is the task_struct * that
 * Linux interfaces pass around. The full layout is visible to sources that
 * include <linux/sched.h>; the others only pass pointers. */
#define LX_TASK_MAGIC 0x4C585441u

struct lx_task;
#ifdef _LINUX_SCHED_H
struct lx_task {
	struct task_struct ts;
	u32 magic;
	volatile u32 woken;		/* one-bit wake token, the park futex word */
	int (*fn)(void *);
	void *arg;
	volatile u32 started;		/* 0 created stopped, 1 released */
	volatile s32 should_stop;
	volatile u32 exited;		/* 1 once fn has returned */
	s32 exit_code;
	char name[16];
};
#endif

/* the calling thread's record; a thread not started here gets "qor-main" */
struct lx_task *lx_current(void);
/* record plus a host thread running fn(arg) at once; NULL on failure */
struct lx_task *lx_task_spawn(const char *name, int (*fn)(void *), void *arg);
/* 0 woken, 1 timed out; negative timeout: no limit */
int lx_task_park(long long timeout_ns);
/* 1 when this call set the token, 0 when already pending or t is NULL */
int lx_task_wake(struct lx_task *t);
void lx_task_join(struct lx_task *t);
struct lx_task *lx_task_of(struct task_struct *ts);
struct task_struct *lx_task_ts(struct lx_task *t);
/* releases a task created stopped; no effect on anything else */
void lx_sched_wake_start(struct task_struct *p);

/* ---- locks, wait queues, completions (lx_sync) ---- */

/* Futex lock word: 0 unlocked, 1 locked, 2 locked with possible sleepers. */
void lx_flock(volatile unsigned int *w);
void lx_funlock(volatile unsigned int *w);
/* 1 when the word went from 0 to 1, else 0; never waits */
int lx_ftrylock(volatile unsigned int *w);

/* ---- time (lx_time) ---- */

/* host monotonic ns since the boot instant, latched on the first read */
u64 lx_uptime_ns(void);
/* jiffies = uptime in ms + the Linux start offset; the only thing moving it */
void lx_jiffies_update(void);

/* ---- workqueues and timers (lx_work) ---- */

/* The type Linux leaves opaque: one thread per queue runs its items in
 * order. Queues are never freed. */
#ifdef _LINUX_WORKQUEUE_H
struct workqueue_struct {
	volatile u32 lock;		/* guards list and running */
	volatile u32 kick;		/* +1 per queueing: the thread's futex word */
	volatile u32 done;		/* +1 per item run: cancel and flush wait here */
	struct list_head list;		/* queued items, oldest first */
	struct work_struct *volatile running;
	struct lx_task *task;		/* NULL until work is first queued */
	char name[24];
	struct workqueue_struct *next_wq;
};
extern struct workqueue_struct lx_system_wq;
#endif
/* the timer thread, NULL until the first timer is armed */
extern struct lx_task *lx_tmr_task;

/* ---- entry points main() uses (lx_dma, lx_pci, lx_net) ---- */
struct pci_dev;
void lx_dma_init(void);
struct pci_dev *lx_pci_bound_dev(void);
void lx_net_bringup_all(void);
void lx_net_stats_log(void);

#endif
