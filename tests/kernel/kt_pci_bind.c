// SPDX-License-Identifier: GPL-2.0
/* Driver registry, matching, binding, BAR decoding and device-level calls.
 * The log lines are checked by the GoogleTest side (pci_bind_test.cc). */
#include <linux/pci.h>
#include <linux/pm_runtime.h>
#include <linux/pm_wakeup.h>
#include <linux/string.h>

#include "ktest.h"
#include "kt_pci.h"

// These tests drive the PCI driver registry and the one device record, lx_pdev, against a scripted
// broker that plays the hardware. Each test starts from fresh(), scripts functions and refusals
// with the tb_ calls, then registers a driver or calls the PCI API directly, and checks the return
// value, the record and the calls the broker logged. Registering a driver runs the whole path:
// table match, filling of lx_pdev, then test_probe, which leaves its arguments in the variables
// below. Those variables, the registry and the broker script outlive a test, so each test ends
// with kt_pci_reset().
static struct pci_dev *probed_dev;
static const struct pci_device_id *probed_id;
// probe_rc is an input, the result test_probe hands back; the two counters are outputs. All three
// are set by fresh().
static int probe_calls, probe_rc, remove_calls;

// Keeps the pointers themselves, not copies, so that a test can tell by address which table entry
// matched. Entries 1 and 2 of ids_82574l hold the same IDs and differ in nothing else.
static int test_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	probe_calls++;
	probed_dev = pdev;
	probed_id = id;
	return probe_rc;
}

static void test_remove(struct pci_dev *pdev)
{
	remove_calls++;
}

// The order matters: pci_bind_82574l expects exactly two PCI_FIND calls, one refused for entry 0
// and one answered for entry 1. The empty entry ends the table.
static const struct pci_device_id ids_82574l[] = {
	{ PCI_DEVICE(0x8086, 0x1234) },	/* not present: PCI_FIND refuses */
	{ PCI_DEVICE(0x8086, 0x10d3) },
	{ PCI_DEVICE(0x8086, 0x10d3) },	/* never reached */
	{ }
};

static struct pci_driver drv_82574l = {
	.name = "kt-e1000e",
	.id_table = ids_82574l,
	.probe = test_probe,
	.remove = test_remove,
};

// Resets the records first, because unregistering a driver that is still bound may call
// test_remove and raise remove_calls; the counters are zeroed after that. rc is what test_probe
// returns until the next call. The broker has no function afterwards, so a test adds its own
// before it registers a driver.
static void fresh(int rc)
{
	kt_pci_reset();
	probe_calls = remove_calls = 0;
	probed_dev = NULL;
	probed_id = NULL;
	probe_rc = rc;
}

KTEST_FN(pci_register_limits)
{
	// Static because the registry holds the addresses of the drivers, as the lx_drivers checks
	// below show. None has an id_table, so registration only takes a slot and never looks for a
	// function.
	static struct pci_driver d[9] = {
		{ .name = "d0" }, { .name = "d1" }, { .name = "d2" }, { .name = "d3" }, { .name = "d4" },
		{ .name = "d5" }, { .name = "d6" }, { .name = "d7" }, { .name = "d8" },
	};
	int i;

	fresh(0);
	KT_EXPECT_EQ(__pci_register_driver(NULL, THIS_MODULE, "x"), -EINVAL);
	// The registry has eight slots. d[0] to d[7] fill them in order, and the ninth is refused with
	// -ENOSPC without changing the count.
	for (i = 0; i < 8; i++)
		KT_EXPECT_EQ(__pci_register_driver(&d[i], THIS_MODULE, "x"), 0);
	KT_EXPECT_EQ(lx_pci_driver_count(), 8);
	KT_EXPECT_EQ(__pci_register_driver(&d[8], THIS_MODULE, "x"), -ENOSPC);
	KT_EXPECT_EQ(lx_pci_driver_count(), 8);
	for (i = 0; i < 8; i++)
		KT_EXPECT(lx_drivers[i] == &d[i]);
	/* removal moves the last entry into the freed slot */
	pci_unregister_driver(&d[2]);
	KT_EXPECT_EQ(lx_pci_driver_count(), 7);
	// d[7] was in the last slot, 7, and now sits in slot 2, so registration order is not kept
	// after a removal.
	KT_EXPECT(lx_drivers[2] == &d[7]);
	pci_unregister_driver(&d[8]);	/* never registered: nothing */
	KT_EXPECT_EQ(lx_pci_driver_count(), 7);
	/* nothing without a table ever reached PCI_FIND */
	KT_EXPECT_EQ(tb_count(LX_BROKER_PCI_FIND), 0);
	kt_pci_reset();
}

/* names: the driver's, else the module's, else "?" */
KTEST_FN(pci_register_names)
{
	// anon1 and anon2 have no name of their own: the first falls back to the module string, the
	// second has neither. The choice shows only in the log, so nothing here asserts it.
	static struct pci_driver named = { .name = "named" }, anon1, anon2;

	fresh(0);
	KT_EXPECT_EQ(__pci_register_driver(&named, THIS_MODULE, "mod"), 0);
	KT_EXPECT_EQ(__pci_register_driver(&anon1, THIS_MODULE, "mod"), 0);
	KT_EXPECT_EQ(__pci_register_driver(&anon2, THIS_MODULE, NULL), 0);
	pci_unregister_driver(&anon1);
	kt_pci_reset();
}

// With QUERY refused, registration still succeeds and the driver stays in the registry, but no
// search is made although a matching function is there to be found. The record keeps LX_BDF_NONE.
KTEST_FN(pci_register_without_broker)
{
	fresh(0);
	tb_add_82574l(LX_BDF(1, 3, 0));
	tb_refuse(LX_BROKER_QUERY, -1, -38);
	KT_EXPECT_EQ(__pci_register_driver(&drv_82574l, THIS_MODULE, "kt"), 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_PCI_FIND), 0);
	KT_EXPECT_EQ(probe_calls, 0);
	KT_EXPECT(lx_pci_bound_dev() == NULL);
	KT_EXPECT_EQ(lx_pdev_bdf, LX_BDF_NONE);
	kt_pci_reset();
}

/* A function that is not the 82574L: VMware's vmxnet3 as it presents
 * itself (15ad:07b0, subsystem 15ad:07b0, class 0x020000). */
static void add_vmxnet3(unsigned int bdf)
{
	static unsigned char cfg[256];

	memset(cfg, 0, sizeof(cfg));
	// Configuration space is little-endian: bytes 0xad, 0x15 read back as vendor 0x15ad, and 0xb0,
	// 0x07 as device 0x07b0.
	cfg[0x00] = 0xad; cfg[0x01] = 0x15; cfg[0x02] = 0xb0; cfg[0x03] = 0x07;
	cfg[0x0b] = 0x02;			/* class: network, Ethernet */
	cfg[0x2c] = 0xad; cfg[0x2d] = 0x15; cfg[0x2e] = 0xb0; cfg[0x2f] = 0x07;
	// No BAR sizes are given, as matching looks at IDs and class alone.
	tb_add_image(bdf, cfg, NULL);
}

#define ANY PCI_ANY_ID

/* Tables matched as Linux's pci_match_one_id does, against the 82574L at
 * 0:3.0 and a vmxnet3 at 0:4.0: which function binds, under which entry. */
KTEST_FN(pci_match_table)
{
	// A class matches when the bits under the mask agree. In the sixth case 0x020100 and the
	// function's 0x020000 differ only in 0x000100, which the mask 0xff0000 drops, so the entry
	// matches. With the mask 0xffffff it would not.
	static const struct {
		const char *name;
		// No case uses more than two entries, so the third stays zero and ends the table. A case
		// with three would have no end marker.
		struct pci_device_id ids[3];
		unsigned int bdf;	/* LX_BDF_NONE: none binds */
		int entry;		/* the entry it binds under */
	} cases[] = {
		{ "exact IDs", { { 0x8086, 0x10d3, ANY, ANY } }, LX_BDF(0, 3, 0), 0 },
		{ "any device of a vendor", { { 0x15ad, ANY, ANY, ANY } }, LX_BDF(0, 4, 0), 0 },
		{ "subsystem IDs pick the second function",
		  { { ANY, ANY, 0x15ad, 0x07b0 } }, LX_BDF(0, 4, 0), 0 },
		{ "a subsystem device that differs", { { 0x8086, 0x10d3, 0x8086, 0x0001 } }, LX_BDF_NONE, 0 },
		{ "the class of the first function",
		  { { ANY, ANY, ANY, ANY, 0x020000, 0xffffff } }, LX_BDF(0, 3, 0), 0 },
		{ "class under a mask, and a vendor",
		  { { 0x15ad, ANY, ANY, ANY, 0x020100, 0xff0000 } }, LX_BDF(0, 4, 0), 0 },
		{ "a class no function has", { { ANY, ANY, ANY, ANY, 0x010000, 0xff0000 } }, LX_BDF_NONE, 0 },
		{ "an entry for driver overrides only",
		  { { 0x8086, 0x10d3, ANY, ANY, 0, 0, 0, 1 } }, LX_BDF_NONE, 0 },
		{ "a vendor-0 entry with a class mask does not end the table",
		  { { 0, 0, ANY, ANY, 0x010000, 0xff0000 }, { 0x15ad, 0x07b0, ANY, ANY } }, LX_BDF(0, 4, 0), 1 },
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		// Lives on the stack for one round, so it must be unregistered at the end of the round,
		// before the next fresh() walks a registry that would still point to it.
		struct pci_driver d = { .name = "kt-match", .id_table = cases[i].ids,
					.probe = test_probe, .remove = test_remove };
		unsigned int bound;

		fresh(0);
		tb_add_82574l(LX_BDF(0, 3, 0));
		add_vmxnet3(LX_BDF(0, 4, 0));
		KT_EXPECT_EQ(__pci_register_driver(&d, THIS_MODULE, "kt"), 0);
		// The bound device is asked for first because lx_pdev keeps its address after an unbind or
		// a failed probe; the address alone does not prove a binding.
		bound = lx_pci_bound_dev() ? lx_pci_bdf_of(&lx_pdev) : LX_BDF_NONE;
		// The entry is compared by address and only when something is bound, since probed_id is
		// NULL otherwise. The case name is logged before the expectations are repeated, because
		// they alone would not tell which round failed.
		if (bound != cases[i].bdf ||
		    (bound != LX_BDF_NONE && probed_id != &cases[i].ids[cases[i].entry])) {
			lx_log("[kt] case: ");
			lx_log_line(cases[i].name);
			KT_EXPECT_EQ(bound, cases[i].bdf);
			KT_EXPECT(probed_id == &cases[i].ids[cases[i].entry]);
		}
		/* the IDs are the function's, whatever the entry left open */
		if (bound == LX_BDF(0, 4, 0)) {
			KT_EXPECT_EQ(lx_pdev.vendor, 0x15ad);
			KT_EXPECT_EQ(lx_pdev.device, 0x07b0);
			KT_EXPECT_EQ(lx_pdev.class, 0x020000);
		}
		pci_unregister_driver(&d);
	}
	kt_pci_reset();
}

KTEST_FN(pci_bind_82574l)
{
	struct pci_dev *d = &lx_pdev;
	struct tb_call c[4];

	fresh(0);
	tb_add_82574l(LX_BDF(1, 3, 0));
	KT_EXPECT_EQ(__pci_register_driver(&drv_82574l, THIS_MODULE, "kt"), 0);
	/* first the absent entry, then the match; the third is never tried */
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_PCI_FIND, c, 4), 2);
	KT_EXPECT_EQ(c[0].a1, 0x1234);
	KT_EXPECT_EQ(c[1].a0, 0x8086);
	KT_EXPECT_EQ(c[1].a1, 0x10d3);
	KT_EXPECT_EQ(c[1].a2, 0);
	KT_EXPECT_EQ(probe_calls, 1);
	KT_EXPECT(probed_dev == &lx_pdev);
	KT_EXPECT(probed_id == &ids_82574l[1]);
	KT_EXPECT(lx_pci_bound_dev() == &lx_pdev);
	KT_EXPECT(lx_bound_drv == &drv_82574l);
	KT_EXPECT_EQ(lx_pci_bdf_of(d), LX_BDF(1, 3, 0));

	KT_EXPECT(strcmp(d->dev.init_name, "0000:01:03.0") == 0);
	// devfn packs slot and function as slot * 8 + function: 3 * 8 + 0 = 0x18. The bus number is
	// kept apart, in bus->number.
	KT_EXPECT_EQ(d->devfn, 0x18);
	KT_EXPECT_EQ(d->bus->number, 1);
	KT_EXPECT(d->bus->self == NULL);
	KT_EXPECT(d->bus->bridge == d->dev.parent);
	KT_EXPECT(strcmp(d->dev.parent->init_name, "pci0000:00") == 0);
	KT_EXPECT(d->dev.driver == &drv_82574l.driver);
	KT_EXPECT_EQ(d->vendor, 0x8086);
	KT_EXPECT_EQ(d->device, 0x10d3);
	KT_EXPECT_EQ(d->subsystem_vendor, 0x8086);
	KT_EXPECT_EQ(d->subsystem_device, 0);
	KT_EXPECT_EQ(d->revision, 0);
	KT_EXPECT_EQ(d->class, 0x020000);
	KT_EXPECT_EQ(d->hdr_type, 0);
	KT_EXPECT_EQ(d->cfg_size, 256);
	KT_EXPECT_EQ(d->current_state, PCI_D0);
	KT_EXPECT_EQ(d->pcie_cap, 0xe0);
	KT_EXPECT_EQ(d->pcie_flags_reg, 0x0091);
	KT_EXPECT_EQ(d->msi_cap, 0xd0);
	KT_EXPECT_EQ(d->msix_cap, 0xa0);
	KT_EXPECT_EQ(d->pm_cap, 0xc8);
	KT_EXPECT_EQ(d->dma_mask, 0xFFFFFFFFULL);
	KT_EXPECT(d->dev.dma_mask == &d->dma_mask);
	KT_EXPECT_EQ(d->dev.coherent_dma_mask, 0xFFFFFFFFULL);
	/* pin A: the INTx line until MSI or MSI-X takes over */
	KT_EXPECT_EQ(d->irq, LX_IRQ_INTX);
	KT_EXPECT(!pci_channel_offline(d));
	KT_EXPECT(pci_is_pcie(d));

	// Resource ends are inclusive: BAR 0 is 0x20000 bytes long, and 0xfeba0000 + 0x20000 - 1 =
	// 0xfebbffff.
	KT_EXPECT_EQ(d->resource[0].start, 0xfeba0000);
	KT_EXPECT_EQ(d->resource[0].end, 0xfebbffff);
	KT_EXPECT_EQ(d->resource[0].flags, IORESOURCE_MEM);
	KT_EXPECT(d->resource[0].name == d->dev.init_name);
	KT_EXPECT_EQ(d->resource[1].start, 0xfebc0000);
	KT_EXPECT_EQ(d->resource[2].start, 0xc0a0);
	KT_EXPECT_EQ(d->resource[2].end, 0xc0bf);
	KT_EXPECT_EQ(d->resource[2].flags, IORESOURCE_IO);
	KT_EXPECT_EQ(d->resource[3].start, 0xfebe0000);
	KT_EXPECT_EQ(d->resource[3].end, 0xfebe3fff);
	KT_EXPECT_EQ(d->resource[4].flags, 0);
	KT_EXPECT_EQ(d->resource[5].flags, 0);
	// The result has one bit per BAR index. Memory BARs 0, 1 and 3 give 1 + 2 + 8 = 0xb, and I/O
	// BAR 2 gives 0x4. The empty BARs 4 and 5 have no flags and appear in neither mask.
	KT_EXPECT_EQ(pci_select_bars(d, IORESOURCE_MEM), 0xb);
	KT_EXPECT_EQ(pci_select_bars(d, IORESOURCE_IO), 0x4);

	/* unregistration of the bound driver calls remove() */
	pci_unregister_driver(&drv_82574l);
	KT_EXPECT_EQ(remove_calls, 1);
	KT_EXPECT(lx_pci_bound_dev() == NULL);
	KT_EXPECT_EQ(lx_pci_driver_count(), 0);
	/* the function stays known */
	KT_EXPECT_EQ(lx_pdev_bdf, LX_BDF(1, 3, 0));
	kt_pci_reset();
}

/* a probe result other than 0, positive ones too, leaves nothing bound */
KTEST_FN(pci_probe_results)
{
	// The positive value is there because a check for negative results only would take it for
	// success and leave the driver bound.
	static const int rcs[] = { 1, -19 };
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(rcs); i++) {
		fresh(rcs[i]);
		tb_add_82574l(LX_BDF(0, 3, 0));
		// Registration reports 0 although the probe failed: the probe result decides the binding,
		// not the registration. The driver keeps its slot and has to be unregistered.
		KT_EXPECT_EQ(__pci_register_driver(&drv_82574l, THIS_MODULE, "kt"), 0);
		KT_EXPECT_EQ(probe_calls, 1);
		KT_EXPECT(lx_pci_bound_dev() == NULL);
		KT_EXPECT_EQ(lx_pdev_bdf, LX_BDF(0, 3, 0));
		/* unregistering an unbound driver calls no remove() */
		pci_unregister_driver(&drv_82574l);
		KT_EXPECT_EQ(remove_calls, 0);
	}
	kt_pci_reset();
}

KTEST_FN(pci_driver_without_probe)
{
	static struct pci_driver d = { .name = "noprobe", .id_table = ids_82574l };

	fresh(0);
	tb_add_82574l(LX_BDF(0, 3, 0));
	KT_EXPECT_EQ(__pci_register_driver(&d, THIS_MODULE, "kt"), 0);
	KT_EXPECT(lx_pci_bound_dev() == NULL);
	// The record is filled from the matching function even though there is no probe to call and
	// nothing gets bound.
	KT_EXPECT_EQ(lx_pdev.device, 0x10d3);
	kt_pci_reset();
}

/* BAR register values and sizes as the broker reports them */
struct bar_case {
	u32 reg[6];
	unsigned long long size[6];
	struct {
		int bar;
		u64 start, end;
		unsigned long flags;
	} want[3];
	// Calls to BAR_READ expected for the whole bind. It is 6 even when BAR 1 is only the upper
	// half of BAR 0.
	int bar_reads;
};

KTEST_FN(pci_bar_decoding)
{
	// In the first case the low bits of 0xfe00000c mark a 64-bit prefetchable BAR. BAR 1 supplies
	// the upper half, 1, so the start is 0x1fe000000, and the size 0x100000 puts the end at
	// 0x1fe0fffff. In the last case 0xe00d loses its two lowest bits and becomes 0xe00c, and
	// 0xe00c + 0x10 - 1 = 0xe01b.
	static const struct bar_case cases[] = {
		/* 64-bit prefetchable at 0: BAR1 is its upper half only */
		{ { 0xfe00000c, 0x00000001, 0xfd000000 }, { 0x100000, 0x100000, 0x1000 },
		  { { 0, 0x1fe000000ULL, 0x1fe0fffffULL, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 },
		    { 2, 0xfd000000, 0xfd000fff, IORESOURCE_MEM } },
		  6 },
		/* 64-bit with a zero upper half still carries the flag */
		{ { 0xfe000004, 0 }, { 0x4000 },
		  { { 0, 0xfe000000, 0xfe003fff, IORESOURCE_MEM | IORESOURCE_MEM_64 } }, 6 },
		/* 64-bit type at index 5 decodes as a 32-bit BAR */
		{ { 0, 0, 0, 0, 0, 0xfc00000c }, { 0, 0, 0, 0, 0, 0x2000 },
		  { { 5, 0xfc000000, 0xfc001fff, IORESOURCE_MEM | IORESOURCE_PREFETCH } }, 6 },
		/* a BAR without a size is skipped; an I/O BAR keeps bits 3-2 */
		{ { 0xfe000000, 0x0000e00d }, { 0, 0x10 },
		  { { 1, 0xe00c, 0xe01b, IORESOURCE_IO } }, 6 },
	};
	unsigned int i, j;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		// The first four bytes are 8086:10d3 in little-endian order, so that ids_82574l matches
		// and the bind reaches BAR decoding. The rest is zero.
		unsigned char cfg[256] = { 0x86, 0x80, 0xd3, 0x10 };
		unsigned long flags_seen = 0;

		fresh(0);
		// The BAR registers start at offset 0x10, four bytes each, lowest byte first. Storing to
		// an unsigned char keeps just the low 8 bits of each shifted value.
		for (j = 0; j < 6; j++) {
			cfg[0x10 + 4 * j] = cases[i].reg[j];
			cfg[0x11 + 4 * j] = cases[i].reg[j] >> 8;
			cfg[0x12 + 4 * j] = cases[i].reg[j] >> 16;
			cfg[0x13 + 4 * j] = cases[i].reg[j] >> 24;
		}
		tb_add_image(LX_BDF(0, 4, 0), cfg, cases[i].size);
		KT_EXPECT_EQ(__pci_register_driver(&drv_82574l, THIS_MODULE, "kt"), 0);
		for (j = 0; j < 3; j++) {
			const struct resource *r;

			if (!cases[i].want[j].flags)
				continue;
			r = &lx_pdev.resource[cases[i].want[j].bar];
			flags_seen |= 1UL << cases[i].want[j].bar;
			// The line number passed to kt_fail is really a code, case * 10 + j. Here j is the
			// index into want[]; in the loop below it is the BAR number, so 21 there means case 2,
			// BAR 1.
			if (r->start != cases[i].want[j].start || r->end != cases[i].want[j].end ||
			    r->flags != cases[i].want[j].flags)
				kt_fail(__FILE__, i * 10 + j, "decoded BAR");
		}
		for (j = 0; j < 6; j++)
			if (!(flags_seen & (1UL << j)) && lx_pdev.resource[j].flags)
				kt_fail(__FILE__, i * 10 + j, "BAR that should stay empty");
		if (tb_count(LX_BROKER_BAR_READ) != cases[i].bar_reads)
			kt_fail(__FILE__, i, "BAR_READ count");
	}
	kt_pci_reset();
}

KTEST_FN(pci_save_restore)
{
	// Registers are written back from the highest offset down, so the command register at 0x04
	// comes last, after the others are in place. The BARs at 0x10 to 0x24 are not in the list.
	static const long restore_order[] = { 0x3c, 0x38, 0x34, 0x2c, 0x28, 0x0c, 0x04 };
	struct tb_call c[20];
	int i, n;

	fresh(0);
	tb_add_82574l(LX_BDF(0, 3, 0));
	// The address is set by hand instead of binding a driver. That is enough for calls on lx_pdev
	// to reach the function, and it keeps the reads and writes of a bind out of the call log.
	lx_pdev_bdf = LX_BDF(0, 3, 0);
	/* nothing saved yet: nothing written */
	pci_restore_state(&lx_pdev);
	KT_EXPECT_EQ(tb_count(LX_BROKER_CFG_WRITE), 0);

	tb_refuse(LX_BROKER_CFG_READ, 1, -1);	/* offset 0 fails silently */
	KT_EXPECT_EQ(pci_save_state(&lx_pdev), 0);
	KT_EXPECT(lx_pdev.state_saved);
	n = tb_calls_of(LX_BROKER_CFG_READ, c, 20);
	KT_EXPECT_EQ(n, 16);
	for (i = 0; i < 16 && i < n; i++) {
		KT_EXPECT_EQ(c[i].a1, i * 4);
		KT_EXPECT_EQ(c[i].a2, 4);
	}
	// The refused read is stored as all-ones while the save as a whole still returns 0. Offset 0
	// is not among the restored registers, so this value is never written back.
	KT_EXPECT_EQ(lx_pdev.saved_config_space[0], 0xFFFFFFFF);
	// The array is indexed by dword: entry 4 is offset 0x10, BAR 0, and entry 15 is offset 0x3c,
	// whose low byte 0x0b is the interrupt line.
	KT_EXPECT_EQ(lx_pdev.saved_config_space[4], 0xfeba0000);
	KT_EXPECT_EQ(lx_pdev.saved_config_space[15], 0x0000010b);

	// Only this byte is changed, yet all seven registers are expected to be written: restoring
	// does not skip those that already hold the saved value.
	tb_cfg(LX_BDF(0, 3, 0))[0x3c] = 0x00;
	pci_restore_state(&lx_pdev);
	n = tb_calls_of(LX_BROKER_CFG_WRITE, c, 20);
	KT_EXPECT_EQ(n, 7);
	for (i = 0; i < 7 && i < n; i++) {
		KT_EXPECT_EQ(c[i].a1, restore_order[i]);
		KT_EXPECT_EQ(c[i].a2, 4);
		KT_EXPECT_EQ((u32)c[i].a3, lx_pdev.saved_config_space[restore_order[i] / 4]);
	}
	KT_EXPECT_EQ(tb_cfg(LX_BDF(0, 3, 0))[0x3c], 0x0b);
	KT_EXPECT(lx_pdev.state_saved);
	kt_pci_reset();
}

KTEST_FN(pci_device_calls)
{
	struct pci_dev *d = &lx_pdev;
	struct tb_call c[4];

	fresh(0);
	tb_add_82574l(LX_BDF(0, 3, 0));
	lx_pdev_bdf = LX_BDF(0, 3, 0);
	// Starts in a low-power state so that the check for PCI_D0 proves that enabling changed it.
	d->current_state = PCI_D3hot;
	KT_EXPECT_EQ(pci_enable_device_mem(d), 0);
	KT_EXPECT_EQ(d->current_state, PCI_D0);
	KT_EXPECT_EQ(atomic_read(&d->enable_cnt), 1);
	KT_EXPECT_EQ(tb_calls_of(LX_BROKER_ENABLE, c, 4), 1);
	KT_EXPECT_EQ(c[0].a0, LX_BDF(0, 3, 0));
	tb_refuse(LX_BROKER_ENABLE, 1, -1);
	KT_EXPECT_EQ(pci_enable_device(d), -EIO);
	// A refused enable must leave the count at 1; otherwise the single pci_disable_device below
	// would not bring it back to 0.
	KT_EXPECT_EQ(atomic_read(&d->enable_cnt), 1);

	tb_refuse(LX_BROKER_ENABLE, 1, -1);	/* ignored by set_master */
	pci_set_master(d);
	KT_EXPECT(d->is_busmaster);
	pci_clear_master(d);
	KT_EXPECT(!d->is_busmaster);
	// Bus mastering is turned on again so that the next check shows pci_disable_device clearing
	// it.
	pci_set_master(d);
	pci_disable_device(d);
	KT_EXPECT(!d->is_busmaster);
	KT_EXPECT_EQ(atomic_read(&d->enable_cnt), 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_DISABLE), 2);

	// The same BARs are requested three times without a release in between and each request
	// succeeds, so requests here do not exclude one another.
	KT_EXPECT_EQ(pci_request_selected_regions_exclusive(d, 0xb, "x"), 0);
	KT_EXPECT_EQ(pci_request_selected_regions(d, 0xb, "x"), 0);
	KT_EXPECT_EQ(pci_request_regions(d, "x"), 0);
	pci_release_selected_regions(d, 0xb);
	pci_release_regions(d);
	KT_EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
	KT_EXPECT_EQ(pci_prepare_to_sleep(d), -EIO);
	KT_EXPECT(!pci_dev_run_wake(d));
	// In Linux, 1 from a resume means the device was already active. The idle and suspend requests
	// below are turned down, so the device stays active throughout.
	KT_EXPECT_EQ(__pm_runtime_resume(&d->dev, 0), 1);
	KT_EXPECT_EQ(__pm_runtime_idle(&d->dev, 0), -EAGAIN);
	KT_EXPECT_EQ(__pm_runtime_suspend(&d->dev, 0), -EAGAIN);
	KT_EXPECT_EQ(pm_schedule_suspend(&d->dev, 10), -EAGAIN);
	KT_EXPECT_EQ(device_set_wakeup_enable(&d->dev, true), 0);
	KT_EXPECT_EQ(device_wakeup_enable(&d->dev), 0);

	/* another pci_dev reaches the broker with no function */
	{
		static struct pci_dev other;

		tb_clear_calls();
		// Only lx_pdev has an address. For any other pci_dev the call is still passed on, carrying
		// LX_BDF_NONE, and the broker's refusal comes back as -EIO.
		KT_EXPECT_EQ(pci_enable_device_mem(&other), -EIO);
		KT_EXPECT_EQ(tb_calls_of(LX_BROKER_ENABLE, c, 4), 1);
		KT_EXPECT_EQ((unsigned int)c[0].a0, LX_BDF_NONE);
	}
	kt_pci_reset();
}

/* Memory-write-invalidate as Linux sets it: a cache line size the function
 * keeps (a multiple of 64 bytes, else 64 written), then the command bit. */
KTEST_FN(pci_mwi)
{
	// Sizes count dwords: 16 is 64 bytes and 32 is 128, both kept. 24 is 96 bytes, no multiple of
	// 64, so 16 is written in its place. In the last case that write is refused, and the command
	// bit must stay clear too.
	static const struct {
		unsigned char size;	/* PCI_CACHE_LINE_SIZE before, in dwords */
		int writes_refused;
		int rc;
		unsigned char size_after;
		int invalidate;
	} cases[] = {
		{ 0, 0, 0, 16, 1 },
		{ 16, 0, 0, 16, 1 },
		{ 32, 0, 0, 32, 1 },
		{ 24, 0, 0, 16, 1 },
		{ 0, 1, -EINVAL, 0, 0 },
	};
	struct pci_dev *d = &lx_pdev;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned char *cfg;
		int rc;

		fresh(0);
		tb_add_82574l(LX_BDF(0, 3, 0));
		lx_pdev_bdf = LX_BDF(0, 3, 0);
		cfg = tb_cfg(LX_BDF(0, 3, 0));
		cfg[PCI_CACHE_LINE_SIZE] = cases[i].size;
		if (cases[i].writes_refused)
			tb_refuse(LX_BROKER_CFG_WRITE, -1, -5);
		rc = pci_set_mwi(d);
		if (rc != cases[i].rc || cfg[PCI_CACHE_LINE_SIZE] != cases[i].size_after ||
		    !!(cfg[PCI_COMMAND] & PCI_COMMAND_INVALIDATE) != cases[i].invalidate)
			kt_fail(__FILE__, i, "pci_set_mwi");
	}
	/* cleared once; a second clear writes nothing */
	tb_refuse(LX_BROKER_CFG_WRITE, 0, 0);
	KT_EXPECT_EQ(pci_set_mwi(d), 0);
	tb_clear_calls();
	pci_clear_mwi(d);
	KT_EXPECT(!(tb_cfg(LX_BDF(0, 3, 0))[PCI_COMMAND] & PCI_COMMAND_INVALIDATE));
	pci_clear_mwi(d);
	KT_EXPECT_EQ(tb_count(LX_BROKER_CFG_WRITE), 1);
	kt_pci_reset();
}

/* binds and leaves everything in place for the caller to inspect */
int kt_pci_bind_and_keep(void);
// Returns 0 when registration succeeded and the probe ran exactly once, else 1, not an error code.
// The driver stays bound and registered, so the caller has to run kt_pci_reset() when done.
int kt_pci_bind_and_keep(void)
{
	fresh(0);
	tb_add_82574l(LX_BDF(1, 3, 0));
	return __pci_register_driver(&drv_82574l, THIS_MODULE, "kt") || probe_calls != 1;
}

/* While one driver is bound, another registration binds nothing: the one
 * record stays the bound driver's. Unregistering a bound driver that has
 * no remove() still unbinds it. */
KTEST_FN(pci_second_driver_while_bound)
{
	static struct pci_driver second = { .name = "kt-second", .id_table = ids_82574l, .probe = test_probe };
	static struct pci_driver noremove = { .name = "kt-noremove", .id_table = ids_82574l, .probe = test_probe };

	fresh(0);
	tb_add_82574l(LX_BDF(1, 3, 0));
	// A second matching function is free, so a lack of hardware cannot be the reason why the
	// second driver stays unbound.
	tb_add_82574l(LX_BDF(2, 5, 0));
	KT_EXPECT_EQ(__pci_register_driver(&drv_82574l, THIS_MODULE, "kt"), 0);
	KT_EXPECT(lx_bound_drv == &drv_82574l);
	tb_clear_calls();
	KT_EXPECT_EQ(__pci_register_driver(&second, THIS_MODULE, "kt"), 0);
	KT_EXPECT_EQ(tb_count(LX_BROKER_PCI_FIND), 0);
	KT_EXPECT_EQ(probe_calls, 1);
	KT_EXPECT(lx_bound_drv == &drv_82574l);
	KT_EXPECT(lx_pdev.dev.driver == &drv_82574l.driver);
	KT_EXPECT_EQ(lx_pci_driver_count(), 2);
	// Removing a registered driver that is not the bound one must leave the binding alone. It has
	// to go before drv_82574l does, so that noremove is the only candidate later on.
	pci_unregister_driver(&second);
	KT_EXPECT(lx_bound_drv == &drv_82574l);
	pci_unregister_driver(&drv_82574l);
	KT_EXPECT_EQ(remove_calls, 1);

	// The record is free again once the bound driver is gone, so this registration searches and
	// binds as the first one did.
	KT_EXPECT_EQ(__pci_register_driver(&noremove, THIS_MODULE, "kt"), 0);
	KT_EXPECT(lx_bound_drv == &noremove);
	pci_unregister_driver(&noremove);
	KT_EXPECT(lx_pci_bound_dev() == NULL);
	// Still the 1 from drv_82574l: noremove was unbound without any remove() call.
	KT_EXPECT_EQ(remove_calls, 1);
	kt_pci_reset();
}

/* configuration reads refused while binding leave all-ones, cut to each
 * field, and no capabilities */
KTEST_FN(pci_bind_with_failed_reads)
{
	fresh(0);
	tb_add_82574l(LX_BDF(0, 3, 0));
	tb_refuse(LX_BROKER_CFG_READ, -1, -1);
	KT_EXPECT_EQ(__pci_register_driver(&drv_82574l, THIS_MODULE, "kt"), 0);
	KT_EXPECT_EQ(lx_pdev.subsystem_vendor, 0xFFFF);
	KT_EXPECT_EQ(lx_pdev.subsystem_device, 0xFFFF);
	KT_EXPECT_EQ(lx_pdev.revision, 0xFF);
	// The class is the upper 24 bits of its dword, so all-ones shows as 0xFFFFFF. The header type
	// loses its top bit, the multi-function flag, which makes 0xFF into 0x7F.
	KT_EXPECT_EQ(lx_pdev.class, 0xFFFFFF);
	KT_EXPECT_EQ(lx_pdev.hdr_type, 0x7F);
	KT_EXPECT_EQ(lx_pdev.pcie_cap, 0);
	KT_EXPECT_EQ(lx_pdev.msi_cap, 0);
	KT_EXPECT_EQ(lx_pdev.msix_cap, 0);
	KT_EXPECT_EQ(lx_pdev.pm_cap, 0);
	/* the IDs come from the table entry, the BARs from BAR_READ */
	KT_EXPECT_EQ(lx_pdev.device, 0x10d3);
	KT_EXPECT_EQ(lx_pdev.resource[0].start, 0xfeba0000);
	// The failed reads do not stop the bind: the probe still runs, with a record that is partly
	// all-ones.
	KT_EXPECT_EQ(probe_calls, 1);
	pci_unregister_driver(&drv_82574l);
	kt_pci_reset();
}
