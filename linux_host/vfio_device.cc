// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio: the PCI function through sysfs and VFIO (find, open, config space, BARs).
#include "vfio_host.h"
#include "vfio_host_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/pci_regs.h>
#include <linux/vfio.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <lx_broker.h>
#include <lx_emul.h>

#include "cli.h"
#include "hints.h"
#include "sysfs_pci.h"

namespace qor_vfio {

namespace {

// Offsets are relative to the region; r.offset is where VFIO places that region in the device
// descriptor. The region table is filled by open_device.
bool region_io(Host &h, unsigned index, uint64_t off, void *buf, size_t n, bool write)
{
	const vfio_region_info &r = h.regions[index];
	if (off + n > r.size)
		return false;
	ssize_t done = write ? pwrite(h.device, buf, n, r.offset + off)
			     : pread(h.device, buf, n, r.offset + off);
	// A short transfer counts as a failure, so a caller does not take a partly filled buffer for a
	// register value.
	return done == static_cast<ssize_t>(n);
}

long cfg_read(Host &h, uint64_t off, unsigned width)
{
	// Narrow reads fill only the first bytes, so the rest must start at zero. The bytes 06 04 read
	// with width 2 give 0x0406. With a 64-bit long, a 4-byte 0xffffffff stays positive and cannot
	// be mistaken for a negative error code.
	uint32_t v = 0;
	if ((width != 1 && width != 2 && width != 4) ||
	    !region_io(h, VFIO_PCI_CONFIG_REGION_INDEX, off, &v, width, false))
		return kEIO;
	return v;  // little-endian host: the low bytes hold the value
}

long cfg_write(Host &h, uint64_t off, unsigned width, uint32_t v)
{
	if ((width != 1 && width != 2 && width != 4) ||
	    !region_io(h, VFIO_PCI_CONFIG_REGION_INDEX, off, &v, width, true))
		return kEIO;
	return 0;
}

void close_device(Host &h)
{
	if (h.device >= 0)
		close(h.device);
	if (h.group >= 0)
		close(h.group);
	if (h.container >= 0)
		close(h.container);
	// The -1 values make a second call harmless and tell pci_find and find_named that no function
	// is open.
	h.device = h.group = h.container = -1;
	h.bdf = LX_BDF_NONE;
}

// Opens the function through VFIO, or ends the process saying what is in
// the way: a function that matched but cannot be had is no "no device".
void open_device(Host &h, const PciFunction &f)
{
	Facts why;
	why.group = f.group;
	// The error number comes in as an argument, so it is saved before the close calls can change
	// errno. No return follows the uses of fail below: the steps after them count on give_up
	// ending the process.
	auto fail = [&](Trouble t, int err) {
		why.err = err;
		close_device(h);
		give_up(f.name, t, why);
	};
	if (f.group.empty())
		fail(Trouble::no_iommu_group, 0);
	// VFIO dictates the order from here on: a group must be in the container before the IOMMU type
	// can be set, and the type must be set before the group hands out a device descriptor.
	h.container = open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
	if (h.container < 0)
		fail(Trouble::vfio_open, errno);
	// The extension check answers 0 for unsupported and a negative value for an error, hence the
	// test for <= 0.
	if (ioctl(h.container, VFIO_GET_API_VERSION) != VFIO_API_VERSION ||
	    ioctl(h.container, VFIO_CHECK_EXTENSION, VFIO_TYPE1v2_IOMMU) <= 0)
		fail(Trouble::no_type1v2, 0);
	const std::string gpath = "/dev/vfio/" + f.group;
	h.group = open(gpath.c_str(), O_RDWR | O_CLOEXEC);
	if (h.group < 0)
		fail(Trouble::group_open, errno);
	vfio_group_status st = {};
	st.argsz = sizeof st;
	if (ioctl(h.group, VFIO_GROUP_GET_STATUS, &st) < 0)
		fail(Trouble::group_setup, errno);
	// A group is viable only when no member is held by a driver that VFIO cannot share it with.
	// sysfs is scanned again here to name the functions in the way.
	if (!(st.flags & VFIO_GROUP_FLAGS_VIABLE)) {
		why.holders = group_holders(scan_pci(sysfs_root()), f.group);
		fail(Trouble::group_not_viable, 0);
	}
	if (ioctl(h.group, VFIO_GROUP_SET_CONTAINER, &h.container) < 0 ||
	    ioctl(h.container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU) < 0)
		fail(Trouble::group_setup, errno);
	h.device = ioctl(h.group, VFIO_GROUP_GET_DEVICE_FD, f.name.c_str());
	if (h.device < 0)
		fail(Trouble::device_open, errno);
	vfio_device_info di = {};
	di.argsz = sizeof di;
	// cfg_read and cfg_write use the config region, so a device reporting too few regions to
	// include it is refused. The ioctl may have succeeded, leaving no useful errno, so ENODEV is
	// given instead.
	if (ioctl(h.device, VFIO_DEVICE_GET_INFO, &di) < 0 || !(di.flags & VFIO_DEVICE_FLAGS_PCI) ||
	    di.num_regions <= VFIO_PCI_CONFIG_REGION_INDEX)
		fail(Trouble::device_open, ENODEV);
	for (unsigned i = 0; i < VFIO_PCI_NUM_REGIONS && i < di.num_regions; i++) {
		vfio_region_info &r = h.regions[i];
		r = {};
		r.argsz = sizeof r;
		r.index = i;
		// Size 0 marks a region that could not be queried; op_bar_size then reports 0 for such a
		// BAR.
		if (ioctl(h.device, VFIO_DEVICE_GET_REGION_INFO, &r) < 0)
			r.size = 0;
	}
	for (unsigned i = 0; i < VFIO_PCI_NUM_IRQS && i < di.num_irqs; i++) {
		vfio_irq_info ii = {};
		ii.argsz = sizeof ii;
		ii.index = i;
		h.irq_count[i] = ioctl(h.device, VFIO_DEVICE_GET_IRQ_INFO, &ii) < 0 ? 0 : ii.count;
	}

	// the usable IOVA ranges (the MSI window is a hole in them)
	std::vector<unsigned char> buf(sizeof(vfio_iommu_type1_info));
	// When the capability list does not fit, the kernel puts the size it needs into argsz. The
	// buffer grows to that size and the call is repeated, with at most four tries. The pointer is
	// taken and argsz set anew on each pass, because the resize may move the buffer.
	for (int tries = 0; tries < 4; tries++) {
		auto *info = reinterpret_cast<vfio_iommu_type1_info *>(buf.data());
		info->argsz = static_cast<uint32_t>(buf.size());
		if (ioctl(h.container, VFIO_IOMMU_GET_INFO, info) < 0)
			fail(Trouble::group_setup, errno);
		if (info->argsz <= buf.size())
			break;
		buf.resize(info->argsz);
	}
	h.iova.set_usable(parse_iova_ranges(buf.data(), buf.size()));

	// The address and name are set only after every step has worked. pci_find compares the name
	// when it is asked again.
	h.bdf = f.bdf();
	h.name = f.name;
	lx_log("[qor-vfio] opened ");
	log_bdf_name(f.name);
	lx_log(" through /dev/vfio/");
	lx_log(f.group.c_str());
	lx_log(" (type1v2 IOMMU; usable IOVA");
	for (const IovaRange &r : h.iova.usable()) {
		lx_log(" ");
		lx_log_hex(r.start);
		lx_log("-");
		lx_log_hex(r.end);
	}
	lx_log(")\n");
}

// --device: only the named function is handed out, for each of its IDs the
// driver asks for (LX_PCI_ANY matching any, as without --device); a named
// function that is not to be had ends the process.
long find_named(Host &h, const std::string &want, unsigned vendor, unsigned device, unsigned skip)
{
	std::vector<PciFunction> all = scan_pci(sysfs_root());
	const PciFunction *f = nullptr;
	for (const PciFunction &g : all)
		if (g.name == want)
			f = &g;
	if (!f)
		give_up(want, Trouble::no_such_function, {});
	// Recorded before the IDs are compared: a driver asks for its IDs one pair at a time, and a
	// mismatch is refused silently. If 0000:00:1a.0 is 8086:15b8 and only 10d3 and 10d4 are asked
	// for, check_named_device can still say why nothing was opened.
	h.named_ids = *f;
	// There is just one candidate, so any skip above 0 has already passed it.
	if ((vendor != LX_PCI_ANY && f->vendor != vendor) || (device != LX_PCI_ANY && f->device != device) ||
	    skip != 0)
		return kENODEV;
	if (f->driver != "vfio-pci") {
		Facts why;
		why.driver = f->driver;
		give_up(f->name, Trouble::bound_elsewhere, why);
	}
	// A driver may ask again with another pair that matches, such as a wildcard; it gets the same
	// address without a second open.
	if (h.device < 0)
		open_device(h, *f);
	return h.bdf;
}

long pci_find(Host &h, unsigned vendor, unsigned device, unsigned skip)
{
	if (!options().device.empty())
		return find_named(h, options().device, vendor, device, skip);
	std::vector<PciFunction> all = scan_pci(sysfs_root());
	PciMatch m = match_pci(all, vendor, device, skip);
	// Reported before looking at chosen, so the user learns of functions held elsewhere both when
	// another one is taken and when none is.
	for (const PciFunction *f : m.unbound) {
		lx_log("[qor-vfio] ");
		log_bdf_name(f->name);
		lx_log(" (");
		log_hex4(vendor);
		lx_log(":");
		log_hex4(device);
		lx_log(") is ");
		if (f->driver.empty()) {
			lx_log("bound to no driver");
		} else {
			lx_log("bound to ");
			lx_log(f->driver.c_str());
		}
		lx_log(", not to vfio-pci; not using it. Bind it with: qor-devbind bind ");
		log_bdf_name(f->name);
		lx_log("\n");
	}
	if (!m.chosen)
		return kENODEV;
	// The host holds one function at a time. Finding the same one again returns its address, and a
	// different one is refused as busy.
	if (h.device >= 0)
		return h.name == m.chosen->name ? static_cast<long>(h.bdf) : kEBUSY;
	open_device(h, *m.chosen);
	return h.bdf;
}

}  // namespace

long op_pci_find(Host &h, long a0, long a1, long a2, long)
{
	return pci_find(h, static_cast<unsigned>(a0), static_cast<unsigned>(a1), static_cast<unsigned>(a2));
}

// The first argument is ignored, here and in the other operations on an open function, because the
// host has only one.
long op_cfg_read(Host &h, long, long a1, long a2, long)
{
	return cfg_read(h, static_cast<uint64_t>(a1), static_cast<unsigned>(a2));
}

long op_cfg_write(Host &h, long, long a1, long a2, long a3)
{
	return cfg_write(h, static_cast<uint64_t>(a1), static_cast<unsigned>(a2), static_cast<uint32_t>(a3));
}

long op_bar_read(Host &h, long, long a1, long, long)
{
	if (a1 < 0 || a1 > 5)
		return kEINVAL;
	// BAR registers are 4 bytes apart from offset 0x10, so BAR 2 is read at 0x18. The value is the
	// raw register, with its type bits in the low end.
	return cfg_read(h, PCI_BASE_ADDRESS_0 + 4 * static_cast<uint64_t>(a1), 4);
}

long op_bar_size(Host &h, long, long a1, long, long)
{
	if (a1 < 0 || a1 > 5)
		return kEINVAL;
	// The size comes from what VFIO reported at open, so the register need not be probed by
	// writing to it.
	return static_cast<long>(h.regions[VFIO_PCI_BAR0_REGION_INDEX + a1].size);
}

long op_enable(Host &h, long, long, long, long)
{
	// Read first, so that the other command bits survive: 0x0400 becomes 0x0406. A negative result
	// is an error and must not be written back as a register value.
	long cmd = cfg_read(h, PCI_COMMAND, 2);
	if (cmd < 0)
		return cmd;
	// vfio-pci leaves bus mastering off
	return cfg_write(h, PCI_COMMAND, 2, static_cast<uint32_t>(cmd) | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
}

long op_disable(Host &h, long, long, long, long)
{
	long cmd = cfg_read(h, PCI_COMMAND, 2);
	if (cmd < 0)
		return cmd;
	// Only bus mastering is cleared, which stops the device's DMA. Memory decoding stays as it
	// was: 0x0406 becomes 0x0402.
	return cfg_write(h, PCI_COMMAND, 2, static_cast<uint32_t>(cmd) & ~static_cast<uint32_t>(PCI_COMMAND_MASTER));
}

// Maps a BAR at the address the caller chose. MAP_FIXED replaces whatever was mapped there and
// needs a page-aligned address, hence the checks on a2.
long op_map_bar(Host &h, long, long a1, long a2, long a3)
{
	if (a1 < 0 || a1 > 5 || !a2 || a2 % LX_BROKER_PAGE || a3 <= 0)
		return kEINVAL;
	const vfio_region_info &r = h.regions[VFIO_PCI_BAR0_REGION_INDEX + a1];
	// Rounded up to whole pages, since a mapping covers whole pages: with 4096-byte pages a BAR of
	// 0x1080 bytes allows a length up to 0x2000. The mask works only for a page size that is a
	// power of two.
	uint64_t room = (r.size + LX_BROKER_PAGE - 1) & ~static_cast<uint64_t>(LX_BROKER_PAGE - 1);
	if (!(r.flags & VFIO_REGION_INFO_FLAG_MMAP) || static_cast<uint64_t>(a3) > room) {
		lx_log("[qor-vfio] MAP_BAR: BAR ");
		lx_log_u(static_cast<unsigned long>(a1));
		lx_log(" cannot be mapped whole\n");
		return kEINVAL;
	}
	void *p = mmap(reinterpret_cast<void *>(a2), static_cast<size_t>(a3), PROT_READ | PROT_WRITE,
		       MAP_SHARED | MAP_FIXED, h.device, static_cast<off_t>(r.offset));
	if (p == MAP_FAILED) {
		log_errno("mmap of a BAR");
		return kEIO;
	}
	return 0;
}

void check_named_device()
{
	Host &h = host();
	// a thread still inside a broker call at exit is left alone
	std::unique_lock<std::mutex> l(h.m, std::try_to_lock);
	// There is something to report only if --device was given, a find saw that function, and it
	// was not opened. An empty name means that no find got as far as recording it.
	if (!l.owns_lock() || options().device.empty() || h.device >= 0 || h.named_ids.name.empty())
		return;
	// Four hex digits, a colon, four more and the terminator make exactly 10 bytes.
	char ids[10];
	snprintf(ids, sizeof ids, "%04x:%04x", h.named_ids.vendor, h.named_ids.device);
	Facts why;
	why.ids = ids;
	give_up(h.named_ids.name, Trouble::not_a_match, why);
}


const char *sysfs_root()
{
	const char *r = getenv("QOR_SYSFS");
	// A variable that is set but empty counts as unset. It is read on each call, so a test can
	// point each scan at a tree of its own.
	return r && *r ? r : "/sys";
}

}  // namespace qor_vfio
