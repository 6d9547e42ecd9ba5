// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio: the ring's host side bridged to a TAP device that plays the host's eth0.
#include "vfio_host_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <memory>
#include <mutex>
#include <net/if_arp.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <lx_broker.h>
#include <lx_emul.h>

#include "cli.h"
#include "hints.h"
#include "ring_host.h"

namespace qor_vfio {

namespace {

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

long net_tx_wake(Host &h, unsigned q);

// The area a further ring of these features needs, all of it DMA memory.
uint64_t further_ring_bytes(unsigned features)
{
	return (features & LX_NET_F_BIG) ? LX_NET_MQ_BYTES : LX_NET_RING_BYTES;
}

// Opens a queue of the TAP name; -errno on failure, *step saying which
// one failed. With multi set the TAP gets (or must have) a queue per fd.
int tap_open(const char *name, bool vnet, bool multi, char *kernel_name, Trouble *step)
{
	*step = Trouble::tun_open;
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	*step = Trouble::tap_open;
	ifreq ifr = {};
	strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0);
	if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
		int e = errno;
		close(fd);
		return -e;
	}
	memcpy(kernel_name, ifr.ifr_name, IFNAMSIZ);  // the kernel ended it
	return fd;
}

// The queues a TAP has open, as its transmit queues in sysfs show them;
// 0 when that cannot be read.
unsigned tap_queues(const char *name)
{
	std::error_code ec;
	unsigned n = 0;
	for (const auto &e : std::filesystem::directory_iterator(std::string("/sys/class/net/") + name + "/queues", ec))
		n += e.path().filename().string().rfind("tx-", 0) == 0;
	return ec ? 0 : n;
}

// The rest of a ring's host side once its TAP queue is open: the ring
// answered, its pump, and for TX pull the wake eventfd.
long queue_start(Host &h, Host::NetQueue &nq, uintptr_t va, int fd, unsigned offered, unsigned supported,
		 bool further)
{
	nq.ring = std::make_unique<RingHost>(reinterpret_cast<void *>(va));
	nq.ring->init(offered, supported, further);
	// RX references must stay inside what the container made DMA-able
	nq.ring->set_ref_check([&h](uint64_t addr, unsigned n) { return dma_bytes(h, addr, n); });
	nq.pump = std::make_unique<TxPump>(*nq.ring, fd);
	if (nq.ring->features() & LX_NET_F_TX_PULL) {
		// the container's transmit thread reads the TAP itself
		nq.tx_kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (nq.tx_kick < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
			log_errno("NET_TX_WAIT's eventfd or a non-blocking TAP");
			if (nq.tx_kick >= 0)
				close(nq.tx_kick);
			nq.tx_kick = -1;
			nq.pump.reset();
			nq.ring.reset();
			close(fd);
			return kENODEV;
		}
	} else {
		nq.pump->start();
	}
	nq.tap = fd;
	return 0;
}

long net_attach(Host &h, uintptr_t va, uint32_t mac_lo, uint32_t mac_hi, unsigned offered)
{
	if (!va || va % LX_BROKER_PAGE)
		return kEINVAL;
	if (h.attached)
		return kEBUSY;
	// the host reads and writes the whole area, whatever it takes of it
	if (!dma_bytes(h, va, LX_NET_POSTED_BYTES)) {
		lx_log("[qor-vfio] NET_ATTACH: the ring is not inside one range of DMA memory granted to "
		       "the container; refused\n");
		return kEINVAL;
	}
	const char *name = options().tap.c_str();
	const bool vnet = offered & LX_NET_F_VNET_HDR;
	// A TAP of queues, one for each ring; one made without (a persistent
	// TAP) refuses that, and takes one queue only. One made with it
	// refuses a single-queue open, so even one ring opens it so.
	bool multi = true;
	char kname[IFNAMSIZ];
	Trouble step;
	int fd = tap_open(name, vnet, true, kname, &step);
	if (fd == -EINVAL && step == Trouble::tap_open) {
		multi = false;
		fd = tap_open(name, vnet, false, kname, &step);
		if (fd >= 0 && (offered & LX_NET_F_MQ)) {
			lx_log("[qor-vfio] TAP ");
			lx_log(kname);
			lx_log(" was not made multi-queue (ip tuntap add ... multi_queue); one ring\n");
		}
	}
	// a TAP of queues takes another opener as a further queue, where a
	// plain one would refuse it as busy: so is it then
	if (fd >= 0 && multi && tap_queues(kname) > 1) {
		close(fd);
		fd = -EBUSY;
	}
	if (fd < 0) {
		Facts why;
		why.err = -fd;
		if (step == Trouble::tap_open)
			why.tap = name;
		say_once(h.name, step, why);
		return kENODEV;
	}
	// the TAP plays the host's eth0: it carries the NIC's address, so the
	// NIC's unicast filter passes what the wire sends back to it
	unsigned char mac[6] = {static_cast<unsigned char>(mac_lo), static_cast<unsigned char>(mac_lo >> 8),
				static_cast<unsigned char>(mac_lo >> 16), static_cast<unsigned char>(mac_lo >> 24),
				static_cast<unsigned char>(mac_hi), static_cast<unsigned char>(mac_hi >> 8)};
	ifreq hw = {};
	memcpy(hw.ifr_name, kname, IFNAMSIZ);
	hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	memcpy(hw.ifr_hwaddr.sa_data, mac, 6);
	if (ioctl(fd, SIOCSIFHWADDR, &hw) < 0)
		log_errno("SIOCSIFHWADDR on the TAP");
	int off = 0;  // no carrier until NET_LINK says so
	if (ioctl(fd, TUNSETCARRIER, &off) < 0)
		log_errno("TUNSETCARRIER");

	unsigned supported = tap_offloads(fd, offered) | LX_NET_F_CONF;
	if (multi && options().rings > 1)
		supported |= LX_NET_F_MQ;
	if (options().copy)
		supported &= ~(LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED);

	Host::NetQueue &nq = h.net[0];
	if (long rc = queue_start(h, nq, va, fd, offered, supported, false); rc < 0)
		return rc;
	auto *area = reinterpret_cast<unsigned char *>(va);
	auto *ext = reinterpret_cast<lx_net_ring_ext *>(area + LX_NET_EXT_OFFSET);
	if (offered) {
		// the container names the host's side of the ring after it
		memcpy(ext->host_ifname, kname, sizeof(ext->host_ifname));
		ext->host_ifname[sizeof(ext->host_ifname) - 1] = 0;
	}
	if (nq.ring->features() & LX_NET_F_MQ) {
		h.net_given = std::min(options().rings, kMaxNetQueues);
		ext->queues = h.net_given;
	}
	nq.pump->set_source_drops(tap_drop_counter(kname));
	h.tap_name = kname;
	h.tap_vnet = vnet;
	if (nq.ring->features() & LX_NET_F_CONF) {
		auto *conf = reinterpret_cast<lx_net_conf *>(area + LX_NET_CONF_OFFSET);
		h.follow = std::make_unique<TapFollower>(conf, kname, options().multicast, [&h, ext] {
			conf_kick(h.net[0].ring->hdr(), ext, h.net[0].ring->features() & LX_NET_F_WAKE,
				  [&h] { net_tx_wake(h, 0); });
		});
		if (!h.follow->start())
			h.follow.reset();
	}
	h.net_queues.store(1, std::memory_order_release);
	h.attached = true;

	char ms[18];
	lx_fmt_mac(ms, mac);
	lx_log("[qor-vfio] ring attached to TAP ");
	lx_log(kname);
	lx_log(" (mac ");
	lx_log(ms);
	if (nq.ring->features()) {
		lx_log(", features ");
		lx_log_hex(nq.ring->features());
	}
	lx_log(")\n");
	return 0;
}

// Ring q on a TAP queue of its own, in order (1, 2, ...), with what ring
// 0 took at most: the link and the configuration stay with ring 0.
long net_attach_queue(Host &h, unsigned q, uintptr_t va, unsigned features)
{
	if (!h.attached)
		return kENODEV;
	const unsigned first = h.net[0].ring->features();
	// in order, and no more than ring 0's answer gave
	if (!(first & LX_NET_F_MQ) || q != h.net_queues.load(std::memory_order_acquire) || q >= h.net_given)
		return kEINVAL;
	features &= first & ~(LX_NET_F_CONF | LX_NET_F_TX_POSTED);
	if (!va || va % LX_BROKER_PAGE || !(features & LX_NET_F_MQ))
		return kEINVAL;
	if (!dma_bytes(h, va, further_ring_bytes(features))) {
		lx_log("[qor-vfio] NET_ATTACH_QUEUE: the ring is not inside one range of DMA memory granted to "
		       "the container; refused\n");
		return kEINVAL;
	}
	char kname[IFNAMSIZ];
	Trouble step;
	int fd = tap_open(h.tap_name.c_str(), h.tap_vnet, true, kname, &step);
	if (fd < 0) {
		errno = -fd;
		log_errno("a further queue of the TAP");
		return kENODEV;
	}
	Host::NetQueue &nq = h.net[q];
	if (long rc = queue_start(h, nq, va, fd, features, features, true); rc < 0)
		return rc;
	h.net_queues.store(q + 1, std::memory_order_release);
	lx_log("[qor-vfio] ring ");
	lx_log_u(q);
	lx_log(" attached to queue ");
	lx_log_u(q);
	lx_log(" of TAP ");
	lx_log_line(kname);
	return 0;
}

// The ring an op names; null when it is not attached.
Host::NetQueue *queue_of(Host &h, long q)
{
	if (!h.attached || q < 0 || static_cast<unsigned long>(q) >= h.net_queues.load(std::memory_order_acquire))
		return nullptr;
	return &h.net[q];
}

long net_link(Host &h, long up)
{
	if (!h.attached)
		return kENODEV;
	int on = up ? 1 : 0;
	if (up && h.follow)
		h.follow->link_up();
	// the carrier is the device's, whichever queue says so
	if (ioctl(h.net[0].tap, TUNSETCARRIER, &on) < 0) {
		log_errno("TUNSETCARRIER");
		return kEIO;
	}
	return 0;
}

// RX frames out to the TAP; the TX side may have room again. With
// LX_NET_F_KICK_TX a kick (not the tick) then reads what the TAP holds:
// the ACKs the stack queued inside those writes, for the caller to send.
long net_kick(Host::NetQueue &nq, bool kick)
{
	{
		std::lock_guard<std::mutex> l(nq.rx_m);
		nq.ring->rx_drain([&](const iovec *iov, unsigned n, unsigned) {
			if (writev(nq.tap, iov, static_cast<int>(n)) < 0 && errno != EIO)
				log_errno("write to the TAP");
		});
	}
	nq.pump->notify();
	if (kick && (nq.ring->features() & LX_NET_F_KICK_TX))
		return nq.pump->take();
	return 0;
}

// The transmit thread waits here for TX frames, which it reads itself.
long net_tx_wait(Host &h, unsigned seen, long q)
{
	Host::NetQueue *nq = queue_of(h, q);
	if (!nq || nq->tx_kick < 0)
		return kENODEV;
	return nq->pump->pull(&nq->ring->hdr()->tx_doorbell, seen, nq->tx_kick);
}

long net_tx_wake(Host &h, unsigned q)
{
	uint64_t one = 1;
	Host::NetQueue *nq = queue_of(h, q);
	if (!nq || nq->tx_kick < 0)
		return kENODEV;
	return write(nq->tx_kick, &one, sizeof one) == sizeof one ? 0 : kEIO;
}

}  // namespace

long op_net_attach(Host &h, long a0, long a1, long a2, long a3)
{
	return net_attach(h, static_cast<uintptr_t>(a0), static_cast<uint32_t>(a1), static_cast<uint32_t>(a2),
			  static_cast<unsigned>(a3));
}

long op_net_attach_queue(Host &h, long a0, long a1, long a2, long)
{
	if (a0 < 1)
		return kEINVAL;
	return net_attach_queue(h, static_cast<unsigned>(a0), static_cast<uintptr_t>(a1), static_cast<unsigned>(a2));
}

long op_net_link(Host &h, long a0, long, long, long)
{
	return net_link(h, a0);
}

long op_net_kick(Host &h, long a0, long, long, long)
{
	Host::NetQueue *nq = queue_of(h, a0);
	return nq ? net_kick(*nq, true) : kENODEV;
}

// the plain ring's tick, on ring 0, is the host's turn for every ring
long op_net_tick(Host &h, long, long, long, long)
{
	if (!h.attached)
		return kENODEV;
	unsigned n = h.net_queues.load(std::memory_order_acquire);
	for (unsigned q = 0; q < n; q++)
		net_kick(h.net[q], false);
	return 0;
}

long op_net_tx_wait(Host &h, long a0, long a1, long, long)
{
	return net_tx_wait(h, static_cast<unsigned>(a0), a1);
}

long op_net_tx_wake(Host &h, long a0, long, long, long)
{
	return a0 < 0 ? kENODEV : net_tx_wake(h, static_cast<unsigned>(a0));
}

}  // namespace qor_vfio
