// SPDX-License-Identifier: GPL-2.0-only
// Host OS services: thin wrappers around Linux system calls and the C
// library's allocator and threads.
#include "lx_emul.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct lx_os_thread_arg {
	void (*fn)(void *);
	void *arg;
	int policy;		// the class to go back to, or -1 to keep the creator's
	sched_param param;
};

// A batch thread's class before lx_os_thread_batch: a thread it starts
// (a workqueue's, say, first queued from an interrupt handler) would
// otherwise inherit SCHED_BATCH; it gets the class its creator had instead.
thread_local int tl_policy_before_batch = -1;
thread_local sched_param tl_param_before_batch;

int lx_idle_pipe[2] = {-1, -1};

void *lx_os_trampoline(void *p)
{
	auto *rec = static_cast<lx_os_thread_arg *>(p);
	void (*fn)(void *) = rec->fn;
	void *arg = rec->arg;
	if (rec->policy >= 0)
		pthread_setschedparam(pthread_self(), rec->policy, &rec->param);  // else it stays a batch thread
	std::free(rec);
	lx_percpu_thread_start();
	fn(arg);
	lx_percpu_thread_end();
	return nullptr;
}

void sleep_ts(timespec ts)
{
	while (nanosleep(&ts, &ts) != 0) {
	}
}

} // namespace

extern "C" {

int lx_os_thread_create(void (*fn)(void *), void *arg)
{
	auto *rec = static_cast<lx_os_thread_arg *>(std::malloc(sizeof(lx_os_thread_arg)));
	if (!rec)
		return -1;
	rec->fn = fn;
	rec->arg = arg;
	rec->policy = tl_policy_before_batch;
	rec->param = tl_param_before_batch;
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 0x40000);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t th;
	int rc = pthread_create(&th, &attr, lx_os_trampoline, rec);
	pthread_attr_destroy(&attr);
	if (rc != 0) {
		std::free(rec);
		return -1;
	}
	return 0;
}

void lx_os_yield(void)
{
	sched_yield();
}

long lx_os_gettid(void)
{
	return syscall(SYS_gettid);
}

// The task's name for ps and top; a host that has none keeps the
// process's. Longer names are cut to the kernel's 15 bytes.
void lx_os_thread_name(const char *name)
{
	prctl(PR_SET_NAME, name, 0, 0, 0);
}

// Leaving SCHED_OTHER for SCHED_BATCH needs no privilege; a host that
// refuses it anyway leaves the thread as it is.
int lx_os_thread_batch(void)
{
	int policy;
	sched_param before{};
	if (pthread_getschedparam(pthread_self(), &policy, &before) != 0)
		return -1;
	if (policy == SCHED_BATCH)
		return 0;
	sched_param sp{};
	if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp) != 0)
		return -1;
	tl_policy_before_batch = policy;
	tl_param_before_batch = before;
	return 0;
}

int lx_os_futex_wait(volatile unsigned int *addr, unsigned int val, long long timeout_ns)
{
	const unsigned long long t0 = lx_os_now_ns();
	timespec ts{};
	timespec *tsp = nullptr;
	if (timeout_ns >= 0) {
		ts.tv_sec = timeout_ns / 1000000000LL;
		ts.tv_nsec = timeout_ns % 1000000000LL;
		tsp = &ts;
	}
	// FUTEX_WAIT without the private flag: words may live in pages the host maps.
	long rc = syscall(SYS_futex, addr, FUTEX_WAIT, val, tsp, nullptr, 0);
	if (rc != 0)
		return (tsp && errno == ETIMEDOUT) ? 1 : 0;
	if (*addr != val)
		return 0;
	// Woken with the word unchanged: keep a re-checking caller from spinning
	// faster than once a millisecond when the host returns at once.
	if (timeout_ns < 0 || timeout_ns > 300000) {
		if (lx_os_now_ns() - t0 <= 199999)
			lx_os_idle_ms(1);
	}
	return 0;
}

int lx_os_futex_wake(volatile unsigned int *addr, int n)
{
	return static_cast<int>(syscall(SYS_futex, addr, FUTEX_WAKE, n, nullptr, nullptr, 0));
}

void *lx_os_reserve(unsigned long bytes)
{
	void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
	               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

void lx_os_unreserve(void *p, unsigned long bytes)
{
	if (p)
		munmap(p, bytes);
}

void *lx_os_malloc(unsigned long n)
{
	return std::malloc(n);
}

void *lx_os_aligned_alloc(unsigned long align, unsigned long n)
{
	if (align < 8)
		align = 8;
	void *p = nullptr;
	if (posix_memalign(&p, align, n) != 0)
		return nullptr;
	return p;
}

void lx_os_free(void *p)
{
	std::free(p);
}

void lx_os_random(void *buf, unsigned long n)
{
	if (n == 0)
		return;
	auto *b = static_cast<unsigned char *>(buf);
	unsigned long done = 0;
	while (done < n) {
		ssize_t r = getrandom(b + done, n - done, 0);
		if (r <= 0)
			break;
		done += static_cast<unsigned long>(r);
	}
	if (done < n) {
		timespec now{};
		clock_gettime(CLOCK_MONOTONIC, &now);
		const unsigned long ns = static_cast<unsigned long>(now.tv_nsec);
		for (unsigned long i = done; i < n; i++)
			b[i] = static_cast<unsigned char>((ns >> (8 * (i % 4))) ^ (131 * i));
	}
}

unsigned long long lx_os_now_ns(void)
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
	       static_cast<unsigned long long>(ts.tv_nsec);
}

void lx_os_sleep_ns(unsigned long long ns)
{
	sleep_ts({static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)});
}

void lx_os_idle_ms(int ms)
{
	if (lx_idle_pipe[0] < 0 && pipe(lx_idle_pipe) != 0) {
		lx_idle_pipe[0] = lx_idle_pipe[1] = -1;
		lx_os_sleep_ns(static_cast<unsigned long long>(ms) * 1000000ULL);
		return;
	}
	// Nothing is ever written to the pipe: poll returns at its timeout.
	pollfd pfd{lx_idle_pipe[0], POLLIN, 0};
	(void)poll(&pfd, 1, ms);
}

void lx_os_exit(int rc)
{
	lx_log_flush_all();
	syscall(SYS_exit_group, rc);
	__builtin_unreachable();
}

long lx_os_read_file(const char *path, void *buf, unsigned long max)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t r = read(fd, buf, max);
	close(fd);
	return r;
}

void lx_os_write_out(const void *buf, unsigned long n)
{
	ssize_t r = write(1, buf, n);
	(void)r;
}

int lx_os_cpus(unsigned long *mask, unsigned int words)
{
	cpu_set_t set;
	const unsigned int bits = 8 * sizeof(unsigned long);
	int n = 0;

	for (unsigned int w = 0; w < words; w++)
		mask[w] = 0;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 0;
	for (unsigned int c = 0; c < words * bits && c < CPU_SETSIZE; c++) {
		if (CPU_ISSET(c, &set)) {
			mask[c / bits] |= 1UL << (c % bits);
			n++;
		}
	}
	return n;
}

} // extern "C"
