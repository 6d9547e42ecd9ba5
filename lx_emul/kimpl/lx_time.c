// SPDX-License-Identifier: GPL-2.0
/* Time: the host's monotonic clock counted from a boot instant latched on
 * first use. HZ is 1000; jiffies is a stored value that moves only when
 * lx_jiffies_update or lx_jiffies_refresh runs, and only forward. Delays
 * spin on the clock, sleeps sleep in the host for whole milliseconds and
 * yield out the rest. */
#include <linux/sched/clock.h>
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/time64.h>
#include <linux/timecounter.h>
#include <linux/timekeeping.h>
#include <linux/timer.h>
#include <asm/delay.h>
#include <asm/processor.h>

#include <lx_kshim.h>

/* the system-call time structure, and the C library's calls that take it */
struct lx_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

int clock_gettime(int clk, struct lx_timespec *ts);
int nanosleep(const struct lx_timespec *req, struct lx_timespec *rem);

#define LX_CLOCK_MONOTONIC 1
#define LX_CLOCK_MONOTONIC_COARSE 6
#define LX_JIFFIES_START 0xFFFB6C20UL

static u64 lx_boot_ns;

static int lx_clock_gettime(struct lx_timespec *ts)
{
	return clock_gettime(LX_CLOCK_MONOTONIC, ts);
}

static u64 lx_now_ns(void)
{
	struct lx_timespec ts;

	if (lx_clock_gettime(&ts) != 0)
		return 0;
	return (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
}

/* The first successful read fixes the boot instant; threads racing on
 * their first read all adopt the instant that won the exchange. */
static u64 lx_time_init_once(u64 now)
{
	u64 boot = READ_ONCE(lx_boot_ns);

	if (likely(boot) || !now)
		return boot;
	boot = cmpxchg(&lx_boot_ns, 0, now);
	return boot ? boot : now;
}

u64 lx_uptime_ns(void)
{
	u64 now = lx_now_ns();
	u64 boot = lx_time_init_once(now);

	return (boot && now > boot) ? now - boot : 0;
}

/* Threads store what they read at different times: a later store of an
 * earlier reading must not take jiffies back. */
static void lx_jiffies_advance(u64 up_ns)
{
	unsigned long j = div_u64(up_ns, NSEC_PER_MSEC) + LX_JIFFIES_START;
	unsigned long old = READ_ONCE(jiffies);

	while ((long)(j - old) > 0 && !try_cmpxchg(&jiffies, &old, j))
		;
}

void lx_jiffies_update(void)
{
	lx_jiffies_advance(lx_uptime_ns());
}

/* The clock as of the host's last tick: read from memory the host kernel
 * shares, where the precise clock may cost an exit to a device model. A
 * host without it gets the precise clock. */
void lx_jiffies_refresh(void)
{
	struct lx_timespec ts;
	u64 now, boot;

	if (clock_gettime(LX_CLOCK_MONOTONIC_COARSE, &ts) != 0) {
		lx_jiffies_update();
		return;
	}
	now = (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
	boot = READ_ONCE(lx_boot_ns);
	if (unlikely(!boot)) {
		lx_jiffies_update();
		return;
	}
	if (now > boot)
		lx_jiffies_advance(now - boot);
}

static void lx_busy_wait_ns(u64 ns)
{
	u64 deadline = lx_uptime_ns() + ns;

	while (lx_uptime_ns() < deadline)
		cpu_relax();
}

static void lx_nanosleep_ns(u64 ns)
{
	u64 deadline = lx_uptime_ns() + ns;

	if (ns >= NSEC_PER_MSEC) {
		u64 whole = ns - ns % NSEC_PER_MSEC;
		struct lx_timespec req = {
			.tv_sec = div_u64(whole, NSEC_PER_SEC),
			.tv_nsec = whole % NSEC_PER_SEC,
		};

		/* cut short or not, the yields below make up the rest */
		nanosleep(&req, NULL);
	}
	while (lx_uptime_ns() < deadline)
		lx_os_yield();
}

/* ---- delays and sleeps ---- */

/* the headers scale a constant microsecond count by 4295 into xloops */
void __const_udelay(unsigned long xloops)
{
	/* 4295 loops a microsecond, rounded up: never shorter than asked */
	lx_busy_wait_ns(DIV_ROUND_UP((u64)xloops * NSEC_PER_USEC, 4295));
}

void __udelay(unsigned long usecs)
{
	lx_busy_wait_ns((u64)usecs * NSEC_PER_USEC);
}

void __ndelay(unsigned long nsecs)
{
	lx_busy_wait_ns(nsecs);
}

void msleep(unsigned int msecs)
{
	lx_nanosleep_ns((u64)msecs * NSEC_PER_MSEC);
	lx_jiffies_update();
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	msleep(msecs);
	return 0;
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	lx_nanosleep_ns((u64)min * NSEC_PER_USEC);
	lx_jiffies_update();
}

/* ---- time stamps: every clock is uptime ---- */

static void lx_uptime_ts64(struct timespec64 *ts)
{
	u64 up = lx_uptime_ns();

	ts->tv_sec = div_u64(up, NSEC_PER_SEC);
	ts->tv_nsec = up % NSEC_PER_SEC;
}

void ktime_get_ts64(struct timespec64 *ts)
{
	lx_uptime_ts64(ts);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	lx_uptime_ts64(ts);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	lx_uptime_ts64(ts);
}

ktime_t ktime_get(void)
{
	return (ktime_t)lx_uptime_ns();
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	return (ktime_t)lx_uptime_ns();
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts;
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;

	/* floor division: the nanoseconds stay in [0, 10^9) */
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_sec = sec;
	ts.tv_nsec = rem;
	return ts;
}

/* ---- jiffies conversions, HZ 1000 ---- */

unsigned long round_jiffies(unsigned long j)
{
	return j;
}

unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)(j * 1000);
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	return u / 1000 + (u % 1000 != 0);
}

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	return m;
}

/* ---- the driver's time-stamp clock ---- */

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = cc->mask;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	const struct cyclecounter *cc = tc->cc;
	u64 now = cc->read(cc);
	u64 delta = (now - tc->cycle_last) & cc->mask;

	tc->cycle_last = now;
	tc->nsec += (delta * cc->mult + tc->frac) >> cc->shift;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;

	return tc->nsec + ((delta * cc->mult) >> cc->shift);
}

/* there is no system clock to correlate a device clock with */
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *sys_counterval,
						     void *ctx),
				  void *ctx, struct system_time_snapshot *history,
				  struct system_device_crosststamp *xtstamp)
{
	return -ENODEV;
}

/* the scheduler's clock: nanoseconds since the boot instant */
u64 sched_clock(void)
{
	return lx_uptime_ns();
}
