// SPDX-License-Identifier: GPL-2.0
/* Device-level PCI calls on the bound function: enabling and bus
 * mastering through the broker, memory-write-invalidate, regions, saved
 * state, and the power management the function never leaves D0 for. */
#include <linux/atomic.h>
#include <linux/pci.h>
#include <linux/pm_qos.h>
#include <linux/pm_runtime.h>
#include <linux/pm_wakeup.h>

#include <lx_kshim.h>
#include <lx_broker.h>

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

/* The cache line size in dwords that memory-write-invalidate needs, as
 * x86 derives it from the CPU's 64-byte lines (arch/x86/pci/common.c). */
#define LX_PCI_CACHE_LINE_DWORDS (L1_CACHE_BYTES >> 2)

/* as drivers/pci/pci.c: a line size the function keeps, then the bit */
int pci_set_mwi(struct pci_dev *dev)
{
	u8 size;
	u16 cmd;

	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &size);
	if (size < LX_PCI_CACHE_LINE_DWORDS || size % LX_PCI_CACHE_LINE_DWORDS) {
		pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, LX_PCI_CACHE_LINE_DWORDS);
		pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &size);
		if (size != LX_PCI_CACHE_LINE_DWORDS)
			return -EINVAL;
	}
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE))
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	return 0;
}

void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}

/* Whether the function still answers: a vendor and device word that reads
 * as all ones (or as nothing) means it has gone, as a surprise removal or
 * a dead link leaves it. */
bool pci_device_is_present(struct pci_dev *pdev)
{
	u32 v;

	if (pci_dev_is_disconnected(pdev))
		return false;
	if (lx_cfg_read(pdev, PCI_VENDOR_ID, 4, &v))
		return false;
	return !PCI_POSSIBLE_ERROR(v) && v != 0 && v != 0x0000ffff && v != 0xffff0000;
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
