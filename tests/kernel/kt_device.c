// SPDX-License-Identifier: GPL-2.0
/* Devices and kobjects, semaphores and the formatters into memory. */
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/refcount.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>
#include "ktest.h"

/* ---- device life cycle ---- */

static int kt_released;
// Set by kt_release_free when the second name is still whole at that moment; the life cycle case
// checks it afterwards.
static int kt_release_saw_name;
static struct device *kt_release_dev;

/* The host heap hands a freed block straight to the next request of its
 * size from the same thread, as long as that thread's cache of such blocks
 * is not full; the check runs on a fresh thread, whose cache is empty, so
 * getting the old name's block back shows that it was freed. */
#define KT_NAME_FMT "kt%d-%0396d"
// "kt7-" is 4 characters and the padded number 396, so a name is 400 characters plus its NUL.
#define KT_NAME_BYTES 401

// Records what it sees first and frees last, because the name pointer lives inside dev.
static void kt_release_free(struct device *dev)
{
	kt_released++;
	kt_release_dev = dev;
	/* the name is freed only after the release function */
	kt_release_saw_name = dev->kobj.name && strncmp(dev->kobj.name, "kt8-000", 7) == 0 &&
			      strlen(dev->kobj.name) == KT_NAME_BYTES - 1;
	kfree(dev);
}

static void kt_life_cycle_body(void)
{
	struct device *dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	const char *first, *second;
	void *probe;

	dev->release = kt_release_free;
	// Preset to 1 so that the 0 expected below proves device_initialize clears it; kzalloc alone
	// would give 0.
	dev->kobj.state_in_sysfs = 1;
	device_initialize(dev);
	KT_EXPECT_EQ(kref_read(&dev->kobj.kref), 1);
	KT_EXPECT_EQ(dev->kobj.state_initialized, 1);
	KT_EXPECT_EQ(dev->kobj.state_in_sysfs, 0);
	KT_EXPECT(dev->kobj.ktype == NULL);
	KT_EXPECT(dev->kobj.name == NULL);
	KT_EXPECT(list_empty(&dev->kobj.entry));
	KT_EXPECT(list_empty(&dev->dma_pools));
	KT_EXPECT(list_empty(&dev->devres_head));
	KT_EXPECT_EQ(atomic_long_read(&dev->mutex.owner), 0);
	KT_EXPECT_EQ(*(unsigned int *)&dev->devres_lock, 0);
	KT_EXPECT_EQ(dev_to_node(dev), NUMA_NO_NODE);
	KT_EXPECT(dev->release == kt_release_free);

	KT_EXPECT_EQ(dev_set_name(dev, KT_NAME_FMT, 7, 0), 0);
	first = dev->kobj.name;
	KT_EXPECT(strncmp(first, "kt7-000", 7) == 0);
	KT_EXPECT_EQ(strlen(first), KT_NAME_BYTES - 1);
	KT_EXPECT(dev->init_name == NULL);
	/* naming again frees the first name */
	KT_EXPECT_EQ(dev_set_name(dev, KT_NAME_FMT, 8, 0), 0);
	second = dev->kobj.name;
	KT_EXPECT(strncmp(second, "kt8-000", 7) == 0);
	// On a heap that reuses blocks, differing addresses show that the new name was allocated
	// before the first one was freed.
	KT_EXPECT(second != first);
	probe = kmalloc(KT_NAME_BYTES, GFP_KERNEL);
	// Where kt_heap_reuses is false the address proves nothing, so the check then passes.
	KT_EXPECT(probe == first || !kt_heap_reuses);
	kfree(probe);

	dev->init_name = "kt-init";
	dev->kobj.state_in_sysfs = 1;
	KT_EXPECT_EQ(device_add(dev), 0);
	KT_EXPECT_EQ(dev->kobj.state_in_sysfs, 0);
	// device_add holds a reference of its own: 1 becomes 2, get_device makes 3, put_device returns
	// to 2 and device_del to 1.
	KT_EXPECT_EQ(kref_read(&dev->kobj.kref), 2);
	KT_EXPECT(get_device(dev) == dev);
	KT_EXPECT_EQ(kref_read(&dev->kobj.kref), 3);
	put_device(dev);
	device_del(dev);
	KT_EXPECT_EQ(kref_read(&dev->kobj.kref), 1);
	KT_EXPECT_EQ(kt_released, 0);

	put_device(dev);
	KT_EXPECT_EQ(kt_released, 1);
	KT_EXPECT(kt_release_dev == dev);
	KT_EXPECT(kt_release_saw_name);
	/* the name went back to the heap after the release */
	probe = kmalloc(KT_NAME_BYTES, GFP_KERNEL);
	KT_EXPECT(probe == second || !kt_heap_reuses);
	kfree(probe);

	KT_EXPECT(get_device(NULL) == NULL);
	put_device(NULL);
	// The checks compare absolute counts, so a later run must start from 0 again.
	kt_released = 0;
}

// Packs its arguments into the va_list that kobject_set_name_vargs takes; fmt may be NULL and is
// passed on as it is.
static int kt_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = kobject_set_name_vargs(kobj, fmt, ap);
	va_end(ap);
	return err;
}

/* Without a format the name is kept, or refused when there is none; the C
 * library never sees the NULL. */
KTEST_FN(device_set_name_without_format)
{
	struct device *dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	const char *name;

	device_initialize(dev);
	KT_EXPECT_EQ(kt_set_name(&dev->kobj, NULL), -EINVAL);
	KT_EXPECT(dev->kobj.name == NULL);
	KT_EXPECT_EQ(kt_set_name(&dev->kobj, "n%d", 5), 0);
	name = dev->kobj.name;
	KT_EXPECT(name && strcmp(name, "n5") == 0);
	KT_EXPECT_EQ(kt_set_name(&dev->kobj, NULL), 0);
	KT_EXPECT(dev->kobj.name == name);
	// With no release function set, the put leaves the device's memory to the kfree below.
	put_device(dev);
	kfree(dev);
}

static bool kt_wait_at_least(volatile unsigned int *w, unsigned int want,
			     unsigned long long timeout_ns);
static void kt_bump(volatile unsigned int *w);

static void kt_life_cycle_thread(void *arg)
{
	kt_life_cycle_body();
	kt_bump(arg);
}

KTEST_FN(device_life_cycle)
{
	// Static, because after a timeout the thread may still write to it when this function has
	// returned.
	static volatile unsigned int done;

	done = 0;
	KT_EXPECT_EQ(lx_os_thread_create(kt_life_cycle_thread, (void *)&done), 0);
	KT_EXPECT(kt_wait_at_least(&done, 1, 10000000000ULL));
}

static int kt_calls[3];

// These three count without freeing, so the case can still read the device and free it itself.
static void kt_rel_dev(struct device *dev) { kt_calls[0]++; }
static void kt_rel_type(struct device *dev) { kt_calls[1]++; }
static void kt_rel_class(struct device *dev) { kt_calls[2]++; }

static const struct device_type kt_type = { .name = "kt", .release = kt_rel_type };
static const struct device_type kt_type_norel = { .name = "kt-norel" };
static const struct class kt_class = { .name = "kt", .dev_release = kt_rel_class };

KTEST_FN(device_release_order)
{
	// The device's own release wins over the type's, and the type's over the class's. A type
	// without a release, as in kt_type_norel, is passed over, so together with kt_class the
	// expected index is 2.
	static const struct {
		bool dev_rel;
		const struct device_type *type;
		const struct class *class;
		int want;	/* index into kt_calls, -1 for none */
	} cases[] = {
		{ true, &kt_type, &kt_class, 0 },
		{ true, NULL, NULL, 0 },
		{ false, &kt_type, &kt_class, 1 },
		{ false, &kt_type_norel, &kt_class, 2 },
		{ false, NULL, &kt_class, 2 },
		{ false, &kt_type_norel, NULL, -1 },
		{ false, NULL, NULL, -1 },
	};
	unsigned int i, k;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct device *dev = kzalloc(sizeof(*dev), GFP_KERNEL);

		memset(kt_calls, 0, sizeof(kt_calls));
		device_initialize(dev);
		dev->release = cases[i].dev_rel ? kt_rel_dev : NULL;
		dev->type = cases[i].type;
		dev->class = cases[i].class;
		dev_set_name(dev, "case%u", i);
		put_device(dev);
		// Checking the three counters catches a second release as well as a wrong one; a want of
		// -1 matches no index, so each must stay 0.
		for (k = 0; k < 3; k++)
			KT_EXPECT_EQ(kt_calls[k], (int)k == cases[i].want);
		kfree(dev);
	}
}

/* The name device_add logs: init_name, else the kobject's, else "?". */
KTEST_FN(device_add_names)
{
	struct device *dev = kzalloc(sizeof(*dev), GFP_KERNEL);

	device_initialize(dev);
	KT_EXPECT_EQ(device_add(dev), 0);
	dev_set_name(dev, "named");
	KT_EXPECT_EQ(device_add(dev), 0);
	dev->init_name = "abc";
	KT_EXPECT_EQ(device_add(dev), 0);
	// One reference from device_initialize and one from each of the three adds; the calls below
	// bring it back to 0.
	KT_EXPECT_EQ(kref_read(&dev->kobj.kref), 4);
	device_del(dev);
	device_del(dev);
	device_del(dev);
	put_device(dev);
	kfree(dev);
}

/* Each misuse is reported once and the count is neither saturated nor
 * repaired; only the one drop to zero releases. */
KTEST_FN(device_refcount_misuse)
{
	struct device *dev = kzalloc(sizeof(*dev), GFP_KERNEL);

	memset(kt_calls, 0, sizeof(kt_calls));
	device_initialize(dev);
	dev->release = kt_rel_dev;
	// The release only counts, so the memory stays valid for the misuse that follows and is freed
	// by hand at the end.
	put_device(dev);
	KT_EXPECT_EQ(kt_calls[0], 1);
	put_device(dev);			/* from 0: SUB_UAF */
	KT_EXPECT_EQ(kt_calls[0], 1);
	KT_EXPECT_EQ(atomic_read(&dev->kobj.kref.refcount.refs), -1);
	KT_EXPECT(get_device(dev) == dev);	/* from -1: ADD_OVF */
	KT_EXPECT_EQ(atomic_read(&dev->kobj.kref.refcount.refs), 0);
	KT_EXPECT(get_device(dev) == dev);	/* from 0: ADD_UAF */
	KT_EXPECT_EQ(atomic_read(&dev->kobj.kref.refcount.refs), 1);
	KT_EXPECT_EQ(kt_calls[0], 1);
	kfree(dev);
}

/* ---- semaphores ---- */

static bool kt_wait_at_least(volatile unsigned int *w, unsigned int want,
			     unsigned long long timeout_ns)
{
	unsigned long long end = lx_os_now_ns() + timeout_ns;
	unsigned int v;

	// The word is read afresh after each wait, so an early wake does no harm, and it is tested
	// before the clock, so a count reached late still succeeds.
	while ((v = READ_ONCE(*w)) < want) {
		unsigned long long now = lx_os_now_ns();

		// Leaving here keeps the unsigned end - now from wrapping; the time left is worked out on
		// each pass, so repeated wakes cannot stretch the timeout.
		if (now >= end)
			return false;
		lx_os_futex_wait(w, v, end - now);
	}
	return true;
}

// Raises the count before waking, so that a woken waiter finds the new value.
static void kt_bump(volatile unsigned int *w)
{
	__atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
	lx_os_futex_wake(w, 1000);
}

KTEST_FN(semaphore_trylock)
{
	// down_trylock answers 0 when it takes a unit and 1 when there is none: count 2 gives 0 and
	// leaves 1, count 0 gives 1 and stays 0.
	static const struct { unsigned int count; int ret; unsigned int after; } cases[] = {
		{ 0, 1, 0 }, { 1, 0, 0 }, { 2, 0, 1 }, { 100, 0, 99 },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		struct semaphore sem;

		sema_init(&sem, cases[i].count);
		KT_EXPECT_EQ(down_trylock(&sem), cases[i].ret);
		KT_EXPECT_EQ(sem.count, cases[i].after);
		KT_EXPECT_EQ(*(unsigned int *)&sem.lock, 0);
	}
}

KTEST_FN(semaphore_up_then_down)
{
	struct semaphore sem;

	sema_init(&sem, 0);
	up(&sem);
	up(&sem);
	// With nobody waiting, each up is stored as a unit for a later down.
	KT_EXPECT_EQ(sem.count, 2);
	down(&sem);
	KT_EXPECT_EQ(down_interruptible(&sem), 0);
	KT_EXPECT_EQ(sem.count, 0);
	up(&sem);
	KT_EXPECT_EQ(down_killable(&sem), 0);
	KT_EXPECT_EQ(down_trylock(&sem), 1);
}

// The two counters split the thread's progress: started rises before down is called, done after it
// has returned.
struct kt_sem_waiter {
	struct semaphore sem;
	volatile unsigned int started;
	volatile unsigned int done;
};

static void kt_sem_waiter_fn(void *arg)
{
	struct kt_sem_waiter *w = arg;

	kt_bump(&w->started);
	down(&w->sem);
	kt_bump(&w->done);
}

/* A down on an empty semaphore keeps sleeping until an up arrives from
 * another thread. */
KTEST_FN(semaphore_down_sleeps_until_up)
{
	static struct kt_sem_waiter w;

	sema_init(&w.sem, 0);
	w.started = w.done = 0;
	KT_EXPECT_EQ(lx_os_thread_create(kt_sem_waiter_fn, &w), 0);
	KT_EXPECT(kt_wait_at_least(&w.started, 1, 10000000000ULL));
	/* several of down's 10 ms slices pass without a unit */
	KT_EXPECT(!kt_wait_at_least(&w.done, 1, 60000000ULL));
	up(&w.sem);
	KT_EXPECT(kt_wait_at_least(&w.done, 1, 10000000000ULL));
	KT_EXPECT_EQ(w.sem.count, 0);
}

#define KT_SEM_THREADS 4
#define KT_SEM_ROUNDS 3000

struct kt_sem_group {
	struct semaphore sem;
	volatile unsigned int inside;
	volatile unsigned int most_inside;
	unsigned long total;		/* exact only when the units exclude */
	volatile unsigned int finished;
};

static void kt_sem_worker(void *arg)
{
	struct kt_sem_group *g = arg;
	int r;

	for (r = 0; r < KT_SEM_ROUNDS; r++) {
		unsigned int in, most;

		down(&g->sem);
		in = __atomic_add_fetch(&g->inside, 1, __ATOMIC_SEQ_CST);
		most = READ_ONCE(g->most_inside);
		// Raises a shared maximum without a lock: a failed exchange reloads most, and the loop
		// ends once this thread's value is stored or another has stored one at least as large.
		while (in > most &&
		       !__atomic_compare_exchange_n(&g->most_inside, &most, in, false,
						    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			;
		// Yields in every eighth round while holding a unit, which gives the other threads a
		// chance to run into the taken semaphore.
		if ((r & 7) == 0)
			lx_os_yield();
		g->total++;
		// Must come before the up: otherwise the next holder could count this thread too, and
		// most_inside would exceed the units.
		__atomic_sub_fetch(&g->inside, 1, __ATOMIC_SEQ_CST);
		up(&g->sem);
	}
	kt_bump(&g->finished);
}

/* A semaphore of one unit excludes; the holders' count never exceeds the
 * units. Four threads contend, each up handing a unit on. */
KTEST_FN(semaphore_threads_contend)
{
	static struct kt_sem_group g;
	int t;

	memset(&g, 0, sizeof(g));
	sema_init(&g.sem, 1);
	for (t = 0; t < KT_SEM_THREADS; t++)
		KT_EXPECT_EQ(lx_os_thread_create(kt_sem_worker, &g), 0);
	KT_EXPECT(kt_wait_at_least(&g.finished, KT_SEM_THREADS, 60000000000ULL));
	KT_EXPECT_EQ(g.most_inside, 1);
	// 4 * 3000 = 12000; the plain increment can lose updates if two holders overlap.
	KT_EXPECT_EQ(g.total, KT_SEM_THREADS * KT_SEM_ROUNDS);
	KT_EXPECT_EQ(g.sem.count, 1);
	KT_EXPECT_EQ(*(unsigned int *)&g.sem.lock, 0);

	memset(&g, 0, sizeof(g));
	sema_init(&g.sem, 2);
	for (t = 0; t < KT_SEM_THREADS; t++)
		KT_EXPECT_EQ(lx_os_thread_create(kt_sem_worker, &g), 0);
	KT_EXPECT(kt_wait_at_least(&g.finished, KT_SEM_THREADS, 60000000000ULL));
	// With two units the threads may or may not have overlapped, so 1 and 2 both pass; total is
	// left out because two holders can add to it at once.
	KT_EXPECT(g.most_inside >= 1 && g.most_inside <= 2);
	KT_EXPECT_EQ(g.sem.count, 2);
}

/* ---- formatting into memory ---- */

struct kt_scn {
	size_t size;
	const char *want;
	int ret;
	// Larger than the biggest size tried, 32, so the guard byte at buf[size] still lies inside.
	char buf[40];
	int got;
};

static void kt_scn_call(void *arg)
{
	struct kt_scn *c = arg;

	c->got = scnprintf(c->buf, c->size, "%d", 12345);
}

static void kt_scn_rich(void *arg)
{
	struct kt_scn *c = arg;

	/* %p's kernel extensions are not interpreted: the M is plain text */
	c->got = scnprintf(c->buf, c->size, "%-6s|%.2s|%+05d|%#x|%pM",
			   "ab", "xyz", 42, 255, (void *)0x1234);
}

KTEST_FN(scnprintf_truncation)
{
	// The result counts the characters stored, not those wanted: size 4 has room for "123" and the
	// NUL and gives 3, not 5.
	static const struct { size_t size; const char *want; int ret; } cases[] = {
		{ 4, "123", 3 }, { 5, "1234", 4 }, { 6, "12345", 5 },
		{ 32, "12345", 5 }, { 1, "", 0 },
	};
	struct kt_scn c;
	unsigned int i, misaligned;

	for (misaligned = 0; misaligned < 2; misaligned++) {
		for (i = 0; i < ARRAY_SIZE(cases); i++) {
			// Fills the whole struct, size included, so size has to be set afterwards.
			memset(&c, '#', sizeof(c));
			c.size = cases[i].size;
			if (misaligned)
				kt_call_misaligned(kt_scn_call, &c);
			else
				kt_scn_call(&c);
			KT_EXPECT_EQ(c.got, cases[i].ret);
			KT_EXPECT(strcmp(c.buf, cases[i].want) == 0);
			KT_EXPECT_EQ(c.buf[cases[i].size], '#');
		}
		/* size 0: nothing written, 0 returned */
		memset(&c, '#', sizeof(c));
		c.size = 0;
		kt_call_misaligned(kt_scn_call, &c);
		KT_EXPECT_EQ(c.got, 0);
		KT_EXPECT_EQ(c.buf[0], '#');

		memset(&c, 0, sizeof(c));
		c.size = 32;
		if (misaligned)
			kt_call_misaligned(kt_scn_rich, &c);
		else
			kt_scn_rich(&c);
		KT_EXPECT(strcmp(c.buf, "ab    |xy|+0042|0xff|0x1234M") == 0);
		// The fields take 6 + 2 + 5 + 4 + 7 characters and the bars 4, which makes 28.
		KT_EXPECT_EQ(c.got, 28);
	}
}

static char *kt_aprintf(const char *fmt, ...)
{
	va_list ap;
	char *s;

	va_start(ap, fmt);
	s = kvasprintf(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return s;
}

struct kt_asp {
	char *s;
};

static void kt_asp_call(void *arg)
{
	struct kt_asp *a = arg;

	a->s = kt_aprintf("%s:%0300d:%c", "head", 7, 'z');
}

KTEST_FN(kvasprintf_exact_length)
{
	struct kt_asp a = { };
	char *s;
	int i;

	kt_call_misaligned(kt_asp_call, &a);
	s = a.s;
	KT_EXPECT(s != NULL);
	// "head:" is 5 characters, the padded number 300 and ":z" 2, so 307 in all.
	KT_EXPECT_EQ(strlen(s), 5 + 300 + 2);
	KT_EXPECT(strncmp(s, "head:000", 8) == 0);
	for (i = 5; i < 5 + 299; i++)
		KT_EXPECT_EQ(s[i], '0');
	KT_EXPECT(strcmp(s + 5 + 299, "7:z") == 0);
	kfree(s);

	// An empty result is still an allocated string holding just its NUL, so it is not NULL and
	// needs its kfree.
	s = kt_aprintf("%s", "");
	KT_EXPECT(s != NULL && s[0] == '\0');
	kfree(s);
}
