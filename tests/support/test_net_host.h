/* SPDX-License-Identifier: GPL-2.0-only */
// The host side of the shared network ring for tests, on top of the scripted
// test broker: NET_ATTACH fills the ring header in the container's area, and
// the test then acts as the host does. It produces TX frames (slot data and
// tx_len, then tx_prod with release order, then tx_doorbell with an atomic
// add and a futex wake), consumes RX frames (rx_cons), and finds every
// NET_LINK, NET_RX_KICK and NET_TICK recorded.
//
// C linkage and no includes but lx_broker.h, so kernel-side test code
// includes it too (tests/kernel/kt_net.h).
#pragma once
#include "lx_broker.h"

#ifdef __cplusplus
extern "C" {
#endif

// the rings a host with LX_NET_F_MQ gives at most
#define TNH_RINGS 8

struct tnh_record {
	volatile unsigned int events;    // +1 after every NET_* call: futex word
	unsigned int attach_calls;
	long attach_va, attach_mac_lo, attach_mac_hi, attach_a3;
	unsigned int link_calls;
	int link_state[32];              // the states of the first 32 NET_LINK calls
	unsigned int rx_kicks;
	unsigned int ticks;
	unsigned long long first_tick_ns, last_tick_ns;
	unsigned long long min_tick_gap_ns;  // smallest time between two ticks
	// per ring, as the ops name it (a0 of NET_RX_KICK and NET_TX_WAKE, a1
	// of NET_TX_WAIT)
	unsigned int ring_kicks[TNH_RINGS];
	unsigned int ring_tx_waits[TNH_RINGS];
	unsigned int ring_tx_wakes[TNH_RINGS];
};

// Installs the NET_* handlers (once per process) and clears the record, the
// answers and the ring pointer.
void tnh_install(void);
struct tnh_record *tnh_rec(void);
// What NET_ATTACH answers (default 0) and the magic it writes.
void tnh_set_attach(long result, unsigned int magic);
// The attached ring, or null.
struct lx_net_ring *tnh_ring(void);
unsigned char *tnh_tx_slot(unsigned int index);
unsigned char *tnh_rx_slot(unsigned int index);
// Produces one TX frame of len bytes at tx_prod (len as tx_len records it;
// only min(len, 2048) bytes are copied) and rings the doorbell.
void tnh_tx_produce(const void *frame, unsigned int len);
// Rings the doorbell alone.
void tnh_tx_ring(void);
// Consumes the next RX frame into buf (at most max bytes): its length, or -1
// when the RX ring is empty.
int tnh_rx_consume(void *buf, unsigned int max);
// qor-vfio's own host side of the ring serves the next NET_ATTACH instead:
// it answers the container's offer with offered & supported, a socket
// pair stands in for the TAP (frames written with tnh_host_send come out
// of the ring's TX side; NET_RX_KICK and NET_TICK drain RX frames for
// tnh_host_recv) and the pump is told of room as qor-vfio tells it.
void tnh_use_ring_host(unsigned int supported);
// With LX_NET_F_MQ supported: the rings the host says it gives, and how
// many of them NET_ATTACH_QUEUE then attaches (default 1 and 1), each with
// a socket pair of its own, as qor-vfio gives each a TAP queue. The rings
// attached so far.
void tnh_set_queues(unsigned int gives, unsigned int takes);
unsigned int tnh_rings(void);
// The name the ring host gives its interface in the extension block, as
// qor-vfio gives its TAP's (default: none).
void tnh_set_host_ifname(const char *name);
unsigned int tnh_host_features(void);
void tnh_host_send(const void *frame, unsigned int len);
// ... into ring q's TX side
void tnh_host_send_q(unsigned int q, const void *frame, unsigned int len);
// The next drained RX frame (its metadata included) into buf: its length,
// or -1 when none arrives within timeout_ms.
int tnh_host_recv(void *buf, unsigned int max, int timeout_ms);
// ... of ring q
int tnh_host_recv_q(unsigned int q, void *buf, unsigned int max, int timeout_ms);
// With LX_NET_F_CONF: the configuration block, and qor-vfio's way of
// telling the container that its gen moved (NET_TX_WAKE where the
// transmit side waits in the host).
struct lx_net_conf *tnh_conf(void);
void tnh_conf_kick(void);
// While on, each RX frame the host drains is answered at once with a
// 60-byte frame into the TAP's place, as a host's stack queues an ACK:
// bytes 14-17 count the answers from 0.
void tnh_host_echo(int on);
// While held, NET_TX_WAIT reads nothing (a transmit side slow to read the
// host), and ends only at NET_TX_WAKE or a bell.
void tnh_host_hold_pull(int hold);
// Whether ring q's transmit side is blocked in that hold with no wake
// pending: until something wakes it, it sends nothing.
int tnh_host_held(unsigned q);
// While held, NET_RX_KICK and NET_TICK leave the RX slots alone (a host
// slow to read them); releasing drains what waits.
void tnh_host_hold_rx(int hold);
// Index faults the host side counted.
unsigned long tnh_host_bad_index(void);
// RX references outside DMA memory the host side skipped.
unsigned long tnh_host_bad_refs(void);
// Waits until *counter >= at_least (a counter of the record), woken by the
// NET_* calls; 1 when reached, 0 at the timeout.
int tnh_wait(const unsigned int *counter, unsigned int at_least, int timeout_ms);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <functional>
#include <string>

// Runs the kernel-side case kt in a child process (the statement of an
// EXPECT_EXIT) with stderr captured. The child exits 0 when kt counted no
// failures and check, if given, accepts the captured log; it prints the log
// back so that a failing case shows it.
[[noreturn]] void tnh_child(int (*kt)(void), const std::function<bool(const std::string &)> &check = {});

#define TNH_CHILD(kt, ...) \
	EXPECT_EXIT(tnh_child(kt, ##__VA_ARGS__), testing::ExitedWithCode(0), "")
#endif
