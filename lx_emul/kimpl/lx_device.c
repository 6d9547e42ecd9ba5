// SPDX-License-Identifier: GPL-2.0
/* The minimal device and kobject model (a reference count, a name and a
 * release function; adding and deleting are the driver core's, lx_bus),
 * counting semaphores, and the two string formatters that
 * write into memory with the C library's full printf. */
#include <linux/atomic.h>
#include <linux/build_bug.h>
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/mutex.h>
#include <linux/refcount.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>

#include <lx_kshim.h>

/* ---- kobjects and devices ---- */

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	memset(kobj, 0, sizeof(*kobj));
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->ktype = ktype;
	kobj->state_initialized = 1;
}

void device_initialize(struct device *dev)
{
	kobject_init(&dev->kobj, NULL);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	set_dev_node(dev, NUMA_NO_NODE);
}

struct device *get_device(struct device *dev)
{
	refcount_t *r;
	int old;

	if (!dev)
		return NULL;
	r = &dev->kobj.kref.refcount;
	old = atomic_fetch_inc(&r->refs);
	if (old == 0)
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (old < 0)
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
	return dev;
}

static void lx_device_release(struct device *dev)
{
	/* the release function normally frees dev, name and all */
	const char *name = dev->kobj.name;

	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class && dev->class->dev_release)
		dev->class->dev_release(dev);
	kfree(name);
}

void put_device(struct device *dev)
{
	refcount_t *r;
	int old;

	if (!dev)
		return;
	r = &dev->kobj.kref.refcount;
	old = atomic_fetch_dec(&r->refs);
	if (old == 1)
		lx_device_release(dev);
	else if (old <= 0)
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	char *s;

	/* the C library must not see a NULL format */
	if (!fmt)
		return kobj->name ? 0 : -EINVAL;
	s = kvasprintf(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	kfree(kobj->name);
	kobj->name = s;
	return 0;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = kobject_set_name_vargs(&dev->kobj, fmt, ap);
	va_end(ap);
	return err;
}

/* ---- semaphores ---- */

/* The Linux raw spin lock is the futex lock word guarding count; count is
 * itself the futex word down sleeps on. */
static_assert(sizeof(raw_spinlock_t) == sizeof(unsigned int), "semaphore lock is not one word");

static volatile unsigned int *lx_sem_lock(struct semaphore *sem)
{
	return (volatile unsigned int *)&sem->lock;
}

static volatile unsigned int *lx_sem_count(struct semaphore *sem)
{
	return (volatile unsigned int *)&sem->count;
}

void down(struct semaphore *sem)
{
	volatile unsigned int *count = lx_sem_count(sem);

	for (;;) {
		lx_flock(lx_sem_lock(sem));
		if (*count > 0) {
			*count = *count - 1;
			lx_funlock(lx_sem_lock(sem));
			return;
		}
		lx_funlock(lx_sem_lock(sem));
		/* up() adds under the lock before it wakes: a count that is no
		 * longer 0 ends the wait at once, so no wake is missed */
		lx_os_futex_wait(count, 0, -1);
	}
}

int down_interruptible(struct semaphore *sem)
{
	down(sem);
	return 0;
}

int down_killable(struct semaphore *sem)
{
	down(sem);
	return 0;
}

int down_trylock(struct semaphore *sem)
{
	volatile unsigned int *count = lx_sem_count(sem);
	int busy = 1;

	lx_flock(lx_sem_lock(sem));
	if (*count > 0) {
		*count = *count - 1;
		busy = 0;
	}
	lx_funlock(lx_sem_lock(sem));
	return busy;
}

void up(struct semaphore *sem)
{
	volatile unsigned int *count = lx_sem_count(sem);

	lx_flock(lx_sem_lock(sem));
	*count = *count + 1;
	lx_funlock(lx_sem_lock(sem));
	lx_os_futex_wake(count, 1);
}

/* ---- formatting into memory ----
 * These are compiled to realign the stack before calling out, so the C
 * library's vsnprintf is entered with the alignment it expects. */

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (!size)
		return 0;
	va_start(ap, fmt);
	n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	/* a C library failure counts as nothing written, never as a length */
	if (n < 0) {
		buf[0] = '\0';
		return 0;
	}
	if ((size_t)n < size)
		return n;
	return size - 1;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	char *p;
	int n;

	va_copy(aq, ap);
	n = vsnprintf(NULL, 0, fmt, aq);
	va_end(aq);
	if (n < 0)
		return NULL;
	p = __kmalloc_noprof((size_t)n + 1, gfp);
	if (p)
		vsnprintf(p, (size_t)n + 1, fmt, ap);
	return p;
}
