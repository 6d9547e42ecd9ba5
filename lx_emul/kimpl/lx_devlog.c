// SPDX-License-Identifier: GPL-2.0
/* The device and net-device log: level tag, the device's name, then the
 * message through printk's own format walk (no second tag). */
#include <linux/device.h>
#include <linux/netdevice.h>
#include <net/net_debug.h>

#include <lx_kshim.h>

static void lx_devlog(const char *level, const char *name, const char *fmt, va_list ap)
{
	lx_log("[");
	lx_log(level);
	lx_log("] ");
	if (name) {
		lx_log(name);
		lx_log(": ");
	}
	if (fmt)
		lx_vprintk_walk(fmt, ap);
}

/* init_name is what the PCI function is known by; the kobject name is not
 * consulted */
static const char *lx_dev_name(const struct device *dev)
{
	return dev ? dev->init_name : NULL;
}

/* the name at the time of the call: "eth%d" until registration */
static const char *lx_netdev_name(const struct net_device *dev)
{
	return dev ? dev->name : NULL;
}

#define LX_DEVLOG_FN(fn, type, namefn, level)				\
	void fn(const type *dev, const char *fmt, ...)			\
	{								\
		va_list ap;						\
									\
		va_start(ap, fmt);					\
		lx_devlog(level, namefn(dev), fmt, ap);			\
		va_end(ap);						\
	}

LX_DEVLOG_FN(_dev_err, struct device, lx_dev_name, "ERR  ")
LX_DEVLOG_FN(_dev_warn, struct device, lx_dev_name, "WARN ")
LX_DEVLOG_FN(_dev_info, struct device, lx_dev_name, "INFO ")
LX_DEVLOG_FN(_dev_notice, struct device, lx_dev_name, "NOTE ")
LX_DEVLOG_FN(netdev_err, struct net_device, lx_netdev_name, "ERR  ")
LX_DEVLOG_FN(netdev_warn, struct net_device, lx_netdev_name, "WARN ")
LX_DEVLOG_FN(netdev_info, struct net_device, lx_netdev_name, "INFO ")
LX_DEVLOG_FN(netdev_notice, struct net_device, lx_netdev_name, "NOTE ")

const char *dev_driver_string(const struct device *dev)
{
	const struct device_driver *drv = dev ? READ_ONCE(dev->driver) : NULL;

	return drv && drv->name ? drv->name : "qor";
}

/* the level given as KERN_<LEVEL>: the tag without its brackets */
void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
	static const char *const tags[8] = {
		"EMERG", "ALERT", "CRIT ", "ERR  ", "WARN ", "NOTE ", "INFO ", "DEBUG",
	};
	int l = level && level[0] == '\001' && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : 6;
	va_list ap;

	va_start(ap, format);
	lx_devlog(tags[l], lx_netdev_name(dev), format, ap);
	va_end(ap);
}
