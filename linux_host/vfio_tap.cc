// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio: the ring's host side bridged to a TAP device that plays the host's eth0.
#include "vfio_host_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

long net_tx_wake(Host &h);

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
	memcpy(hw.ifr_name, ifr.ifr_name, IFNAMSIZ);  // the kernel ended it
	hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	memcpy(hw.ifr_hwaddr.sa_data, mac, 6);
	if (ioctl(fd, SIOCSIFHWADDR, &hw) < 0)
		log_errno("SIOCSIFHWADDR on the TAP");
	int off = 0;  // no carrier until NET_LINK says so
	if (ioctl(fd, TUNSETCARRIER, &off) < 0)
		log_errno("TUNSETCARRIER");

	unsigned supported = tap_offloads(fd, offered) | LX_NET_F_CONF;
	if (options().copy)
		supported &= ~(LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED);

	h.tap = fd;
	h.ring = std::make_unique<RingHost>(reinterpret_cast<void *>(va));
	h.ring->init(offered, supported);
	if (offered) {
		// the container names the host's side of the ring after it
		auto *ext = reinterpret_cast<lx_net_ring_ext *>(reinterpret_cast<unsigned char *>(va) + LX_NET_EXT_OFFSET);
		memcpy(ext->host_ifname, ifr.ifr_name, sizeof(ext->host_ifname));
		ext->host_ifname[sizeof(ext->host_ifname) - 1] = 0;
	}
	// RX references must stay inside what the container made DMA-able
	h.ring->set_ref_check([&h](uint64_t addr, unsigned n) { return dma_bytes(h, addr, n); });
	h.pump = std::make_unique<TxPump>(*h.ring, fd);
	h.pump->set_source_drops(tap_drop_counter(ifr.ifr_name));
	if (h.ring->features() & LX_NET_F_TX_PULL) {
		// the container's transmit thread reads the TAP itself
		h.tx_kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (h.tx_kick < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
			log_errno("NET_TX_WAIT's eventfd or a non-blocking TAP");
			close(fd);
			return kENODEV;
		}
	} else {
		h.pump->start();
	}
	if (h.ring->features() & LX_NET_F_CONF) {
		auto *area = reinterpret_cast<unsigned char *>(va);
		auto *conf = reinterpret_cast<lx_net_conf *>(area + LX_NET_CONF_OFFSET);
		auto *ext = reinterpret_cast<lx_net_ring_ext *>(area + LX_NET_EXT_OFFSET);
		h.follow = std::make_unique<TapFollower>(conf, ifr.ifr_name, options().multicast, [&h, ext] {
			conf_kick(h.ring->hdr(), ext, h.ring->features() & LX_NET_F_WAKE, [&h] { net_tx_wake(h); });
		});
		if (!h.follow->start())
			h.follow.reset();
	}
	h.attached = true;

	char ms[18];
	lx_fmt_mac(ms, mac);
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
	if (up && h.follow)
		h.follow->link_up();
	if (ioctl(h.tap, TUNSETCARRIER, &on) < 0) {
		log_errno("TUNSETCARRIER");
		return kEIO;
	}
	return 0;
}

// RX frames out to the TAP; the TX side may have room again. With
// LX_NET_F_KICK_TX a kick (not the tick) then reads what the TAP holds:
// the ACKs the stack queued inside those writes, for the caller to send.
long net_kick(Host &h, bool kick)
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
	if (kick && (h.ring->features() & LX_NET_F_KICK_TX))
		return h.pump->take();
	return 0;
}

// The transmit thread waits here for TX frames, which it reads itself.
long net_tx_wait(Host &h, unsigned seen)
{
	if (!h.attached || h.tx_kick < 0)
		return kENODEV;
	return h.pump->pull(&h.ring->hdr()->tx_doorbell, seen, h.tx_kick);
}

long net_tx_wake(Host &h)
{
	uint64_t one = 1;
	if (!h.attached || h.tx_kick < 0)
		return kENODEV;
	return write(h.tx_kick, &one, sizeof one) == sizeof one ? 0 : kEIO;
}

}  // namespace

long op_net_attach(Host &h, long a0, long a1, long a2, long a3)
{
	return net_attach(h, static_cast<uintptr_t>(a0), static_cast<uint32_t>(a1), static_cast<uint32_t>(a2),
			  static_cast<unsigned>(a3));
}

long op_net_link(Host &h, long a0, long, long, long)
{
	return net_link(h, a0);
}

long op_net_kick(Host &h, long, long, long, long)
{
	return net_kick(h, true);
}

long op_net_tick(Host &h, long, long, long, long)
{
	return net_kick(h, false);
}

long op_net_tx_wait(Host &h, long a0, long, long, long)
{
	return net_tx_wait(h, static_cast<unsigned>(a0));
}

long op_net_tx_wake(Host &h, long, long, long, long)
{
	return net_tx_wake(h);
}

}  // namespace qor_vfio
