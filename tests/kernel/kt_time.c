// SPDX-License-Identifier: GPL-2.0
/* Time base, jiffies, conversions, delays and the time counter. */
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/timecounter.h>
#include <linux/timekeeping.h>
#include <linux/timer.h>
#include "ktest.h"

int kt_join_within(struct lx_task *t, unsigned int ms);

KTEST_FN(time_conversions)
{
	static const struct { unsigned int u; unsigned long j; } u2j[] = {
		{ 0, 0 }, { 1, 1 }, { 999, 1 }, { 1000, 1 }, { 1001, 2 },
		{ 123456, 124 }, { 0xFFFFFFFFu, 4294968 },
	};
	static const struct { unsigned long j; unsigned int u; } j2u[] = {
		{ 0, 0 }, { 1, 1000 }, { 4294967, 4294967000u },
		/* 2^32 / 1000 rounded up: the product wraps to 704 */
		{ 4294968, 704 },
		{ 0xFFFFFFFFFFFFFFFFUL, 0xFFFFFC18u },
	};
	static const struct { s64 ns; s64 sec; long nsec; } n2t[] = {
		{ 0, 0, 0 }, { -1, -1, 999999999 }, { 1999999999, 1, 999999999 },
		{ 2000000000, 2, 0 }, { -1000000000, -1, 0 },
		{ -1000000001, -2, 999999999 }, { 1, 0, 1 },
	};
	int i;

	for (i = 0; i < ARRAY_SIZE(u2j); i++)
		KT_EXPECT_EQ(__usecs_to_jiffies(u2j[i].u), u2j[i].j);
	for (i = 0; i < ARRAY_SIZE(j2u); i++)
		KT_EXPECT_EQ(jiffies_to_usecs(j2u[i].j), j2u[i].u);
	for (i = 0; i < ARRAY_SIZE(n2t); i++) {
		struct timespec64 ts = ns_to_timespec64(n2t[i].ns);

		KT_EXPECT_EQ(ts.tv_sec, n2t[i].sec);
		KT_EXPECT_EQ(ts.tv_nsec, n2t[i].nsec);
	}
	KT_EXPECT_EQ(__msecs_to_jiffies(0), 0);
	KT_EXPECT_EQ(__msecs_to_jiffies(12345), 12345);
	KT_EXPECT_EQ(round_jiffies(0xFFFB6C21UL), 0xFFFB6C21UL);
	KT_EXPECT_EQ(HZ, 1000);
}

/* jiffies is uptime in ms plus the Linux start offset, stored on update */
KTEST_FN(time_jiffies_follow_uptime)
{
	u64 before, after;
	unsigned long j;

	before = lx_uptime_ns();
	lx_jiffies_update();
	j = READ_ONCE(jiffies);
	after = lx_uptime_ns();
	/* the timer thread may update in between: bounds, not equality */
	KT_EXPECT(j - 0xFFFB6C20UL >= before / 1000000);
	KT_EXPECT(j - 0xFFFB6C20UL <= after / 1000000 + 1000);
	KT_EXPECT(lx_uptime_ns() >= after);

	/* the tick's clock lags the precise one: a refresh right after an
	 * update never takes jiffies back; one after jiffies fell behind (set
	 * back here by 100 ms) brings it to within a host tick of the clock
	 * (50 ms covers HZ 100 with room) */
	lx_jiffies_update();
	j = READ_ONCE(jiffies);
	lx_jiffies_refresh();
	KT_EXPECT((long)(READ_ONCE(jiffies) - j) >= 0);
	msleep(60);	/* the tick's clock is past the boot instant */
	before = lx_uptime_ns();
	WRITE_ONCE(jiffies, before / 1000000 + 0xFFFB6C20UL - 100);
	lx_jiffies_refresh();
	j = READ_ONCE(jiffies);
	after = lx_uptime_ns();
	KT_EXPECT((long)(j - (before / 1000000 + 0xFFFB6C20UL - 50)) >= 0);
	KT_EXPECT((long)((after / 1000000 + 0xFFFB6C20UL) - j) >= 0);

	/* sleeps update jiffies on their way out, also when they are empty */
	before = lx_uptime_ns();
	msleep(0);
	KT_EXPECT((long)(READ_ONCE(jiffies) - (before / 1000000 + 0xFFFB6C20UL)) >= 0);
	before = lx_uptime_ns();
	usleep_range(0, 10);
	KT_EXPECT((long)(READ_ONCE(jiffies) - (before / 1000000 + 0xFFFB6C20UL)) >= 0);
	/* time_after and friends across the 32-bit wrap of the start value */
	KT_EXPECT(time_after(0x100000005UL, 0xFFFFFFFBUL));
	KT_EXPECT(time_before(0xFFFB6C20UL, 0xFFFB6C20UL + 300000));
}

/* every sleep and delay lasts at least what was asked */
KTEST_FN(time_sleeps_and_delays)
{
	static const struct { int kind; unsigned long arg; u64 min_ns; } cases[] = {
		{ 0, 1, 1000000 },		/* msleep(1) */
		{ 0, 12, 12000000 },
		{ 1, 999, 999000 },		/* usleep_range(999, ...) */
		{ 1, 1500, 1500000 },
		{ 2, 50, 50000 },		/* udelay */
		{ 3, 2000, 2000 },		/* ndelay */
		{ 4, 10 * 4295, 10000 },	/* __const_udelay */
		{ 4, 4294, 999 },		/* 0.9998 us, as Linux's */
		{ 5, 3, 3000000 },		/* msleep_interruptible */
	};
	int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		u64 t0 = lx_uptime_ns(), dt;

		switch (cases[i].kind) {
		case 0: msleep(cases[i].arg); break;
		case 1: usleep_range(cases[i].arg, 2 * cases[i].arg); break;
		case 2: __udelay(cases[i].arg); break;
		case 3: __ndelay(cases[i].arg); break;
		case 4: __const_udelay(cases[i].arg); break;
		case 5: KT_EXPECT_EQ(msleep_interruptible(cases[i].arg), 0); break;
		}
		dt = lx_uptime_ns() - t0;
		if (dt < cases[i].min_ns)
			lx_log_u(i), lx_log_line(" <- case too short");
		KT_EXPECT(dt >= cases[i].min_ns);
	}
	/* msleep(0) does not sleep: as in Linux, zero jiffies are no wait.
	 * The fastest of twenty calls, so that preemptions on a busy machine
	 * cannot count. */
	{
		u64 best = ~0ULL;

		for (i = 0; i < 20; i++) {
			u64 t0 = lx_uptime_ns();

			msleep(0);
			best = min(best, lx_uptime_ns() - t0);
		}
		KT_EXPECT(best < 1000000);
	}
	/* the header's constant path scales by 4295 per microsecond */
	{
		u64 t0 = lx_uptime_ns();

		udelay(20);
		KT_EXPECT(lx_uptime_ns() - t0 >= 20000);
	}
}

KTEST_FN(time_stamps_share_uptime)
{
	struct timespec64 a, b, c, d;
	u64 up0, up1;
	s64 na, nb, nc, nd;
	ktime_t r;

	up0 = lx_uptime_ns();
	ktime_get_ts64(&a);
	ktime_get_real_ts64(&b);
	ktime_get_raw_ts64(&c);
	r = ktime_get_real();
	ktime_get_ts64(&d);
	up1 = lx_uptime_ns();
	na = timespec64_to_ns(&a);
	nb = timespec64_to_ns(&b);
	nc = timespec64_to_ns(&c);
	nd = timespec64_to_ns(&d);
	/* one clock, read in order: not wall-clock time */
	KT_EXPECT(up0 <= na && na <= nb && nb <= nc && nc <= r && r <= nd && nd <= up1);
	KT_EXPECT(a.tv_nsec >= 0 && a.tv_nsec < NSEC_PER_SEC);
	KT_EXPECT(ktime_get_boottime() >= r);
}

struct kt_cc {
	struct cyclecounter cc;
	u64 now;
};

static u64 kt_cc_read(const struct cyclecounter *cc)
{
	return container_of(cc, struct kt_cc, cc)->now;
}

KTEST_FN(time_timecounter)
{
	struct kt_cc k = { .cc = { .read = kt_cc_read, .mask = 0xFFFF, .mult = 1, .shift = 0 } };
	struct timecounter tc;

	/* mult 1, shift 0: exactly the masked difference, across the wrap */
	k.now = 0xFFF0;
	timecounter_init(&tc, &k.cc, 1000);
	KT_EXPECT_EQ(tc.cycle_last, 0xFFF0);
	KT_EXPECT_EQ(tc.nsec, 1000);
	KT_EXPECT_EQ(tc.mask, 0xFFFF);
	KT_EXPECT_EQ(tc.frac, 0);
	k.now = 0x0010;
	KT_EXPECT_EQ(timecounter_read(&tc), 1000 + 0x20);
	KT_EXPECT_EQ(tc.cycle_last, 0x10);
	/* cyc2time converts the masked difference, also "older" stamps */
	KT_EXPECT_EQ(timecounter_cyc2time(&tc, 0x0015), 1000 + 0x20 + 5);
	KT_EXPECT_EQ(timecounter_cyc2time(&tc, 0x000F), 1000 + 0x20 + 0xFFFF);
	KT_EXPECT_EQ(tc.nsec, 1000 + 0x20);

	/* shift 1 with an odd product: the half nanosecond is lost each read */
	k.cc.mask = ~0ULL;
	k.cc.mult = 3;
	k.cc.shift = 1;
	k.now = 0;
	timecounter_init(&tc, &k.cc, 0);
	k.now = 1;
	KT_EXPECT_EQ(timecounter_read(&tc), 1);
	k.now = 2;
	KT_EXPECT_EQ(timecounter_read(&tc), 2);
	KT_EXPECT_EQ(tc.frac, 0);
	k.now = 4;
	KT_EXPECT_EQ(timecounter_cyc2time(&tc, 5), 2 + 4);
}

static int kt_crosststamp_fn(ktime_t *dev, struct system_counterval_t *sys, void *ctx)
{
	(*(int *)ctx)++;
	return 0;
}

KTEST_FN(time_no_crosststamp)
{
	struct system_device_crosststamp xt = { .device = 77 };
	int calls = 0;

	KT_EXPECT_EQ(get_device_system_crosststamp(kt_crosststamp_fn, &calls, NULL, &xt), -ENODEV);
	KT_EXPECT_EQ(calls, 0);
	KT_EXPECT_EQ(xt.device, 77);
}

/* Threads making their very first uptime read together all see one boot
 * instant: host time minus their uptime brackets the same value. Meant for
 * a fresh process. */
#define KT_LATCH_THREADS 8

struct kt_latch {
	volatile unsigned int go;
	volatile unsigned int ready;
	u64 lo[KT_LATCH_THREADS], hi[KT_LATCH_THREADS];
};

static struct kt_latch kt_latch;

static int kt_latch_reader(void *arg)
{
	long i = (long)arg;
	u64 before, up, after;

	__atomic_fetch_add(&kt_latch.ready, 1, __ATOMIC_SEQ_CST);
	while (!READ_ONCE(kt_latch.go))
		cpu_relax();
	before = lx_os_now_ns();
	up = lx_uptime_ns();
	after = lx_os_now_ns();
	kt_latch.lo[i] = before - up;
	kt_latch.hi[i] = after - up;
	return 0;
}

int kt_time_boot_latch_race(void);
int kt_time_boot_latch_race(void)
{
	struct lx_task *t[KT_LATCH_THREADS];
	u64 lo = 0, hi = ~0ULL;
	long i;
	int bad = 0;

	for (i = 0; i < KT_LATCH_THREADS; i++)
		t[i] = lx_task_spawn("kt-latch", kt_latch_reader, (void *)i);
	while (READ_ONCE(kt_latch.ready) < KT_LATCH_THREADS)
		lx_os_yield();
	smp_store_mb(kt_latch.go, 1);
	for (i = 0; i < KT_LATCH_THREADS; i++) {
		if (!t[i] || !kt_join_within(t[i], 10000))
			return -1;
		lo = max(lo, kt_latch.lo[i]);
		hi = min(hi, kt_latch.hi[i]);
	}
	/* a later read on another thread refers to the same instant */
	lx_os_sleep_ns(2000000);
	{
		u64 before = lx_os_now_ns(), up = lx_uptime_ns(), after = lx_os_now_ns();

		lo = max(lo, before - up);
		hi = min(hi, after - up);
	}
	/* every bracket must contain the one boot instant */
	if (lo > hi)
		bad = 1;
	/* and right after the latch jiffies starts at the Linux start value */
	lx_jiffies_update();
	if (READ_ONCE(jiffies) - 0xFFFB6C20UL > 5000)
		bad |= 2;
	return bad;
}

/* Before any timer is armed nothing moves jiffies but the sleeps and
 * delayed-work submissions. Meant for a fresh process. */
int kt_time_jiffies_stand_still(void);
int kt_time_jiffies_stand_still(void)
{
	unsigned long j0;
	int bad = 0;

	lx_jiffies_update();
	j0 = READ_ONCE(jiffies);
	lx_os_sleep_ns(20000000);
	__udelay(2000);
	if (READ_ONCE(jiffies) != j0)
		bad |= 1;
	msleep(1);
	if ((long)(READ_ONCE(jiffies) - j0) < 20)
		bad |= 2;
	return bad;
}
