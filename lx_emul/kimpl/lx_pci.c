// SPDX-License-Identifier: GPL-2.0
/* The container's PCI core: configuration space of the one emulated
 * function, the driver registry with matching and binding, device-level
 * calls, and register windows mapped through the broker. */
#include <linux/atomic.h>
#include <linux/io.h>
#include <linux/pci.h>
#include <linux/pm_qos.h>
#include <linux/pm_runtime.h>
#include <linux/pm_wakeup.h>

#include <lx_kshim.h>
#include <lx_test_hooks.h>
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

struct lx_bar_map lx_bars[6];

/* serialises the locked read-modify-write of PCI Express registers */
static volatile unsigned int lx_pcie_cap_lock;

/* ---- configuration space ---- */

int lx_cfg_read(struct pci_dev *dev, int where, int width, u32 *val)
{
	long r;

	if (dev != &lx_pdev || lx_pdev_bdf == LX_BDF_NONE) {
		*val = 0xFFFFFFFFu;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	r = lx_broker_cfg_read(lx_pdev_bdf, (unsigned int)where, (unsigned int)width);
	if (r < 0) {
		*val = 0xFFFFFFFFu;
		return PCIBIOS_BAD_REGISTER_NUMBER;
	}
	*val = (u32)r;
	return PCIBIOS_SUCCESSFUL;
}

int lx_cfg_write(struct pci_dev *dev, int where, int width, u32 val)
{
	if (dev != &lx_pdev || lx_pdev_bdf == LX_BDF_NONE)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (lx_broker_cfg_write(lx_pdev_bdf, (unsigned int)where, (unsigned int)width, val) < 0)
		return PCIBIOS_SET_FAILED;
	return PCIBIOS_SUCCESSFUL;
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	u32 v;
	int rc = lx_cfg_read((struct pci_dev *)dev, where, 1, &v);

	*val = (u8)v;
	return rc;
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	u32 v;
	int rc = lx_cfg_read((struct pci_dev *)dev, where, 2, &v);

	*val = (u16)v;
	return rc;
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return lx_cfg_read((struct pci_dev *)dev, where, 4, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return lx_cfg_write((struct pci_dev *)dev, where, 1, val);
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return lx_cfg_write((struct pci_dev *)dev, where, 2, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return lx_cfg_write((struct pci_dev *)dev, where, 4, val);
}

/* The standard list walk; a chain that loops is cut after 48 entries. */
static u8 lx_find_cap(struct pci_dev *dev, int cap)
{
	u8 pos, id;
	u16 status;
	int n;

	if (pci_read_config_word(dev, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
		return 0;
	pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
	for (n = 0; n < 48 && pos >= 0x40; n++) {
		pos &= ~3;
		pci_read_config_byte(dev, pos, &id);
		if (id == 0xFF)
			return 0;
		if (id == cap)
			return pos;
		pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos);
	}
	return 0;
}

u8 pci_find_capability(struct pci_dev *dev, int cap)
{
	return lx_find_cap(dev, cap);
}

/* no extended configuration space */
u16 pci_find_ext_capability(struct pci_dev *dev, int cap)
{
	return 0;
}

/* Flags, Device, Link and their "2" registers; never slot or root port. */
#define LX_PCIE_VALID_REGS 0x5151000051514ULL

static bool lx_pcie_reg_ok(struct pci_dev *dev, int pos)
{
	return dev->pcie_cap && pos >= 0 && pos <= 50 && ((LX_PCIE_VALID_REGS >> pos) & 1);
}

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
	int rc;

	*val = 0;
	if (pos & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (!lx_pcie_reg_ok(dev, pos))
		return 0;
	rc = pci_read_config_word(dev, dev->pcie_cap + pos, val);
	/* as Linux does: a failed read yields 0, not all-ones */
	if (rc)
		*val = 0;
	return rc;
}

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val)
{
	int rc;

	*val = 0;
	if (pos & 3)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (!lx_pcie_reg_ok(dev, pos))
		return 0;
	rc = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
	if (rc)
		*val = 0;
	return rc;
}

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val)
{
	if (pos & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (!lx_pcie_reg_ok(dev, pos))
		return 0;
	return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_clear_and_set_word_unlocked(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	u16 val;
	int rc = pcie_capability_read_word(dev, pos, &val);

	if (rc)
		return rc;
	val &= ~clear;
	val |= set;
	return pcie_capability_write_word(dev, pos, val);
}

int pcie_capability_clear_and_set_word_locked(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	int rc;

	lx_flock(&lx_pcie_cap_lock);
	rc = pcie_capability_clear_and_set_word_unlocked(dev, pos, clear, set);
	lx_funlock(&lx_pcie_cap_lock);
	return rc;
}

static int lx_disable_link_state(struct pci_dev *pdev, int state)
{
	u16 mask;

	if (state & PCIE_LINK_STATE_L1)
		mask = PCI_EXP_LNKCTL_ASPM_L1 |
		       ((state & PCIE_LINK_STATE_L0S) ? PCI_EXP_LNKCTL_ASPM_L0S : 0);
	else if (state & PCIE_LINK_STATE_L0S)
		mask = PCI_EXP_LNKCTL_ASPM_L0S;
	else
		return 0;
	return pcie_capability_clear_and_set_word_unlocked(pdev, PCI_EXP_LNKCTL, mask, 0);
}

int pci_disable_link_state(struct pci_dev *pdev, int state)
{
	return lx_disable_link_state(pdev, state);
}

int pci_disable_link_state_locked(struct pci_dev *pdev, int state)
{
	return lx_disable_link_state(pdev, state);
}

/* ---- driver registry and binding ---- */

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
	d->pcie_cap = lx_find_cap(d, PCI_CAP_ID_EXP);
	if (d->pcie_cap) {
		pci_read_config_word(d, d->pcie_cap + PCI_EXP_FLAGS, &w);
		d->pcie_flags_reg = w;
	}
	d->msi_cap = lx_find_cap(d, PCI_CAP_ID_MSI);
	d->msix_cap = lx_find_cap(d, PCI_CAP_ID_MSIX);
	d->pm_cap = lx_find_cap(d, PCI_CAP_ID_PM);
	d->dma_mask = 0xFFFFFFFFULL;
	d->dev.dma_mask = &d->dma_mask;
	/* reachable: pci_channel_offline() is false, so the driver reads its
	 * statistics registers and resets the device when it goes down */
	d->error_state = pci_channel_io_normal;
	d->dev.coherent_dma_mask = 0xFFFFFFFFULL;
	d->irq = 0;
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

struct pci_dev *lx_pci_bound_dev(void)
{
	return lx_bound_drv ? &lx_pdev : NULL;
}

int lx_pci_driver_count(void)
{
	return lx_driver_count;
}

unsigned int lx_pci_bdf_of(struct pci_dev *dev)
{
	return dev == &lx_pdev ? lx_pdev_bdf : LX_BDF_NONE;
}

/* ---- device-level calls ---- */

int pci_enable_device_mem(struct pci_dev *dev)
{
	if (lx_broker_enable(lx_pci_bdf_of(dev)) < 0)
		return -EIO;
	dev->current_state = PCI_D0;
	atomic_inc(&dev->enable_cnt);
	return 0;
}

int pci_enable_device(struct pci_dev *dev)
{
	return pci_enable_device_mem(dev);
}

void pci_disable_device(struct pci_dev *dev)
{
	lx_broker_disable(lx_pci_bdf_of(dev));
	dev->is_busmaster = 0;
	atomic_dec(&dev->enable_cnt);
}

void pci_set_master(struct pci_dev *dev)
{
	lx_broker_enable(lx_pci_bdf_of(dev));
	dev->is_busmaster = 1;
}

void pci_clear_master(struct pci_dev *dev)
{
	lx_broker_disable(lx_pci_bdf_of(dev));
	dev->is_busmaster = 0;
}

int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int i, bars = 0;

	for (i = 0; i < PCI_STD_NUM_BARS; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	return bars;
}

/* nothing is reserved: the broker grants the one function whole */
int pci_request_selected_regions_exclusive(struct pci_dev *dev, int bars, const char *name)
{
	return 0;
}

int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name)
{
	return 0;
}

int pci_request_regions(struct pci_dev *dev, const char *name)
{
	return 0;
}

void pci_release_selected_regions(struct pci_dev *dev, int bars)
{
}

void pci_release_regions(struct pci_dev *dev)
{
}

int pci_save_state(struct pci_dev *dev)
{
	int i;

	for (i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = 1;
	return 0;
}

/* The command, cache-line, subsystem and interrupt registers; never the
 * IDs, class, BARs or expansion ROM. */
void pci_restore_state(struct pci_dev *dev)
{
	static const u8 offs[] = { 0x3C, 0x38, 0x34, 0x2C, 0x28, 0x0C, 0x04 };
	unsigned int i;

	if (!dev->state_saved)
		return;
	for (i = 0; i < ARRAY_SIZE(offs); i++)
		pci_write_config_dword(dev, offs[i], dev->saved_config_space[offs[i] / 4]);
}

int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
	return 0;
}

/* MSI and MSI-X are what the broker offers: on */
int pci_msi_enabled(void)
{
	return 1;
}

/* as Linux chooses without platform power management: D3hot for a
 * function with the PM capability, else D0 */
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
	if (state.event == PM_EVENT_ON || !dev->pm_cap)
		return PCI_D0;
	return PCI_D3hot;
}

/* The function stays in D0, as pci_prepare_to_sleep refuses to leave it. */
int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	if (state != PCI_D0)
		return -EIO;
	dev->current_state = PCI_D0;
	return 0;
}

int pci_prepare_to_sleep(struct pci_dev *dev)
{
	return -EIO;
}

bool pci_dev_run_wake(struct pci_dev *dev)
{
	return false;
}

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	return 1;
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
	return -EAGAIN;
}

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
	return -EAGAIN;
}

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
	return -EAGAIN;
}

int device_set_wakeup_enable(struct device *dev, bool enable)
{
	return 0;
}

int device_wakeup_enable(struct device *dev)
{
	return 0;
}

void cpu_latency_qos_add_request(struct pm_qos_request *req, s32 value)
{
}

void cpu_latency_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
}

void cpu_latency_qos_remove_request(struct pm_qos_request *req)
{
}

/* ---- register windows ---- */

void __iomem *ioremap(resource_size_t offset, unsigned long size)
{
	int b;

	/* whatever device the caller means: there is only lx_pdev */
	for (b = 0; b < PCI_STD_NUM_BARS; b++) {
		struct resource *r = &lx_pdev.resource[b];
		unsigned long len, win;
		void *va;

		if (!(r->flags & IORESOURCE_MEM) || !(r->start - 1 < offset) ||
		    offset + size - 1 > r->end)
			continue;
		if (!lx_bars[b].va) {
			len = r->end - r->start + 1;
			win = (len + 4095) & ~4095UL;
			va = lx_os_reserve(win);
			if (!va)
				return NULL;
			if (lx_broker_call(LX_BROKER_MAP_BAR, lx_pdev_bdf, b, (long)va, win) < 0) {
				lx_log("[lx_pci] broker refused MAP_BAR\n");
				lx_os_unreserve(va, win);
				return NULL;
			}
			lx_bars[b].start = r->start;
			lx_bars[b].len = len;
			lx_bars[b].va = va;
		}
		return (void __iomem *)((char *)lx_bars[b].va + (offset - r->start));
	}
	lx_log("[lx_pci] ioremap of a physical address outside every granted BAR: refused\n");
	return NULL;
}

void __iomem *ioremap_uc(resource_size_t offset, unsigned long size)
{
	return ioremap(offset, size);
}

void __iomem *ioremap_wc(resource_size_t offset, unsigned long size)
{
	return ioremap(offset, size);
}

/* windows last until the process ends */
void iounmap(volatile void __iomem *addr)
{
}

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	struct resource *r;
	resource_size_t len;

	if (bar < 0 || bar >= PCI_STD_NUM_BARS)
		return NULL;
	r = &dev->resource[bar];
	len = r->end + 1 - r->start;
	if (!r->end || !r->start || !len || !(r->flags & IORESOURCE_MEM))
		return NULL;
	if (maxlen && maxlen < len)
		len = maxlen;
	return ioremap(r->start, len);
}

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
}
