// SPDX-License-Identifier: GPL-2.0
/* Device and net-device log lines; the host side compares the bytes. */
#include <linux/device.h>
#include <linux/netdevice.h>
#include <linux/slab.h>
#include <linux/string.h>
#include "ktest.h"

// Sends fixed device and net-device values through the logging calls and checks nothing itself.
// pdev carries an init_name, a kobject name and a driver, while named has just a kobject name, so
// the lines show which of these a prefix draws on.
void kt_devlog_lines(void);
void kt_devlog_lines(void)
{
	static struct device_driver drv = { .name = "e1000e" };
	struct device *pdev = kzalloc(sizeof(*pdev), GFP_KERNEL);
	struct device *named = kzalloc(sizeof(*named), GFP_KERNEL);
	struct net_device *nd = kzalloc(sizeof(*nd), GFP_KERNEL);

	pdev->init_name = "0000:00:19.0";
	pdev->kobj.name = "kobject-name";
	pdev->driver = &drv;
	named->kobj.name = "kobject-only";

	dev_err(pdev, "link %s at %d Mbps\n", "up", 1000);
	dev_warn(pdev, "%u%%\n", 50u);
	dev_info(pdev, "mac %pM\n", (void *)0x1234);
	dev_notice(pdev, "%lx %c\n", 0xabcUL, 'q');
	dev_info(NULL, "no device\n");
	dev_err(named, "kobject name is not used\n");
	/* a level marker in the message is not looked for */
	_dev_info(pdev, KERN_ERR "raw\n");

	// Copied literally, so the name still holds its unfilled template for the next line.
	strscpy(nd->name, "eth%d", sizeof(nd->name));
	netdev_info(nd, "before %s\n", "register");
	strscpy(nd->name, "eth0", sizeof(nd->name));
	netdev_err(nd, "ptp_clock_register failed\n");
	nd->name[0] = '\0';
	netdev_warn(nd, "empty %d\n", -1);
	netdev_info(NULL, "no netdev\n");

	kfree(nd);
	kfree(named);
	kfree(pdev);
}

KTEST_FN(dev_driver_string)
{
	static struct device_driver drv = { .name = "e1000e" };
	static struct device_driver anon = { };
	struct device dev = { };

	// "qor" stands in when there is no device, no driver or no driver name.
	KT_EXPECT(strcmp(dev_driver_string(NULL), "qor") == 0);
	KT_EXPECT(strcmp(dev_driver_string(&dev), "qor") == 0);
	dev.driver = &anon;
	KT_EXPECT(strcmp(dev_driver_string(&dev), "qor") == 0);
	dev.driver = &drv;
	// Compares pointers: the driver's own string is returned, not a copy.
	KT_EXPECT(dev_driver_string(&dev) == drv.name);
}
