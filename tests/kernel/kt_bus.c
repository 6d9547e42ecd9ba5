// SPDX-License-Identifier: GPL-2.0
/* The driver core of buses other than PCI, the ID allocator, the hotplug
 * states of the one CPU, and disabled work items. */
#include <linux/cpuhotplug.h>
#include <linux/device.h>
#include <linux/device/bus.h>
#include <linux/device/driver.h>
#include <linux/idr.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/workqueue.h>
#include "ktest.h"

/* ---- buses, drivers, devices ---- */

/* a driver matches a device whose name starts with the driver's name;
 * a device named "...-err" makes the bus report an error */
static int kt_bus_match(struct device *dev, const struct device_driver *drv)
{
	const char *n = dev_name(dev);

	if (strstr(n, "-err"))
		return -EIO;
	return strncmp(n, drv->name, strlen(drv->name)) == 0;
}

struct kt_drv {
	struct device_driver drv;
	int probe_rc;
	int probes, removes;
	struct device *last;
	/* a device this driver's probe adds, once */
	struct device *child;
};

static struct kt_drv *kt_drv_of(const struct device_driver *d)
{
	return container_of(d, struct kt_drv, drv);
}

static int kt_drv_probe(struct device *dev)
{
	struct kt_drv *k = kt_drv_of(dev->driver);
	struct device *child = k->child;

	k->probes++;
	k->last = dev;
	/* the device carries its driver during the probe */
	KT_EXPECT(dev->driver == &k->drv);
	if (child) {
		k->child = NULL;
		KT_EXPECT_EQ(device_add(child), 0);
	}
	return k->probe_rc;
}

static int kt_drv_remove(struct device *dev)
{
	struct kt_drv *k = kt_drv_of(dev->driver);

	k->removes++;
	k->last = dev;
	return 0;
}

/* a bus with its own probe and remove, which come before the driver's */
static int kt_bus_probes, kt_bus_removes;

static int kt_bus_probe(struct device *dev)
{
	kt_bus_probes++;
	return kt_drv_of(dev->driver)->probe_rc;
}

static void kt_bus_remove(struct device *dev)
{
	kt_bus_removes++;
}

static const struct bus_type kt_bus = { .name = "ktbus", .match = kt_bus_match };
static const struct bus_type kt_bus_own = {
	.name = "ktbus-own", .match = kt_bus_match, .probe = kt_bus_probe, .remove = kt_bus_remove,
};
static const struct bus_type kt_bus_unregistered = { .name = "ktbus-none" };

static int kt_released_devs;

static void kt_dev_release(struct device *dev)
{
	kt_released_devs++;
	kfree(dev);
}

static struct device *kt_dev(const struct bus_type *bus, const char *name)
{
	struct device *dev = kzalloc(sizeof(*dev), GFP_KERNEL);

	dev->bus = bus;
	dev->release = kt_dev_release;
	device_initialize(dev);
	dev_set_name(dev, "%s", name);
	return dev;
}

static void kt_drv_init(struct kt_drv *k, const struct bus_type *bus, const char *name)
{
	memset(k, 0, sizeof(*k));
	k->drv.name = name;
	k->drv.bus = bus;
	k->drv.probe = kt_drv_probe;
	k->drv.remove = kt_drv_remove;
}

/* A device added before its driver is probed when the driver registers;
 * one added after is probed when it is added. */
KTEST_FN(bus_matches_from_either_side)
{
	struct device *early, *late, *other;
	struct kt_drv a;
	int before = lx_bus_device_count();

	KT_EXPECT_EQ(bus_register(&kt_bus), 0);
	kt_drv_init(&a, &kt_bus, "alpha");
	early = kt_dev(&kt_bus, "alpha0");
	other = kt_dev(&kt_bus, "beta0");
	KT_EXPECT_EQ(device_add(early), 0);
	KT_EXPECT_EQ(device_add(other), 0);
	KT_EXPECT(early->driver == NULL);
	KT_EXPECT_EQ(lx_bus_device_count(), before + 2);

	KT_EXPECT_EQ(driver_register(&a.drv), 0);
	KT_EXPECT_EQ(a.probes, 1);
	KT_EXPECT(a.last == early);
	KT_EXPECT(early->driver == &a.drv);
	KT_EXPECT(other->driver == NULL);

	late = kt_dev(&kt_bus, "alpha1");
	KT_EXPECT_EQ(device_add(late), 0);
	KT_EXPECT_EQ(a.probes, 2);
	KT_EXPECT(late->driver == &a.drv);

	/* the driver goes: its devices are removed from it, not deleted */
	driver_unregister(&a.drv);
	KT_EXPECT_EQ(a.removes, 2);
	KT_EXPECT(early->driver == NULL && late->driver == NULL);
	KT_EXPECT_EQ(lx_bus_device_count(), before + 3);

	kt_released_devs = 0;
	device_unregister(early);
	device_unregister(late);
	device_unregister(other);
	KT_EXPECT_EQ(kt_released_devs, 3);
	KT_EXPECT_EQ(lx_bus_device_count(), before);
	bus_unregister(&kt_bus);
}

/* A probe that fails leaves the device added and unbound, for a later
 * driver; a bus error or a device of another bus matches nothing. */
KTEST_FN(bus_failed_probe_leaves_device_unbound)
{
	struct device *dev, *bad;
	struct kt_drv a, b;

	KT_EXPECT_EQ(bus_register(&kt_bus), 0);
	kt_drv_init(&a, &kt_bus, "gam");
	a.probe_rc = -ENODEV;
	KT_EXPECT_EQ(driver_register(&a.drv), 0);
	dev = kt_dev(&kt_bus, "gamma0");
	bad = kt_dev(&kt_bus, "gamma0-err");
	KT_EXPECT_EQ(device_add(dev), 0);
	KT_EXPECT_EQ(device_add(bad), 0);
	KT_EXPECT_EQ(a.probes, 1);
	KT_EXPECT(dev->driver == NULL);

	kt_drv_init(&b, &kt_bus, "gamma");
	KT_EXPECT_EQ(driver_register(&b.drv), 0);
	KT_EXPECT_EQ(b.probes, 1);
	KT_EXPECT(dev->driver == &b.drv);
	KT_EXPECT(bad->driver == NULL);
	KT_EXPECT_EQ(driver_register(&b.drv), -EBUSY);

	/* deleting a bound device removes it from its driver first */
	device_del(dev);
	KT_EXPECT_EQ(b.removes, 1);
	KT_EXPECT_EQ(a.removes, 0);
	KT_EXPECT(dev->driver == NULL);
	put_device(dev);
	device_unregister(bad);
	driver_unregister(&a.drv);
	driver_unregister(&b.drv);
	bus_unregister(&kt_bus);
}

/* The bus's probe and remove stand in for the driver's, as in Linux. */
KTEST_FN(bus_own_probe_and_remove_come_first)
{
	struct device *dev;
	struct kt_drv a;

	kt_bus_probes = kt_bus_removes = 0;
	KT_EXPECT_EQ(bus_register(&kt_bus_own), 0);
	KT_EXPECT_EQ(bus_register(&kt_bus_own), -EEXIST);
	kt_drv_init(&a, &kt_bus_own, "delta");
	KT_EXPECT_EQ(driver_register(&a.drv), 0);
	dev = kt_dev(&kt_bus_own, "delta0");
	KT_EXPECT_EQ(device_add(dev), 0);
	KT_EXPECT_EQ(kt_bus_probes, 1);
	KT_EXPECT_EQ(a.probes, 0);
	KT_EXPECT(dev->driver == &a.drv);
	device_unregister(dev);
	KT_EXPECT_EQ(kt_bus_removes, 1);
	KT_EXPECT_EQ(a.removes, 0);
	driver_unregister(&a.drv);
	bus_unregister(&kt_bus_own);
}

/* A probe may add a device of its own (as a transport's probe adds the
 * device its bus drivers bind to); nothing is held across it. Drivers
 * and devices of a bus that is not registered are refused. */
KTEST_FN(bus_probe_adds_a_device)
{
	struct device *parent, *child, *stray;
	struct kt_drv p, c, x;
	int before = lx_bus_device_count();

	KT_EXPECT_EQ(bus_register(&kt_bus), 0);
	kt_drv_init(&p, &kt_bus, "par");
	kt_drv_init(&c, &kt_bus, "chi");
	child = kt_dev(&kt_bus, "chi0");
	p.child = child;
	KT_EXPECT_EQ(driver_register(&c.drv), 0);
	KT_EXPECT_EQ(driver_register(&p.drv), 0);
	parent = kt_dev(&kt_bus, "par0");
	KT_EXPECT_EQ(device_add(parent), 0);
	KT_EXPECT_EQ(p.probes, 1);
	KT_EXPECT_EQ(c.probes, 1);
	KT_EXPECT(child->driver == &c.drv);

	stray = kt_dev(&kt_bus_unregistered, "stray");
	kt_released_devs = 0;
	KT_EXPECT_EQ(device_add(stray), -EINVAL);
	KT_EXPECT_EQ(kt_released_devs, 0);
	put_device(stray);
	KT_EXPECT_EQ(kt_released_devs, 1);
	kt_drv_init(&x, &kt_bus_unregistered, "x");
	KT_EXPECT_EQ(driver_register(&x.drv), -EINVAL);

	device_unregister(child);
	device_unregister(parent);
	driver_unregister(&c.drv);
	driver_unregister(&p.drv);
	KT_EXPECT_EQ(lx_bus_device_count(), before);
	bus_unregister(&kt_bus);
}

/* ---- IDs ---- */

static DEFINE_IDA(kt_ida);

KTEST_FN(ida_smallest_free_in_range)
{
	int i, id;

	KT_EXPECT(ida_is_empty(&kt_ida));
	for (i = 0; i < 3; i++)
		KT_EXPECT_EQ(ida_alloc(&kt_ida, GFP_KERNEL), i);
	ida_free(&kt_ida, 1);
	KT_EXPECT_EQ(ida_alloc(&kt_ida, GFP_KERNEL), 1);
	KT_EXPECT_EQ(ida_alloc_range(&kt_ida, 2, 2, GFP_KERNEL), -ENOSPC);
	KT_EXPECT_EQ(ida_alloc_min(&kt_ida, 1000, GFP_KERNEL), 1000);
	KT_EXPECT_EQ(ida_alloc_range(&kt_ida, 999, 1001, GFP_KERNEL), 999);
	KT_EXPECT_EQ(ida_alloc_range(&kt_ida, 999, 1001, GFP_KERNEL), 1001);
	KT_EXPECT_EQ(ida_alloc_range(&kt_ida, 999, 1001, GFP_KERNEL), -ENOSPC);
	KT_EXPECT_EQ(ida_alloc_range(&kt_ida, 0x80000000u, 0x80000001u, GFP_KERNEL), -ENOSPC);
	/* past the map's end: the first ID of the range */
	KT_EXPECT_EQ(ida_alloc_min(&kt_ida, 5000, GFP_KERNEL), 5000);
	KT_EXPECT_EQ(ida_alloc(&kt_ida, GFP_KERNEL), 3);
	/* an ID that is not taken changes nothing */
	ida_free(&kt_ida, 4);
	KT_EXPECT_EQ(ida_alloc(&kt_ida, GFP_KERNEL), 4);
	for (id = 0; id <= 4; id++)
		ida_free(&kt_ida, id);
	ida_free(&kt_ida, 999);
	ida_free(&kt_ida, 1000);
	ida_free(&kt_ida, 1001);
	KT_EXPECT(!ida_is_empty(&kt_ida));
	ida_free(&kt_ida, 5000);
	KT_EXPECT(ida_is_empty(&kt_ida));
	KT_EXPECT_EQ(ida_alloc(&kt_ida, GFP_KERNEL), 0);
	ida_destroy(&kt_ida);
	KT_EXPECT(ida_is_empty(&kt_ida));
}

/* ---- CPU hotplug states ---- */

static int kt_online_calls, kt_online_cpu = -1;
static struct hlist_node *kt_online_node;

static int kt_online(unsigned int cpu, struct hlist_node *node)
{
	kt_online_calls++;
	kt_online_cpu = cpu;
	kt_online_node = node;
	return 0;
}

static int kt_single_online(unsigned int cpu)
{
	kt_online_calls++;
	return 0;
}

KTEST_FN(cpuhp_dynamic_states_and_instances)
{
	struct hlist_node a, b;
	int s1, s2;

	s1 = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "kt:one", kt_online, NULL);
	s2 = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "kt:two", kt_online, NULL);
	KT_EXPECT(s1 >= CPUHP_AP_ONLINE_DYN && s1 < CPUHP_AP_ONLINE_DYN_END);
	KT_EXPECT(s2 > s1 && s2 < CPUHP_AP_ONLINE_DYN_END);
	kt_online_calls = 0;
	KT_EXPECT_EQ(cpuhp_state_add_instance_nocalls(s1, &a), 0);
	KT_EXPECT_EQ(kt_online_calls, 0);
	KT_EXPECT_EQ(cpuhp_state_add_instance(s2, &b), 0);
	KT_EXPECT_EQ(kt_online_calls, 1);
	KT_EXPECT_EQ(kt_online_cpu, 0);
	KT_EXPECT(kt_online_node == &b);
	KT_EXPECT_EQ(cpuhp_state_remove_instance_nocalls(s1, &a), 0);
	cpuhp_remove_multi_state(s1);
	cpuhp_remove_multi_state(s2);
	/* a state that is gone takes no instances */
	KT_EXPECT_EQ(cpuhp_state_add_instance_nocalls(s1, &a), -EINVAL);
	/* a single-instance state comes up at once, on CPU 0; a removed
	 * state's number is handed out again */
	kt_online_calls = 0;
	s2 = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "kt:single", kt_single_online, NULL);
	KT_EXPECT_EQ(s2, s1);
	KT_EXPECT_EQ(kt_online_calls, 1);
	cpuhp_remove_state(s2);
}

/* ---- disabled work ---- */

static int kt_work_runs;

static void kt_work_fn(struct work_struct *w)
{
	kt_work_runs++;
}

KTEST_FN(work_disabled_is_not_queued)
{
	struct work_struct w;

	INIT_WORK(&w, kt_work_fn);
	kt_work_runs = 0;
	KT_EXPECT(!disable_work(&w));
	KT_EXPECT(!disable_work_sync(&w));
	KT_EXPECT(!schedule_work(&w));
	KT_EXPECT(!work_pending(&w));
	/* two disables take two enables */
	KT_EXPECT(!enable_work(&w));
	KT_EXPECT(!schedule_work(&w));
	KT_EXPECT(enable_work(&w));
	KT_EXPECT(schedule_work(&w));
	flush_work(&w);
	KT_EXPECT_EQ(kt_work_runs, 1);
	KT_EXPECT(!disable_work_sync(&w));
	KT_EXPECT(!schedule_work(&w));
	KT_EXPECT(enable_work(&w));
}
