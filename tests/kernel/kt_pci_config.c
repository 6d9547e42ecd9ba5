// SPDX-License-Identifier: GPL-2.0
/* Configuration space: accessors, capability walk, PCI Express registers,
 * link-state disabling. */
#include <linux/pci.h>
#include <linux/string.h>

#include "ktest.h"
#include "kt_pci.h"

#define BDF LX_BDF(1, 3, 0)

/* The function is known (as after a match) without a driver bound. */
static void attach(unsigned int bdf, u8 pcie_cap)
{
	kt_pci_reset();
	lx_pdev_bdf = bdf;
	lx_pdev.pcie_cap = pcie_cap;
}

static void put16(unsigned char *cfg, int off, u16 v)
{
	cfg[off] = v & 0xFF;
	cfg[off + 1] = v >> 8;
}

KTEST_FN(pci_cfg_accessors)
{
	static struct pci_dev other;
	struct tb_call c;
	u32 dw;
	u16 w;
	u8 b;

	kt_pci_reset();
	tb_add_82574l(BDF);
	/* before a match: no broker call, device-not-found and all ones */
	KT_EXPECT_EQ(pci_read_config_dword(&lx_pdev, 0, &dw), 0x86);
	KT_EXPECT_EQ(dw, 0xFFFFFFFF);
	KT_EXPECT_EQ(pci_write_config_word(&lx_pdev, 4, 7), 0x86);
	KT_EXPECT_EQ(tb_count(LX_BROKER_CFG_READ) + tb_count(LX_BROKER_CFG_WRITE), 0);

	lx_pdev_bdf = BDF;
	KT_EXPECT_EQ(pci_read_config_dword(&lx_pdev, 0, &dw), 0);
	KT_EXPECT_EQ(dw, 0x10d38086);
	KT_EXPECT_EQ(pci_read_config_word(&lx_pdev, 2, &w), 0);
	KT_EXPECT_EQ(w, 0x10d3);
	KT_EXPECT_EQ(pci_read_config_byte(&lx_pdev, 0x34, &b), 0);
	KT_EXPECT_EQ(b, 0xc8);
	/* any other pci_dev is not the emulated function */
	KT_EXPECT_EQ(pci_read_config_byte(&other, 0, &b), 0x86);
	KT_EXPECT_EQ(b, 0xFF);

	/* an odd word offset goes to the broker unchanged */
	tb_clear_calls();
	KT_EXPECT_EQ(pci_read_config_word(&lx_pdev, 3, &w), 0);
	KT_EXPECT_EQ(w, 0x0310);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_CFG_READ, &c, 1), 1);
	KT_EXPECT_EQ(c.a0, BDF);
	KT_EXPECT_EQ(c.a1, 3);
	KT_EXPECT_EQ(c.a2, 2);

	/* writes are cut to their width */
	KT_EXPECT_EQ(pci_write_config_byte(&lx_pdev, 0x3c, 0x5a), 0);
	KT_EXPECT_EQ(tb_cfg(BDF)[0x3c], 0x5a);
	KT_EXPECT_EQ(tb_cfg(BDF)[0x3d], 0x01);
	KT_EXPECT_EQ(pci_write_config_dword(&lx_pdev, 0x28, 0xa1b2c3d4), 0);
	KT_EXPECT_EQ(tb_cfg(BDF)[0x2b], 0xa1);

	/* refusals: reads give all ones and 0x87, writes 0x88 */
	tb_refuse(LX_BROKER_CFG_READ, 3, -5);
	KT_EXPECT_EQ(pci_read_config_byte(&lx_pdev, 0, &b), 0x87);
	KT_EXPECT_EQ(b, 0xFF);
	KT_EXPECT_EQ(pci_read_config_word(&lx_pdev, 0, &w), 0x87);
	KT_EXPECT_EQ(w, 0xFFFF);
	KT_EXPECT_EQ(pci_read_config_dword(&lx_pdev, 0, &dw), 0x87);
	KT_EXPECT_EQ(dw, 0xFFFFFFFF);
	tb_refuse(LX_BROKER_CFG_WRITE, 1, -1);
	KT_EXPECT_EQ(pci_write_config_dword(&lx_pdev, 0x28, 0), 0x88);
	kt_pci_reset();
}

/* capability walks over synthetic chains */
KTEST_FN(pci_cap_walk)
{
	static const struct {
		u16 status;
		u8 ptr;
		u8 chain[4][3];	/* at, id, next */
		int cap;
		int want;
		int reads;	/* CFG_READ calls of the walk, -1: not checked */
	} cases[] = {
		/* the 82574L order: found at its offset */
		{ 0x10, 0x43, { { 0x40, 0x01, 0x50 }, { 0x50, 0x05, 0x60 }, { 0x60, 0x10, 0x00 } }, 0x10, 0x60, 7 },
		/* no list bit: absent even though 0x34 points at it */
		{ 0x00, 0x40, { { 0x40, 0x10, 0x00 } }, 0x10, 0, 1 },
		/* a loop is abandoned after 48 entries */
		{ 0x10, 0x40, { { 0x40, 0x01, 0x50 }, { 0x50, 0x05, 0x40 } }, 0x10, 0, 2 + 48 * 2 },
		/* an ID of 0xFF ends the walk */
		{ 0x10, 0x40, { { 0x40, 0xFF, 0x50 }, { 0x50, 0x10, 0x00 } }, 0x10, 0, 3 },
		/* a pointer below 0x40 ends it */
		{ 0x10, 0x40, { { 0x40, 0x01, 0x3c } }, 0x10, 0, 4 },
	};
	unsigned int i, j;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned char cfg[256] = { 0x86, 0x80, 0x99, 0x99 };

		attach(BDF, 0);
		put16(cfg, 6, cases[i].status);
		cfg[0x34] = cases[i].ptr;
		for (j = 0; j < 4 && cases[i].chain[j][0]; j++) {
			cfg[cases[i].chain[j][0]] = cases[i].chain[j][1];
			cfg[cases[i].chain[j][0] + 1] = cases[i].chain[j][2];
		}
		tb_add_image(BDF, cfg, NULL);
		tb_clear_calls();
		if (pci_find_capability(&lx_pdev, cases[i].cap) != cases[i].want)
			kt_fail(__FILE__, i, "capability walk result");
		if (cases[i].reads >= 0 && tb_count(LX_BROKER_CFG_READ) != cases[i].reads)
			kt_fail(__FILE__, i, "capability walk read count");
	}
	for (i = 0; i < 0x20; i++)
		KT_EXPECT_EQ(pci_find_ext_capability(&lx_pdev, i), 0);
	kt_pci_reset();
}

KTEST_FN(pci_pcie_capability)
{
	static const int valid[] = { 2, 4, 8, 10, 12, 16, 18, 36, 40, 42, 44, 48, 50 };
	unsigned char *cfg;
	unsigned int i;
	int pos, ok;
	u32 dw;
	u16 w;

	unsigned char img[256] = { 0x86, 0x80, 0x99, 0x99 };

	/* a capability at 0x40 so that every register fits in 256 bytes */
	attach(BDF, 0x40);
	for (pos = 0; pos <= 52; pos += 2)
		put16(img, 0x40 + pos, 0x1000 + pos);
	tb_add_image(BDF, img, NULL);
	cfg = tb_cfg(BDF);
	/* every even offset up to 52: valid ones read, the rest read as 0
	 * without a broker call */
	for (pos = 0; pos <= 52; pos += 2) {
		for (ok = 0, i = 0; i < ARRAY_SIZE(valid); i++)
			ok |= valid[i] == pos;
		tb_clear_calls();
		w = 0xdead;
		KT_EXPECT_EQ(pcie_capability_read_word(&lx_pdev, pos, &w), 0);
		if (w != (ok ? 0x1000 + pos : 0) || tb_count(LX_BROKER_CFG_READ) != ok)
			kt_fail(__FILE__, pos, "pcie register validity");
	}
	/* a refused read: its code, and 0 as Linux gives, not all-ones */
	tb_refuse(LX_BROKER_CFG_READ, 2, -1);
	w = 0xdead;
	KT_EXPECT_EQ(pcie_capability_read_word(&lx_pdev, 16, &w), 0x87);
	KT_EXPECT_EQ(w, 0);
	dw = 0xdead;
	KT_EXPECT_EQ(pcie_capability_read_dword(&lx_pdev, 4, &dw), 0x87);
	KT_EXPECT_EQ(dw, 0);
	w = 0xdead;
	KT_EXPECT_EQ(pcie_capability_read_word(&lx_pdev, 17, &w), 0x87);
	KT_EXPECT_EQ(w, 0);
	KT_EXPECT_EQ(pcie_capability_read_dword(&lx_pdev, 2, &dw), 0x87);
	KT_EXPECT_EQ(pcie_capability_read_dword(&lx_pdev, 4, &dw), 0);
	KT_EXPECT_EQ(dw, 0x10061004);
	KT_EXPECT_EQ(pcie_capability_write_word(&lx_pdev, 9, 1), 0x87);

	/* slot control (24) is never valid: nothing reaches the broker */
	tb_clear_calls();
	KT_EXPECT_EQ(pcie_capability_write_word(&lx_pdev, 24, 0x55), 0);
	KT_EXPECT_EQ(pcie_capability_read_word(&lx_pdev, 24, &w), 0);
	KT_EXPECT_EQ(w, 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_CFG_READ) + tb_count(LX_BROKER_CFG_WRITE), 0);

	/* clear and set, both forms */
	put16(cfg, 0x48, 0x00f0);
	KT_EXPECT_EQ(pcie_capability_clear_and_set_word_unlocked(&lx_pdev, 8, 0x0030, 0x0101), 0);
	KT_EXPECT_EQ(cfg[0x48] | cfg[0x49] << 8, 0x01c1);
	KT_EXPECT_EQ(pcie_capability_clear_and_set_word_locked(&lx_pdev, 8, 0x0100, 0x0003), 0);
	KT_EXPECT_EQ(cfg[0x48] | cfg[0x49] << 8, 0x00c3);
	/* a failed read writes nothing */
	tb_refuse(LX_BROKER_CFG_READ, 1, -1);
	tb_clear_calls();
	KT_EXPECT_EQ(pcie_capability_clear_and_set_word_locked(&lx_pdev, 8, 0xffff, 0), 0x87);
	KT_EXPECT_EQ(tb_count(LX_BROKER_CFG_WRITE), 0);
	KT_EXPECT_EQ(cfg[0x48], 0xc3);

	/* without a PCI Express capability everything is 0 and silent */
	lx_pdev.pcie_cap = 0;
	tb_clear_calls();
	w = 0xdead;
	KT_EXPECT_EQ(pcie_capability_read_word(&lx_pdev, 16, &w), 0);
	KT_EXPECT_EQ(w, 0);
	dw = 0xdead;
	KT_EXPECT_EQ(pcie_capability_read_dword(&lx_pdev, 4, &dw), 0);
	KT_EXPECT_EQ(dw, 0);
	KT_EXPECT_EQ(pcie_capability_write_word(&lx_pdev, 16, 0x3), 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_CFG_READ) + tb_count(LX_BROKER_CFG_WRITE), 0);
	kt_pci_reset();
}

KTEST_FN(pci_link_state)
{
	static const struct {
		int state;
		u16 after;
		int accesses;
	} cases[] = {
		{ 0x7, 0x0040, 2 },	/* L0s both ways and L1 */
		{ 0x4, 0x0041, 2 },	/* L1 alone */
		{ 0x5, 0x0040, 2 },	/* L1 and upstream L0s */
		{ 0x2, 0x0042, 2 },	/* downstream L0s */
		{ 0x1, 0x0042, 2 },
		{ 0x8, 0x0043, 0 },	/* no known bit: no access */
		{ 0x0, 0x0043, 0 },
	};
	unsigned char *cfg;
	unsigned int i;

	attach(BDF, 0xe0);
	tb_add_82574l(BDF);
	cfg = tb_cfg(BDF);
	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		int locked = i & 1;
		int rc;

		put16(cfg, 0xf0, 0x0043);
		tb_clear_calls();
		rc = locked ? pci_disable_link_state_locked(&lx_pdev, cases[i].state)
			    : pci_disable_link_state(&lx_pdev, cases[i].state);
		if (rc || (cfg[0xf0] | cfg[0xf1] << 8) != cases[i].after ||
		    tb_count(LX_BROKER_CFG_READ) + tb_count(LX_BROKER_CFG_WRITE) != cases[i].accesses)
			kt_fail(__FILE__, i, "link state case");
	}
	tb_refuse(LX_BROKER_CFG_WRITE, 1, -1);
	KT_EXPECT_EQ(pci_disable_link_state(&lx_pdev, 0x4), 0x88);
	kt_pci_reset();
}

/* Present while the vendor and device word reads as an ID; all ones, a
 * refused read or a disconnected function is gone. */
KTEST_FN(pci_device_present)
{
	static const struct {
		u32 id;
		int refuse;
		bool present;
	} cases[] = {
		{ 0x10c98086, 0, true }, { 0xffffffff, 0, false }, { 0x00000000, 0, false },
		{ 0x0000ffff, 0, false }, { 0xffff0000, 0, false }, { 0x10c98086, 1, false },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		attach(BDF, 0);
		tb_add_82574l(BDF);
		memcpy(tb_cfg(BDF), &cases[i].id, 4);
		if (cases[i].refuse)
			tb_refuse(LX_BROKER_CFG_READ, 1, -5);
		KT_EXPECT_EQ(pci_device_is_present(&lx_pdev), cases[i].present);
	}
	attach(BDF, 0);
	tb_add_82574l(BDF);
	lx_pdev.error_state = pci_channel_io_perm_failure;
	KT_EXPECT(!pci_device_is_present(&lx_pdev));
	lx_pdev.error_state = pci_channel_io_normal;
	kt_pci_reset();
}
