// SPDX-License-Identifier: GPL-2.0
/* PCI configuration space of the one emulated function, read and written
 * through the broker: the accessors, the capability walk and the PCI
 * Express capability registers. */
#include <linux/pci.h>

#include <lx_kshim.h>
#include "lx_pci.h"
#include <lx_broker.h>

/* serialises the locked read-modify-write of PCI Express registers */
static volatile unsigned int lx_pcie_cap_lock;

/**
 * lx_cfg_read() - read configuration space of the emulated function
 * @dev: must be the emulated function, bound to a bdf
 * @where: byte offset
 * @width: 1, 2 or 4 bytes
 * @val: the value read; all-ones when the read fails
 *
 * Any context; takes no lock (one broker call).
 *
 * Return: PCIBIOS_SUCCESSFUL, PCIBIOS_DEVICE_NOT_FOUND for another device
 * or none bound, PCIBIOS_BAD_REGISTER_NUMBER when the broker refuses.
 */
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

/**
 * lx_cfg_write() - write configuration space of the emulated function
 * @dev: must be the emulated function, bound to a bdf
 * @where: byte offset
 * @width: 1, 2 or 4 bytes
 * @val: the value
 *
 * Any context; takes no lock (one broker call).
 *
 * Return: PCIBIOS_SUCCESSFUL, PCIBIOS_DEVICE_NOT_FOUND for another device
 * or none bound, PCIBIOS_SET_FAILED when the broker refuses.
 */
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

/* drivers/pci/pci.c's walk from the capability at pos; a loop is cut
 * after 48 entries */
u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	int ttl = 48;
	u8 id;

	pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos);
	while (ttl--) {
		if (pos < 0x40)
			break;
		pos &= ~3;
		pci_read_config_byte(dev, pos + PCI_CAP_LIST_ID, &id);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos);
	}
	return 0;
}
