// SPDX-License-Identifier: GPL-2.0
/* The container's PCI driver registry: matching a driver's ID table
 * against the functions the broker offers, and binding the one emulated
 * function to the first that matches. */
#include <linux/pci.h>

#include <lx_kshim.h>
#include "lx_pci.h"
#include <lx_broker.h>

/* ---- records ---- */

struct pci_driver *lx_drivers[LX_MAX_DRIVERS];
int lx_driver_count;
struct pci_dev lx_pdev;
static struct pci_bus lx_pbus;
static struct device lx_pci_root_dev = { .init_name = "pci0000:00" };
struct pci_driver *lx_bound_drv;
unsigned int lx_pdev_bdf = LX_BDF_NONE;
static char lx_pdev_name[16];

static void lx_pci_set_name(unsigned int bdf)
{
	static const char prefix[] = "0000:";
	unsigned int bus = (bdf >> 16) & 0xFF, dev = (bdf >> 8) & 0xFF, fn = bdf & 7;
	char *p = lx_pdev_name;
	int i;

	for (i = 0; prefix[i]; i++)
		*p++ = prefix[i];
	lx_fmt_hex(p, bus, 2);
	p[2] = ':';
	lx_fmt_hex(p + 3, dev, 2);
	p[5] = '.';
	lx_fmt_hex(p + 6, fn, 1);
}

static void lx_pci_decode_bars(unsigned int bdf)
{
	int i = 0;

	while (i <= 5) {
		struct resource *r = &lx_pdev.resource[i];
		long v = lx_broker_bar(bdf, i);
		long s = lx_broker_bar_size(bdf, i);
		bool io;

		if (v <= 0 || s <= 0) {
			i++;
			continue;
		}
		io = v & PCI_BASE_ADDRESS_SPACE_IO;
		if (io) {
			r->start = (unsigned long)v & ~3UL;
			r->flags = IORESOURCE_IO;
		} else {
			r->start = (unsigned long)v & ~15UL;
			r->flags = IORESOURCE_MEM;
			if (v & PCI_BASE_ADDRESS_MEM_PREFETCH)
				r->flags |= IORESOURCE_PREFETCH;
			if ((v & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64 && i <= 4) {
				long hi = lx_broker_bar(bdf, i + 1);

				if (hi > 0)
					r->start |= (resource_size_t)(u32)hi << 32;
				r->flags |= IORESOURCE_MEM_64;
			}
		}
		r->end = r->start + (unsigned long)s - 1;
		r->name = lx_pdev_name;
		lx_log("[lx_pci]   BAR");
		lx_log_u(i);
		lx_log(" = ");
		lx_log_hex(r->start);
		lx_log(" size ");
		lx_log_hex((unsigned long)s);
		lx_log(io ? " io\n" : " mem\n");
		i += (r->flags & IORESOURCE_MEM_64) ? 2 : 1;
	}
}

/* Why a matching function was left unbound: the first PCI_FIND refusal
 * other than "none present", or the first failed probe; 0 when none. */
long lx_pci_refused;

static void lx_pci_bind(struct pci_driver *drv, const struct pci_device_id *id,
			const struct pci_device_id *found, unsigned int bdf)
{
	struct pci_dev *d = &lx_pdev;
	u16 w;
	u8 b;
	int rc;

	lx_pdev_bdf = bdf;
	lx_pci_set_name(bdf);

	d->vendor = found->vendor;
	d->device = found->device;
	d->devfn = PCI_DEVFN((bdf >> 8) & 0xFF, bdf & 7);
	d->cfg_size = PCI_CFG_SPACE_SIZE;
	d->current_state = PCI_D0;
	d->subsystem_vendor = found->subvendor;
	d->subsystem_device = found->subdevice;
	pci_read_config_byte(d, PCI_REVISION_ID, &b);
	d->revision = b;
	d->class = found->class;
	pci_read_config_byte(d, PCI_HEADER_TYPE, &b);
	d->hdr_type = b & 0x7F;
	lx_pbus.number = (bdf >> 16) & 0xFF;
	lx_pbus.self = NULL;
	lx_pbus.bridge = &lx_pci_root_dev;
	d->bus = &lx_pbus;
	d->pcie_cap = pci_find_capability(d, PCI_CAP_ID_EXP);
	if (d->pcie_cap) {
		pci_read_config_word(d, d->pcie_cap + PCI_EXP_FLAGS, &w);
		d->pcie_flags_reg = w;
	}
	d->msi_cap = pci_find_capability(d, PCI_CAP_ID_MSI);
	d->msix_cap = pci_find_capability(d, PCI_CAP_ID_MSIX);
	d->pm_cap = pci_find_capability(d, PCI_CAP_ID_PM);
	d->dma_mask = 0xFFFFFFFFULL;
	d->dev.dma_mask = &d->dma_mask;
	/* reachable: pci_channel_offline() is false, so the driver reads its
	 * statistics registers and resets the device when it goes down */
	d->error_state = pci_channel_io_normal;
	d->dev.coherent_dma_mask = 0xFFFFFFFFULL;
	d->irq = lx_irq_legacy(d);
	d->dev.init_name = lx_pdev_name;
	d->dev.parent = &lx_pci_root_dev;
	d->dev.driver = &drv->driver;

	lx_log("[lx_pci] config read: subsys=");
	lx_log_hex(d->subsystem_vendor);
	lx_log(":");
	lx_log_hex(d->subsystem_device);
	lx_log(" rev=");
	lx_log_u(d->revision);
	lx_log(" pcie_cap=");
	lx_log_hex(d->pcie_cap);
	lx_log(" msi_cap=");
	lx_log_hex(d->msi_cap);
	lx_log(" msix_cap=");
	lx_log_hex(d->msix_cap);
	lx_log("\n");

	lx_pci_decode_bars(bdf);

	if (!drv->probe) {
		lx_log("[lx_pci] driver has no probe()\n");
		return;
	}
	lx_bound_drv = drv;
	lx_log("[lx_pci] calling driver probe() with a REAL device ");
	lx_log_line(lx_pdev_name);
	rc = drv->probe(d, id);
	lx_log("[lx_pci] probe() returned ");
	lx_log_d(rc);
	lx_log("\n");
	if (rc) {
		lx_bound_drv = NULL;
		if (!lx_pci_refused)
			lx_pci_refused = rc;
	}
}

/**
 * lx_pci_refusal() - why a matching function was left unbound
 *
 * Main thread, after init_module; no lock.
 *
 * Return: the first PCI_FIND refusal other than -ENODEV or the first
 * failed probe's result, 0 when there was none.
 */
long lx_pci_refusal(void)
{
	return lx_pci_refused;
}

/* A table ends at the entry whose vendor, subvendor and class mask are all
 * 0, as Linux's tables do. */
static bool lx_pci_id_end(const struct pci_device_id *id)
{
	return !id->vendor && !id->subvendor && !id->class_mask;
}

/* Linux's pci_match_one_id: every field given matches, PCI_ANY_ID matches
 * any, the class under the entry's mask. */
static bool lx_pci_id_matches(const struct pci_device_id *id, const struct pci_device_id *f)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == f->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == f->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == f->subvendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == f->subdevice) &&
	       !((id->class ^ f->class) & id->class_mask);
}

/* The identity of a function the broker found for the entry: IDs,
 * subsystem IDs and class, as pci_match_one_id compares them. A vendor or
 * device the entry names is the one the broker matched; the others come
 * from configuration space, where a failed read leaves all-ones, cut to
 * each field (matching only PCI_ANY_ID). */
static void lx_pci_identify(const struct pci_device_id *id, unsigned int bdf, struct pci_device_id *f)
{
	long v;

	if (id->vendor != PCI_ANY_ID)
		f->vendor = id->vendor;
	else
		f->vendor = (v = lx_broker_cfg_read(bdf, PCI_VENDOR_ID, 2)) < 0 ? 0xFFFF : v;
	if (id->device != PCI_ANY_ID)
		f->device = id->device;
	else
		f->device = (v = lx_broker_cfg_read(bdf, PCI_DEVICE_ID, 2)) < 0 ? 0xFFFF : v;
	f->subvendor = (v = lx_broker_cfg_read(bdf, PCI_SUBSYSTEM_VENDOR_ID, 2)) < 0 ? 0xFFFF : v;
	f->subdevice = (v = lx_broker_cfg_read(bdf, PCI_SUBSYSTEM_ID, 2)) < 0 ? 0xFFFF : v;
	v = lx_broker_cfg_read(bdf, PCI_CLASS_REVISION, 4);
	f->class = (v < 0 ? 0xFFFFFFFFUL : (unsigned long)v & 0xFFFFFFFFUL) >> 8;
}

/* functions the broker is asked for per table entry at most */
#define LX_PCI_FIND_MAX 256

/* Each entry in table order asks the broker for the functions with its
 * vendor and device (PCI_ANY_ID asks for any) and binds the first whose
 * whole identity matches the entry. Entries meant only for a driver
 * override are skipped: nothing here overrides a driver. */
static void lx_pci_probe_matching(struct pci_driver *drv)
{
	const struct pci_device_id *id;

	for (id = drv->id_table; id && !lx_pci_id_end(id); id++) {
		unsigned int skip;

		if (id->override_only)
			continue;
		for (skip = 0; skip < LX_PCI_FIND_MAX; skip++) {
			struct pci_device_id found = { 0 };
			long r = lx_broker_pci_find(id->vendor, id->device, skip);

			if (r < 0) {
				/* -ENODEV: no (further) one on this machine;
				 * anything else is a function the broker
				 * would not hand over */
				if (r != -ENODEV && !lx_pci_refused)
					lx_pci_refused = r;
				break;
			}
			lx_pci_identify(id, (unsigned int)r, &found);
			if (!lx_pci_id_matches(id, &found))
				continue;
			lx_log("[lx_pci] MATCH vendor=");
			lx_log_hex(found.vendor);
			lx_log(" device=");
			lx_log_hex(found.device);
			lx_log(" at bdf=");
			lx_log_u(((unsigned long)r >> 16) & 0xFF);
			lx_log(":");
			lx_log_u(((unsigned long)r >> 8) & 0xFF);
			lx_log(".");
			lx_log_u((unsigned long)r & 0xFF);
			lx_log("\n");
			lx_pci_bind(drv, id, &found, (unsigned int)r);
			return;
		}
	}
	lx_log("[lx_pci] no matching device present on this machine\n");
}

/**
 * __pci_register_driver() - register a PCI driver and bind it if it matches
 * @drv: the driver
 * @owner: ignored
 * @mod_name: named in the log when @drv has no name
 *
 * Main thread, from init_module; takes no lock. Unless a driver is bound
 * already, walks @drv's ID table with PCI_FIND and probes the first
 * function whose whole identity matches, on this thread.
 *
 * Return: 0, also when nothing matched or the probe failed (see
 * lx_pci_refusal()); -EINVAL without @drv, -ENOSPC past LX_MAX_DRIVERS.
 */
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	const struct pci_device_id *id;
	unsigned long n = 0;

	if (!drv)
		return -EINVAL;
	if (lx_driver_count >= LX_MAX_DRIVERS)
		return -ENOSPC;
	lx_drivers[lx_driver_count++] = drv;
	lx_log("[lx_pci] registered driver '");
	lx_log(drv->name ? drv->name : mod_name ? mod_name : "?");
	lx_log("'\n");
	for (id = drv->id_table; id && !lx_pci_id_end(id); id++)
		n++;
	lx_log("[lx_pci]   id_table entries = ");
	lx_log_u(n);
	lx_log("\n");
	if (!lx_broker_available()) {
		lx_log("[lx_pci] kernel broker not reachable - no devices bound\n");
	} else if (lx_bound_drv) {
		/* the one record belongs to the bound driver: rebinding it would
		 * change the device under that driver */
		lx_log("[lx_pci] the emulated function is already bound - no matching for this driver\n");
	} else {
		lx_pci_probe_matching(drv);
	}
	return 0;
}

/**
 * pci_unregister_driver() - unbind (calling remove) and forget a driver
 * @drv: a registered driver, or any other pointer (then nothing happens)
 *
 * Main thread, from cleanup_module; takes no lock, and remove() runs on
 * this thread.
 */
void pci_unregister_driver(struct pci_driver *drv)
{
	int i;

	if (drv && drv == lx_bound_drv) {
		if (drv->remove) {
			lx_log("[lx_pci] calling driver remove()\n");
			drv->remove(&lx_pdev);
		}
		/* without remove() too: a driver that is gone is bound to nothing */
		lx_bound_drv = NULL;
	}
	for (i = 0; i < lx_driver_count; i++)
		if (lx_drivers[i] == drv)
			break;
	if (!drv || i == lx_driver_count)
		return;
	lx_log("[lx_pci] unregistered driver '");
	lx_log(drv->name ? drv->name : "?");
	lx_log("'\n");
	lx_drivers[i] = lx_drivers[--lx_driver_count];
	lx_drivers[lx_driver_count] = NULL;
}

/**
 * lx_pci_bound_dev() - the function a driver's probe took
 *
 * Main thread; no lock.
 *
 * Return: the emulated pci_dev while a driver is bound to it, else NULL.
 */
struct pci_dev *lx_pci_bound_dev(void)
{
	return lx_bound_drv ? &lx_pdev : NULL;
}

/**
 * lx_pci_driver_count() - drivers registered and not unregistered
 *
 * Tests; no lock.
 *
 * Return: their number, 0 to LX_MAX_DRIVERS.
 */
int lx_pci_driver_count(void)
{
	return lx_driver_count;
}

/**
 * lx_pci_bdf_of() - the broker's address of a device
 * @dev: any pci_dev
 *
 * Any context; no lock.
 *
 * Return: the bdf the emulated function was bound at, LX_BDF_NONE for
 * any other device or when none is bound.
 */
unsigned int lx_pci_bdf_of(struct pci_dev *dev)
{
	return dev == &lx_pdev ? lx_pdev_bdf : LX_BDF_NONE;
}
