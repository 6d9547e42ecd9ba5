// SPDX-License-Identifier: GPL-2.0
/* A small driver core for buses other than PCI (virtio's): buses, their
 * drivers and devices in fixed tables, matched from either side as
 * drivers/base does it (a device added looks for a driver, a driver
 * registered looks for devices), probe and remove through the bus or the
 * driver. The tables' lock is never held across a bus or driver callback:
 * a probe may add a device of its own. */
#include <linux/device.h>
#include <linux/device/bus.h>
#include <linux/device/driver.h>
#include <linux/errno.h>
#include <linux/string.h>

#include <lx_kshim.h>

static const struct bus_type *lx_buses[LX_MAX_BUSES];
static struct device_driver *lx_bus_drivers[LX_MAX_BUS_DRIVERS];
static struct device *lx_bus_devices[LX_MAX_BUS_DEVICES];
/* guards the three tables above */
static volatile unsigned int lx_bus_lock;

static const char *lx_dev_label(const struct device *dev)
{
	return dev->init_name ? dev->init_name : dev->kobj.name ? dev->kobj.name : "?";
}

/* index of p in t[n], or -1 */
static int lx_slot_of(void *const *t, int n, const void *p)
{
	int i;

	for (i = 0; i < n; i++)
		if (t[i] == p)
			return i;
	return -1;
}

static bool lx_bus_known(const struct bus_type *bus)
{
	int i;

	lx_flock(&lx_bus_lock);
	i = lx_slot_of((void *const *)lx_buses, LX_MAX_BUSES, bus);
	lx_funlock(&lx_bus_lock);
	return i >= 0;
}

/* stores p in the first free slot of t[n]: 0, or -ENOSPC */
static int lx_slot_put(void **t, int n, void *p)
{
	int i;

	lx_flock(&lx_bus_lock);
	i = lx_slot_of((void *const *)t, n, NULL);
	if (i >= 0)
		t[i] = p;
	lx_funlock(&lx_bus_lock);
	return i >= 0 ? 0 : -ENOSPC;
}

static void lx_slot_clear(void **t, int n, const void *p)
{
	int i;

	lx_flock(&lx_bus_lock);
	i = lx_slot_of((void *const *)t, n, p);
	if (i >= 0)
		t[i] = NULL;
	lx_funlock(&lx_bus_lock);
}

/* a copy of t[n] taken under the lock, to walk without it */
static void lx_slot_copy(void **t, int n, void **out)
{
	lx_flock(&lx_bus_lock);
	memcpy(out, t, n * sizeof(*t));
	lx_funlock(&lx_bus_lock);
}

/* drivers/base's really_probe: the device carries its driver during the
 * probe, and keeps it only when the probe succeeded. */
static int lx_bus_probe(struct device *dev, struct device_driver *drv)
{
	int rc = 0;

	dev->driver = drv;
	lx_log("[lx_device] probe ");
	lx_log(lx_dev_label(dev));
	lx_log(" with ");
	lx_log_line(drv->name ? drv->name : "?");
	if (dev->bus->probe)
		rc = dev->bus->probe(dev);
	else if (drv->probe)
		rc = drv->probe(dev);
	if (rc) {
		dev->driver = NULL;
		lx_log("[lx_device] probe ");
		lx_log(lx_dev_label(dev));
		lx_log(" returned ");
		lx_log_d(rc);
		lx_log("\n");
	}
	return rc;
}

/* the bus's verdict: > 0 a match, 0 none, negative an error (no match) */
static bool lx_bus_matches(struct device *dev, struct device_driver *drv)
{
	return drv->bus == dev->bus && (!dev->bus->match || dev->bus->match(dev, drv) > 0);
}

/* device_release_driver without devres or power management */
static void lx_bus_release(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (!drv)
		return;
	lx_log("[lx_device] remove ");
	lx_log(lx_dev_label(dev));
	lx_log(" from ");
	lx_log_line(drv->name ? drv->name : "?");
	if (dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	dev->driver = NULL;
}

int bus_register(const struct bus_type *bus)
{
	int rc;

	if (!bus)
		return -EINVAL;
	if (lx_bus_known(bus))
		return -EEXIST;
	rc = lx_slot_put((void **)lx_buses, LX_MAX_BUSES, (void *)bus);
	if (rc) {
		lx_log("[lx_device] too many buses - raise LX_MAX_BUSES\n");
		return rc;
	}
	lx_log("[lx_device] bus_register ");
	lx_log_line(bus->name ? bus->name : "?");
	return 0;
}

/* its drivers and devices are gone by then, as in Linux */
void bus_unregister(const struct bus_type *bus)
{
	lx_slot_clear((void **)lx_buses, LX_MAX_BUSES, bus);
}

int driver_register(struct device_driver *drv)
{
	struct device *devs[LX_MAX_BUS_DEVICES];
	int i, rc;

	if (!drv || !drv->bus || !lx_bus_known(drv->bus)) {
		lx_log("[lx_device] driver_register: the driver's bus is not registered\n");
		return -EINVAL;
	}
	lx_flock(&lx_bus_lock);
	i = lx_slot_of((void *const *)lx_bus_drivers, LX_MAX_BUS_DRIVERS, drv);
	lx_funlock(&lx_bus_lock);
	if (i >= 0)
		return -EBUSY;
	rc = lx_slot_put((void **)lx_bus_drivers, LX_MAX_BUS_DRIVERS, drv);
	if (rc) {
		lx_log("[lx_device] too many bus drivers - raise LX_MAX_BUS_DRIVERS\n");
		return rc;
	}
	lx_log("[lx_device] driver_register ");
	lx_log(drv->name ? drv->name : "?");
	lx_log(" on ");
	lx_log_line(drv->bus->name ? drv->bus->name : "?");
	/* driver_attach: every device of the bus still without a driver */
	lx_slot_copy((void **)lx_bus_devices, LX_MAX_BUS_DEVICES, (void **)devs);
	for (i = 0; i < LX_MAX_BUS_DEVICES; i++)
		if (devs[i] && !devs[i]->driver && lx_bus_matches(devs[i], drv))
			lx_bus_probe(devs[i], drv);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	struct device *devs[LX_MAX_BUS_DEVICES];
	int i;

	if (!drv)
		return;
	lx_slot_copy((void **)lx_bus_devices, LX_MAX_BUS_DEVICES, (void **)devs);
	for (i = 0; i < LX_MAX_BUS_DEVICES; i++)
		if (devs[i] && devs[i]->driver == drv)
			lx_bus_release(devs[i]);
	lx_slot_clear((void **)lx_bus_drivers, LX_MAX_BUS_DRIVERS, drv);
}

int device_add(struct device *dev)
{
	struct device_driver *drvs[LX_MAX_BUS_DRIVERS];
	int i, rc;

	get_device(dev);
	dev->kobj.state_in_sysfs = 0;
	lx_log("[lx_device] device_add ");
	lx_log_line(lx_dev_label(dev));
	if (!dev->bus)
		return 0;
	if (!lx_bus_known(dev->bus)) {
		put_device(dev);
		return -EINVAL;
	}
	rc = lx_slot_put((void **)lx_bus_devices, LX_MAX_BUS_DEVICES, dev);
	if (rc) {
		lx_log("[lx_device] too many bus devices - raise LX_MAX_BUS_DEVICES\n");
		put_device(dev);
		return rc;
	}
	/* __device_attach: the first driver, in registration order, whose
	 * probe takes the device; a failed probe still leaves it added */
	lx_slot_copy((void **)lx_bus_drivers, LX_MAX_BUS_DRIVERS, (void **)drvs);
	for (i = 0; i < LX_MAX_BUS_DRIVERS && !dev->driver; i++)
		if (drvs[i] && lx_bus_matches(dev, drvs[i]))
			lx_bus_probe(dev, drvs[i]);
	return 0;
}

void device_del(struct device *dev)
{
	if (dev->bus) {
		lx_bus_release(dev);
		lx_slot_clear((void **)lx_bus_devices, LX_MAX_BUS_DEVICES, dev);
	}
	put_device(dev);
}

void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

int lx_bus_device_count(void)
{
	int i, n = 0;

	lx_flock(&lx_bus_lock);
	for (i = 0; i < LX_MAX_BUS_DEVICES; i++)
		n += lx_bus_devices[i] != NULL;
	lx_funlock(&lx_bus_lock);
	return n;
}
