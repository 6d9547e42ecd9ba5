// The broker ops on Linux:
//   PCI: sysfs finds the function, which must be bound to vfio-pci; its group
//        joins a type1v2 IOMMU container and the device fd serves config
//        space (pread/pwrite), BAR mmaps and interrupts.
//   DMA: reserved ranges are mapped into the IOMMU at IOVAs allocated here;
//        the IOVA is the bus address.
//   IRQ: one eventfd per vector; one thread waits on all of them and rings
//        the doorbell word of the vector (atomic add, shared futex wake).
//   NET: the ring's host side is a TAP device (QOR_TAP, default qor0).
#include "vfio_host.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/vfio.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/if_arp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <lx_broker.h>
#include <lx_emul.h>

#include "cli.h"
#include "hints.h"
#include "iova.h"
#include "irq_relay.h"
#include "ring_host.h"
#include "sysfs_pci.h"

namespace qor_vfio {

namespace {

constexpr long kENODEV = -19, kEINVAL = -22, kENOMEM = -12, kEBUSY = -16, kENOSYS = -38,
	       kEIO = -5, kEEXIST = -17;

void log_errno(const char *what)
{
	const char *why = strerror(errno);
	lx_log("[qor-vfio] ");
	lx_log(what);
	lx_log(": ");
	lx_log(why);
	lx_log("\n");
}

void log_bdf_name(const std::string &name)
{
	lx_log(name.c_str());
}

void log_hex4(unsigned v)
{
	static const char d[] = "0123456789abcdef";
	char s[5] = {d[(v >> 12) & 15], d[(v >> 8) & 15], d[(v >> 4) & 15], d[v & 15], 0};
	lx_log(s);
}

struct Dma {
	uint64_t iova;
	uint64_t bytes;
};

struct Host {
	std::mutex m;  // device, DMA and vector tables

	// the one opened function
	int container = -1, group = -1, device = -1;
	uint32_t bdf = LX_BDF_NONE;
	std::string name;
	vfio_region_info regions[VFIO_PCI_NUM_REGIONS] = {};
	unsigned irq_count[VFIO_PCI_NUM_IRQS] = {};

	IovaSpace iova;
	std::map<uintptr_t, Dma> dma;  // by va

	IrqRelay irq;
	int kind[LX_MAX_VECTORS] = {-1, -1, -1, -1, -1, -1, -1, -1};  // VFIO irq index per vector
	int msix_first = -1, msix_n = 0;

	// network
	std::mutex rx_m;  // one RX consumer at a time
	std::unique_ptr<RingHost> ring;
	std::unique_ptr<TxPump> pump;
	int tap = -1;
	std::atomic<bool> attached{false};  // ring, pump and tap are set

	PciFunction named_ids;  // --device: the named function, once looked up
};

Host &host()
{
	static Host *h = new Host;  // never destroyed: its threads outlive main
	return *h;
}

// ---- PCI ----

bool region_io(Host &h, unsigned index, uint64_t off, void *buf, size_t n, bool write)
{
	const vfio_region_info &r = h.regions[index];
	if (off + n > r.size)
		return false;
	ssize_t done = write ? pwrite(h.device, buf, n, r.offset + off)
			     : pread(h.device, buf, n, r.offset + off);
	return done == static_cast<ssize_t>(n);
}

long cfg_read(Host &h, uint64_t off, unsigned width)
{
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
	h.device = h.group = h.container = -1;
	h.bdf = LX_BDF_NONE;
}

// Opens the function through VFIO, or ends the process saying what is in
// the way: a function that matched but cannot be had is no "no device".
void open_device(Host &h, const PciFunction &f)
{
	Facts why;
	why.group = f.group;
	auto fail = [&](Trouble t, int err) {
		why.err = err;
		close_device(h);
		give_up(f.name, t, why);
	};
	if (f.group.empty())
		fail(Trouble::no_iommu_group, 0);
	h.container = open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
	if (h.container < 0)
		fail(Trouble::vfio_open, errno);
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
	if (ioctl(h.device, VFIO_DEVICE_GET_INFO, &di) < 0 || !(di.flags & VFIO_DEVICE_FLAGS_PCI) ||
	    di.num_regions <= VFIO_PCI_CONFIG_REGION_INDEX)
		fail(Trouble::device_open, ENODEV);
	for (unsigned i = 0; i < VFIO_PCI_NUM_REGIONS && i < di.num_regions; i++) {
		vfio_region_info &r = h.regions[i];
		r = {};
		r.argsz = sizeof r;
		r.index = i;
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
// driver asks for; a named function that is not to be had ends the process.
long find_named(Host &h, const std::string &want, unsigned vendor, unsigned device, unsigned skip)
{
	std::vector<PciFunction> all = scan_pci(sysfs_root());
	const PciFunction *f = nullptr;
	for (const PciFunction &g : all)
		if (g.name == want)
			f = &g;
	if (!f)
		give_up(want, Trouble::no_such_function, {});
	h.named_ids = *f;
	if (f->vendor != vendor || f->device != device || skip != 0)
		return kENODEV;
	if (f->driver != "vfio-pci") {
		Facts why;
		why.driver = f->driver;
		give_up(f->name, Trouble::bound_elsewhere, why);
	}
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
	if (h.device >= 0)
		return h.name == m.chosen->name ? static_cast<long>(h.bdf) : kEBUSY;
	open_device(h, *m.chosen);
	return h.bdf;
}

// ---- DMA ----

long dma_alloc(Host &h, uintptr_t va, long pages, long bits)
{
	if (h.container < 0)
		return kENODEV;
	if (va % 4096 || pages <= 0 || pages > (1l << 30) || bits < 12 || bits > 64)
		return kEINVAL;
	if (h.dma.count(va))
		return kEEXIST;
	uint64_t bytes = static_cast<uint64_t>(pages) * 4096;
	std::optional<uint64_t> iova = h.iova.alloc(bytes, static_cast<unsigned>(bits));
	if (!iova) {
		lx_log("[qor-vfio] DMA_ALLOC: no room for ");
		lx_log_u(static_cast<unsigned long>(pages));
		lx_log(" pages below 2^");
		lx_log_u(static_cast<unsigned long>(bits));
		lx_log("\n");
		return kENOMEM;
	}
	vfio_iommu_type1_dma_map map = {};
	map.argsz = sizeof map;
	map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
	map.vaddr = va;
	map.iova = *iova;
	map.size = bytes;
	if (ioctl(h.container, VFIO_IOMMU_MAP_DMA, &map) < 0) {
		// pinned pages count against RLIMIT_MEMLOCK (unless CAP_IPC_LOCK)
		Facts why;
		why.err = errno;
		rlimit lim = {};
		getrlimit(RLIMIT_MEMLOCK, &lim);
		why.memlock_cur = lim.rlim_cur;
		why.memlock_unlimited = lim.rlim_cur == RLIM_INFINITY;
		say_once(h.name, Trouble::dma_pin, why);
		h.iova.free(*iova);
		return -why.err;
	}
	h.dma[va] = {*iova, bytes};
	return static_cast<long>(*iova);
}

long dma_free(Host &h, uintptr_t va)
{
	auto it = h.dma.find(va);
	if (it == h.dma.end())
		return kEINVAL;
	vfio_iommu_type1_dma_unmap un = {};
	un.argsz = sizeof un;
	un.iova = it->second.iova;
	un.size = it->second.bytes;
	if (ioctl(h.container, VFIO_IOMMU_UNMAP_DMA, &un) < 0)
		log_errno("VFIO_IOMMU_UNMAP_DMA");
	h.iova.free(it->second.iova);
	h.dma.erase(it);
	return 0;
}

// ---- interrupts ----

bool set_irqs(Host &h, unsigned index, unsigned count, const int *fds)
{
	std::vector<unsigned char> buf(sizeof(vfio_irq_set) + count * sizeof(int32_t));
	auto *s = reinterpret_cast<vfio_irq_set *>(buf.data());
	s->argsz = static_cast<uint32_t>(buf.size());
	s->flags = VFIO_IRQ_SET_ACTION_TRIGGER |
		   (count ? VFIO_IRQ_SET_DATA_EVENTFD : VFIO_IRQ_SET_DATA_NONE);
	s->index = index;
	s->start = 0;
	s->count = count;
	if (count)
		memcpy(s->data, fds, count * sizeof(int32_t));
	if (ioctl(h.device, VFIO_DEVICE_SET_IRQS, s) < 0) {
		log_errno("VFIO_DEVICE_SET_IRQS");
		return false;
	}
	return true;
}

void release_vectors(Host &h, int first, int n)
{
	for (int v = first; v < first + n; v++) {
		h.irq.remove(static_cast<unsigned>(v));
		h.kind[v] = -1;
	}
}

// vectors first..first+n-1 get fresh eventfds watched by the relay thread
bool grab_vectors(Host &h, int first, int n, int kind, int *fds)
{
	for (int i = 0; i < n; i++) {
		fds[i] = h.irq.add(static_cast<unsigned>(first + i));
		if (fds[i] < 0) {
			log_errno("eventfd for a vector");
			release_vectors(h, first, i);
			return false;
		}
		h.kind[first + i] = kind;
	}
	return true;
}

long msi_alloc(Host &h)
{
	if (h.irq_count[VFIO_PCI_MSI_IRQ_INDEX] == 0)
		return kENODEV;
	if (h.msix_n > 0)
		return kEBUSY;
	for (int v = 0; v < LX_MAX_VECTORS; v++)
		if (h.kind[v] == VFIO_PCI_MSI_IRQ_INDEX)
			return kEBUSY;  // vfio-pci signals one MSI vector
	int v = 0;
	while (v < LX_MAX_VECTORS && h.kind[v] >= 0)
		v++;
	if (v == LX_MAX_VECTORS)
		return kENOMEM;
	int fd;
	if (!grab_vectors(h, v, 1, VFIO_PCI_MSI_IRQ_INDEX, &fd))
		return kENOMEM;
	if (!set_irqs(h, VFIO_PCI_MSI_IRQ_INDEX, 1, &fd)) {
		release_vectors(h, v, 1);
		return kEIO;
	}
	return v;
}

long msi_free(Host &h, long v)
{
	if (v < 0 || v >= LX_MAX_VECTORS || h.kind[v] != VFIO_PCI_MSI_IRQ_INDEX)
		return kEINVAL;
	set_irqs(h, VFIO_PCI_MSI_IRQ_INDEX, 0, nullptr);
	release_vectors(h, static_cast<int>(v), 1);
	return 0;
}

long msix_alloc(Host &h, long wanted)
{
	if (wanted <= 0)
		return kEINVAL;
	if (h.irq_count[VFIO_PCI_MSIX_IRQ_INDEX] == 0)
		return kENODEV;
	if (h.msix_n > 0)
		return kEBUSY;
	for (int v = 0; v < LX_MAX_VECTORS; v++)
		if (h.kind[v] >= 0)
			return kEBUSY;  // MSI and MSI-X exclude each other
	long n = std::min<long>({wanted, h.irq_count[VFIO_PCI_MSIX_IRQ_INDEX], LX_MAX_VECTORS});
	int fds[LX_MAX_VECTORS];
	if (!grab_vectors(h, 0, static_cast<int>(n), VFIO_PCI_MSIX_IRQ_INDEX, fds))
		return kENOMEM;
	if (!set_irqs(h, VFIO_PCI_MSIX_IRQ_INDEX, static_cast<unsigned>(n), fds)) {
		release_vectors(h, 0, static_cast<int>(n));
		return kEIO;
	}
	h.msix_first = 0;
	h.msix_n = static_cast<int>(n);
	return h.msix_first;
}

long msix_free(Host &h)
{
	if (h.msix_n == 0)
		return kEINVAL;
	set_irqs(h, VFIO_PCI_MSIX_IRQ_INDEX, 0, nullptr);
	release_vectors(h, h.msix_first, h.msix_n);
	h.msix_first = -1;
	h.msix_n = 0;
	return 0;
}

// ---- network ----

// The TAP's own count of frames it dropped because nobody read them.
std::function<uint64_t()> tap_drop_counter(const char *name)
{
	std::string path = std::string("/sys/class/net/") + name + "/statistics/tx_dropped";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	return [fd]() -> uint64_t {
		char b[32] = {};
		ssize_t n = pread(fd, b, sizeof b - 1, 0);
		return n > 0 ? strtoull(b, nullptr, 10) : 0;
	};
}

// The ring features the TAP can carry: per-frame metadata needs
// IFF_VNET_HDR, and each offload the matching TUNSETOFFLOAD flag.
unsigned tap_offloads(int fd, unsigned offered)
{
	unsigned f = kRingFeatures & ~LX_NET_F_OFFLOADS;
	if (!(offered & LX_NET_F_VNET_HDR))
		return f;
	unsigned tun = 0;
	if (offered & LX_NET_F_CSUM) {
		tun |= TUN_F_CSUM;
		if (offered & LX_NET_F_TSO4)
			tun |= TUN_F_TSO4;
		if (offered & LX_NET_F_TSO6)
			tun |= TUN_F_TSO6;
	}
	if (tun && ioctl(fd, TUNSETOFFLOAD, tun) < 0) {
		log_errno("TUNSETOFFLOAD");
		return f;
	}
	if (tun & TUN_F_CSUM)
		f |= LX_NET_F_CSUM;
	if (tun & TUN_F_TSO4)
		f |= LX_NET_F_TSO4;
	if (tun & TUN_F_TSO6)
		f |= LX_NET_F_TSO6;
	return f;
}

long net_attach(Host &h, uintptr_t va, uint32_t mac_lo, uint32_t mac_hi, unsigned offered)
{
	if (!va || va % 4096)
		return kEINVAL;
	if (h.attached)
		return kEBUSY;
	const char *name = options().tap.c_str();
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		Facts why;
		why.err = errno;
		say_once(h.name, Trouble::tun_open, why);
		return kENODEV;
	}
	ifreq ifr = {};
	strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI | ((offered & LX_NET_F_VNET_HDR) ? IFF_VNET_HDR : 0);
	if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
		Facts why;
		why.err = errno;
		why.tap = name;
		say_once(h.name, Trouble::tap_open, why);
		close(fd);
		return kENODEV;
	}
	// the TAP plays the host's eth0: it carries the NIC's address, so the
	// NIC's unicast filter passes what the wire sends back to it
	unsigned char mac[6] = {static_cast<unsigned char>(mac_lo), static_cast<unsigned char>(mac_lo >> 8),
				static_cast<unsigned char>(mac_lo >> 16), static_cast<unsigned char>(mac_lo >> 24),
				static_cast<unsigned char>(mac_hi), static_cast<unsigned char>(mac_hi >> 8)};
	ifreq hw = {};
	strncpy(hw.ifr_name, ifr.ifr_name, IFNAMSIZ - 1);
	hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	memcpy(hw.ifr_hwaddr.sa_data, mac, 6);
	if (ioctl(fd, SIOCSIFHWADDR, &hw) < 0)
		log_errno("SIOCSIFHWADDR on the TAP");
	int off = 0;  // no carrier until NET_LINK says so
	if (ioctl(fd, TUNSETCARRIER, &off) < 0)
		log_errno("TUNSETCARRIER");

	unsigned supported = tap_offloads(fd, offered);

	h.tap = fd;
	h.ring = std::make_unique<RingHost>(reinterpret_cast<void *>(va));
	h.ring->init(offered, supported);
	h.pump = std::make_unique<TxPump>(*h.ring, fd);
	h.pump->set_source_drops(tap_drop_counter(ifr.ifr_name));
	h.pump->start();
	h.attached = true;

	static const char d[] = "0123456789abcdef";
	char ms[18];
	for (int i = 0; i < 6; i++) {
		ms[i * 3] = d[mac[i] >> 4];
		ms[i * 3 + 1] = d[mac[i] & 15];
		ms[i * 3 + 2] = i == 5 ? 0 : ':';
	}
	lx_log("[qor-vfio] ring attached to TAP ");
	lx_log(ifr.ifr_name);
	lx_log(" (mac ");
	lx_log(ms);
	if (h.ring->features()) {
		lx_log(", features ");
		lx_log_hex(h.ring->features());
	}
	lx_log(")\n");
	return 0;
}

long net_link(Host &h, long up)
{
	if (!h.attached)
		return kENODEV;
	int on = up ? 1 : 0;
	if (ioctl(h.tap, TUNSETCARRIER, &on) < 0) {
		log_errno("TUNSETCARRIER");
		return kEIO;
	}
	return 0;
}

// RX frames out to the TAP; the TX side may have room again
long net_kick(Host &h)
{
	if (!h.attached)
		return kENODEV;
	{
		std::lock_guard<std::mutex> l(h.rx_m);
		h.ring->rx_drain([&](const iovec *iov, unsigned n, unsigned) {
			if (writev(h.tap, iov, static_cast<int>(n)) < 0 && errno != EIO)
				log_errno("write to the TAP");
		});
	}
	h.pump->notify();
	return 0;
}

}  // namespace

void check_named_device()
{
	Host &h = host();
	// a thread still inside a broker call at exit is left alone
	std::unique_lock<std::mutex> l(h.m, std::try_to_lock);
	if (!l.owns_lock() || options().device.empty() || h.device >= 0 || h.named_ids.name.empty())
		return;
	char ids[10];
	snprintf(ids, sizeof ids, "%04x:%04x", h.named_ids.vendor, h.named_ids.device);
	Facts why;
	why.ids = ids;
	give_up(h.named_ids.name, Trouble::not_a_match, why);
}

const char *sysfs_root()
{
	const char *r = getenv("QOR_SYSFS");
	return r && *r ? r : "/sys";
}

}  // namespace qor_vfio

using namespace qor_vfio;

extern "C" long lx_broker_host_call(long op, long a0, long a1, long a2, long a3)
{
	Host &h = host();
	switch (op) {
	case LX_BROKER_QUERY:
		if (a0 == 0)
			return 0;
		if (a0 >= 1 && a0 <= LX_MAX_VECTORS)
			return static_cast<long>(h.irq.count(static_cast<unsigned>(a0 - 1)));
		return kEINVAL;
	case LX_BROKER_NET_RX_KICK:
	case LX_BROKER_NET_TICK:
		return net_kick(h);
	case LX_BROKER_NET_LINK:
		return net_link(h, a0);
	case LX_BROKER_IRQ_WAIT:
		// blocks: outside the host's lock
		if (a0 < 0 || a0 >= LX_MAX_VECTORS)
			return kEINVAL;
		return h.irq.wait(static_cast<unsigned>(a0), static_cast<unsigned>(a1));
	case LX_BROKER_IRQ_WAKE:
		if (a0 < 0 || a0 >= LX_MAX_VECTORS)
			return kEINVAL;
		h.irq.wake(static_cast<unsigned>(a0));
		return 0;
	default:
		break;
	}

	std::lock_guard<std::mutex> l(h.m);
	if (op == LX_BROKER_PCI_FIND)
		return pci_find(h, static_cast<unsigned>(a0), static_cast<unsigned>(a1),
				static_cast<unsigned>(a2));
	if (op == LX_BROKER_DMA_ALLOC)
		return dma_alloc(h, static_cast<uintptr_t>(a0), a1, a2);
	if (op == LX_BROKER_DMA_FREE)
		return dma_free(h, static_cast<uintptr_t>(a0));
	if (op == LX_BROKER_IRQ_PAGE) {
		if (!a0 || a0 % 4096)
			return kEINVAL;
		h.irq.set_doorbell(reinterpret_cast<volatile unsigned int *>(a0));
		return 0;
	}
	if (op == LX_BROKER_MSI_FREE)
		return msi_free(h, a0);
	if (op == LX_BROKER_NET_ATTACH)
		return net_attach(h, static_cast<uintptr_t>(a0), static_cast<uint32_t>(a1),
				  static_cast<uint32_t>(a2), static_cast<unsigned>(a3));

	// the rest name the function by its bdf
	if (h.device < 0 || static_cast<uint32_t>(a0) != h.bdf)
		return kENODEV;
	switch (op) {
	case LX_BROKER_CFG_READ:
		return cfg_read(h, static_cast<uint64_t>(a1), static_cast<unsigned>(a2));
	case LX_BROKER_CFG_WRITE:
		return cfg_write(h, static_cast<uint64_t>(a1), static_cast<unsigned>(a2),
				 static_cast<uint32_t>(a3));
	case LX_BROKER_BAR_READ:
		if (a1 < 0 || a1 > 5)
			return kEINVAL;
		return cfg_read(h, 0x10 + 4 * static_cast<uint64_t>(a1), 4);
	case LX_BROKER_BAR_SIZE:
		if (a1 < 0 || a1 > 5)
			return kEINVAL;
		return static_cast<long>(h.regions[VFIO_PCI_BAR0_REGION_INDEX + a1].size);
	case LX_BROKER_ENABLE: {
		long cmd = cfg_read(h, 0x04, 2);
		if (cmd < 0)
			return cmd;
		// vfio-pci leaves bus mastering off
		return cfg_write(h, 0x04, 2, static_cast<uint32_t>(cmd) | 0x6);
	}
	case LX_BROKER_DISABLE: {
		long cmd = cfg_read(h, 0x04, 2);
		if (cmd < 0)
			return cmd;
		return cfg_write(h, 0x04, 2, static_cast<uint32_t>(cmd) & ~0x4u);
	}
	case LX_BROKER_MAP_BAR: {
		if (a1 < 0 || a1 > 5 || !a2 || a2 % 4096 || a3 <= 0)
			return kEINVAL;
		const vfio_region_info &r = h.regions[VFIO_PCI_BAR0_REGION_INDEX + a1];
		uint64_t room = (r.size + 4095) & ~4095ull;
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
	case LX_BROKER_MSI_ALLOC:
		return msi_alloc(h);
	case LX_BROKER_MSIX_ALLOC:
		return msix_alloc(h, a1);
	case LX_BROKER_MSIX_FREE:
		return msix_free(h);
	case LX_BROKER_MSIX_COUNT:
		return h.msix_n;
	default:
		return kENOSYS;
	}
}
