// SPDX-License-Identifier: GPL-2.0-only
// main()'s exit paths, run as separate container builds.
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/sanitize.h"

namespace {

// the variants' modules are not a hosted driver: they have no descriptor
const std::string no_driver_banner = "[qor] container starting\n"
                                     "[qor]   driver  = (none)\n"
                                     "[qor]   kernel  = 6.12.122\n";
const std::string banner = no_driver_banner;

std::string variant(const char *name)
{
	return std::string(QOR_VARIANT_DIR) + "/qor_variant_" + name;
}

// With its address space too small for the 64 MiB page arena, a container
// that prepares DMA memory says so: the one without init_module says
// nothing of it, since it ends before.
TEST(Main, MissingInitModuleExits2BeforeDma)
{
	QOR_SKIP_UNDER_ASAN();
	auto small = [](const char *v) {
		return run_program("/bin/sh", {"-c", "ulimit -v 40000 && exec " + variant(v)});
	};
	RunResult r = small("noinit");
	EXPECT_EQ(2, r.status);
	EXPECT_EQ(no_driver_banner +
	          "[qor] FAIL: no init_module symbol - the driver's module_init()\n"
	          "[qor]       never produced an alias. check that -DMODULE is set\n"
	          "[qor]       and the driver object is actually linked (not GC'd).\n",
	          r.err);
	RunResult z = small("zero");
	EXPECT_EQ(0, z.status) << z.err;
	EXPECT_NE(std::string::npos, z.err.find("[lx_dma] page arena reservation failed")) << z.err;
}

TEST(Main, InitModuleResults)
{
	struct Case {
		const char *variant;
		int status;
		const char *tail;
	} cases[] = {
		{"enodev", 1, "[qor] init_module returned -19\n"},
		{"five", 1, "[qor] init_module returned 5\n"},
		{"zero", 0, "[qor] init_module returned 0\n[qor] container done\n"},
		{"zero_cleanup", 0, "[qor] init_module returned 0\n[qor] no device bound; calling cleanup_module()\n"
		                    "[variant] cleanup_module\n[qor] container done\n"},
	};
	for (const auto &c : cases) {
		RunResult r = run_program(variant(c.variant));
		EXPECT_EQ(c.status, r.status) << c.variant;
		EXPECT_EQ(banner + "[qor] calling init_module() - driver probe path begins here\n"
		                   "[variant] init_module\n" + c.tail,
		          r.err) << c.variant;
	}
}

} // namespace

// ---- the life cycle with a driver: bring-up, serving, the stop ----

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "lx_emul.h"
#include "lx_main.h"
#include "support/test_broker.h"
#include "support/test_net_host.h"
#include "support/text.h"

extern "C" {
int kt_main_init(void);
void kt_main_exit(void);
void kt_pci_reset(void);
extern int kt_main_remove_ms;
extern int kt_main_probe_ms;
}

namespace {

// What the child programs into the broker and the stand-in driver.
void arrange(const std::string &c)
{
	if (c == "attach_refused")
		tb::refuse(LX_BROKER_NET_ATTACH);
	else if (c == "dma_refused")
		tb::refuse(LX_BROKER_DMA_ALLOC);
	else if (c == "dma_refused_once")
		tb::refuse(LX_BROKER_DMA_ALLOC, 1);
	else if (c == "irq_page_refused")
		tb::refuse(LX_BROKER_IRQ_PAGE);
	else if (c == "msix_refused")
		tb::refuse(LX_BROKER_MSIX_ALLOC);
	else if (c == "device_held")
		tb::refuse(LX_BROKER_PCI_FIND, -1, -16);
	else if (c == "remove_hangs")
		kt_main_remove_ms = -1;
	else if (c == "remove_slow")
		kt_main_remove_ms = 500;
	else if (c == "probe_slow")
		kt_main_probe_ms = 500;
	else if (c == "probe_hangs")
		kt_main_probe_ms = -1;
}

// QOR_MAIN_REFUSE: ops, comma-separated, that the broker refuses always
void refuse_listed(const char *list)
{
	for (const char *p = list; p && *p;) {
		char *end;
		long op = strtol(p, &end, 10);
		if (end == p)
			break;
		tb::refuse(op, -1, -5);
		p = *end == ',' ? end + 1 : end;
	}
}

// The host's side of the traffic: once the ring is attached, a frame every
// millisecond while there is room, and the received ones taken off; for
// the life of the process, through the stop.
void host_traffic()
{
	if (!tnh_wait(&tnh_rec()->attach_calls, 1, 30000))
		return;
	// the test host counts the call before it publishes the ring
	for (int i = 0; !tnh_ring(); i++) {
		if (i == 1000)
			return;
		lx_os_sleep_ns(1000000);
	}
	unsigned char frame[60] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xb5};
	unsigned char buf[2048];
	for (;;) {
		lx_net_ring *r = tnh_ring();
		if (__atomic_load_n(&r->tx_prod, __ATOMIC_ACQUIRE) - __atomic_load_n(&r->tx_cons, __ATOMIC_ACQUIRE) <
		    LX_NET_TX_SLOTS)
			tnh_tx_produce(frame, sizeof frame);
		static bool said;
		while (tnh_rx_consume(buf, sizeof buf) >= 0) {
			if (!said) {
				said = true;
				fprintf(stderr, "[test] frames come back\n");
			}
		}
		lx_os_sleep_ns(1000000);
	}
}

// Run only as a child of the tests below: the container's life cycle with
// the stand-in driver against the test broker; QOR_MAIN_CASE says what to
// refuse, QOR_MAIN_DEADLINE_MS how long the stop may take.
TEST(MainLife, DISABLED_Child)
{
	const char *c = getenv("QOR_MAIN_CASE");
	const char *d = getenv("QOR_MAIN_DEADLINE_MS");
	kt_pci_reset();
	tnh_install();
	tb::add_function(tb::image_82574l());
	arrange(c ? c : "");
	refuse_listed(getenv("QOR_MAIN_REFUSE"));
	// as the container does before its first thread: the host's thread
	// must not take the signals either
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGTERM, SIGINT, SIGUSR1})
		sigaddset(&set, sig);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread(host_traffic).detach();
	const lx_container_entry e = {kt_main_init, kt_main_exit, d ? atoi(d) : 2000};
	int status = lx_container_run(&e);
	// the broker ops from the attachment on, ticks, kicks and queries left out
	std::string ops = "[test] ops from attach:";
	bool attached = false;
	for (const tb::Call &call : tb::calls()) {
		attached = attached || call.op == LX_BROKER_NET_ATTACH;
		if (attached && call.op != LX_BROKER_NET_TICK && call.op != LX_BROKER_QUERY &&
		    call.op != LX_BROKER_NET_RX_KICK)
			ops += " " + std::to_string(call.op) + (call.op == LX_BROKER_NET_LINK ? "/" + std::to_string(call.a0) : "");
	}
	fprintf(stderr, "%s\n", ops.c_str());
	lx_os_exit(status);
}

struct LifeCase {
	const char *name;
	int deadline_ms;
	const char *signal_after;   // send SIGTERM once this is logged (or null)
	const char *second_after;   // and second_sig once this is logged
	int status;
	std::vector<std::string> lines;  // in this order
};

RunResult run_life(const LifeCase &c, int sig = SIGTERM, int second_sig = SIGTERM)
{
	RunOptions opt;
	opt.env = {std::string("QOR_MAIN_CASE=") + c.name,
	           "QOR_MAIN_DEADLINE_MS=" + std::to_string(c.deadline_ms)};
	bool sent = false, sent2 = false;
	opt.watch = [&](pid_t pid, const std::string &err) {
		if (c.signal_after && !sent && err.find(c.signal_after) != std::string::npos) {
			sent = true;
			kill(pid, sig);
		}
		if (c.second_after && sent && !sent2 && err.find(c.second_after) != std::string::npos) {
			sent2 = true;
			kill(pid, second_sig);
		}
	};
	return run_program("/proc/self/exe",
	                   {"--gtest_also_run_disabled_tests", "--gtest_filter=MainLife.DISABLED_Child"}, opt);
}

// each line once, in this order
void expect_lines(const std::string &log, const std::vector<std::string> &lines, const char *name)
{
	size_t at = 0;
	for (const std::string &l : lines) {
		size_t p = log.find(l, at);
		EXPECT_NE(std::string::npos, p) << name << ": missing or out of order: " << l << "\n" << log;
		if (p != std::string::npos)
			at = p + l.size();
	}
}

const char kServing[] = "[qor] driver is live; container serving\n";
// the stand-in driver's ndo_stop, then its remove (other threads' lines
// may come between)
const char kStopped[] = "[kt_main] stopped\n";
const char kRemoved[] = "[kt_main] removed\n";

TEST(MainLife, BringUpThatAttachesNothingSaysWhyAndExits1)
{
	const LifeCase cases[] = {
		{"attach_refused", 2000, nullptr, nullptr, 1,
		 {"[lx_net] broker NET_ATTACH failed\n",
		  "[qor] FAIL: no device attached to the host ring: the broker refused NET_ATTACH; stopping\n",
		  "[qor] stopping: calling cleanup_module()\n", "[kt_main] removed\n", "[qor] container done\n"}},
		{"dma_refused", 2000, nullptr, nullptr, 1,
		 {"[lx_net] ndo_open returned -12\n",
		  "[qor] FAIL: no device attached to the host ring: ndo_open failed; stopping\n",
		  kRemoved, "[qor] container done\n"}},
		{"irq_page_refused", 2000, nullptr, nullptr, 1,
		 {"[lx_irq] broker IRQ_PAGE failed\n", "[lx_net] ndo_open returned -22\n",
		  "[qor] FAIL: no device attached to the host ring: ndo_open failed; stopping\n",
		  kRemoved, "[qor] container done\n"}},
		// the map failure alone does not fail the open, as with e1000e
		{"dma_refused_once", 2000, nullptr, nullptr, 1,
		 {"[kt_main] Rx DMA map failed\n", "[lx_net] ndo_open returned 0\n",
		  "[qor] FAIL: the broker refused DMA memory (1 time); cannot serve, stopping\n",
		  kStopped, kRemoved, "[qor] container done\n"}},
		{"device_held", 2000, nullptr, nullptr, 1,
		 {"[lx_pci] no matching device present on this machine\n",
		  "[qor] no device bound; calling cleanup_module()\n",
		  "[qor] FAIL: the matching device was not bound (-16); see above\n"}},
	};
	for (const LifeCase &c : cases) {
		RunResult r = run_life(c);
		ASSERT_FALSE(r.timed_out) << c.name << "\n" << r.err;
		EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.err;
		EXPECT_EQ(0u, count(r.err, kServing)) << c.name << "\n" << r.err;
		expect_lines(r.err, c.lines, c.name);
		if (std::string(c.name) == "device_held") {
			EXPECT_EQ(0u, count(r.err, "container done")) << r.err;
		}
	}
}

TEST(MainLife, SigtermOrSigintStopsInOrderAndExits0)
{
	const LifeCase c = {"serve", 5000, kServing, nullptr, 0,
	                    {kServing, "", "[qor] stopping: calling cleanup_module()\n", kStopped, kRemoved,
	                     "[lx_dma] released ", "[qor] container done\n"}};
	for (int sig : {SIGTERM, SIGINT}) {
		RunResult r = run_life(c, sig);
		ASSERT_FALSE(r.timed_out) << r.err;
		EXPECT_EQ(0, r.status) << r.err;
		expect_lines(r.err, c.lines, c.name);
		EXPECT_EQ(1u, count(r.err, sig == SIGTERM ? "[qor] SIGTERM: stopping\n" : "[qor] SIGINT: stopping\n"))
			<< r.err;
		// the driver frees its ring in ndo_stop, carrier off, vectors
		// freed, bus mastering off, then the rest of the DMA memory back
		size_t p = r.err.find("[test] ops from attach:");
		ASSERT_NE(std::string::npos, p) << r.err;
		std::istringstream ops(r.err.substr(p + 23, r.err.find('\n', p) - p - 23));
		const std::vector<std::string> want = {"64", "65/1", "34", "65/0", "52", "7", "34"};
		size_t i = 0;
		for (std::string op; i < want.size() && ops >> op;)
			i += op == want[i];
		EXPECT_EQ(want.size(), i) << r.err.substr(p, r.err.find('\n', p) - p);
	}
}

TEST(MainLife, AStopThatHangsEndsAtTheDeadlineOrASecondSignalWithStatus1)
{
	const LifeCase cases[] = {
		{"remove_hangs", 1000, kServing, nullptr, 1,
		 {"[qor] SIGTERM: stopping\n", "[kt_main] remove hangs\n",
		  "[qor] FAIL: stop not done within 1000 ms, hung in cleanup_module (the driver's remove)\n"}},
		{"remove_hangs", 60000, kServing, "[kt_main] remove hangs\n", 1,
		 {"[qor] SIGTERM: stopping\n", "[kt_main] remove hangs\n",
		  "[qor] FAIL: stop cut short by a second signal while cleanup_module (the driver's remove)\n"}},
	};
	for (const LifeCase &c : cases) {
		RunResult r = run_life(c);
		ASSERT_FALSE(r.timed_out) << r.err;
		EXPECT_EQ(1, r.status) << r.err;
		expect_lines(r.err, c.lines, c.name);
		EXPECT_EQ(0u, count(r.err, "container done")) << r.err;
	}
}

// Only SIGTERM and SIGINT cut a stop short: SIGUSR1 (statistics) during
// the driver's remove leaves the stop to finish, with status 0.
TEST(MainLife, SigusrOneDuringTheStopIsNoSecondStopSignal)
{
	const LifeCase c = {"remove_slow", 60000, kServing, "[kt_main] remove takes a while\n", 0,
	                    {"[qor] SIGTERM: stopping\n", "[kt_main] remove takes a while\n", kRemoved,
	                     "[qor] container done\n"}};
	RunResult r = run_life(c, SIGTERM, SIGUSR1);
	ASSERT_FALSE(r.timed_out) << r.err;
	EXPECT_EQ(0, r.status) << r.err;
	expect_lines(r.err, c.lines, c.name);
	EXPECT_EQ(0u, count(r.err, "[qor] FAIL")) << r.err;
}

// A stop asked for while the driver probes: a probe that ends in time is
// followed by the orderly stop, without serving; one that does not ends
// the process at the deadline or a second signal, naming the stage.
TEST(MainLife, AStopDuringTheStartUpStopsInOrderOrEndsAtTheDeadline)
{
	const char kTaken[] = "[qor] SIGTERM during the start-up: stopping once it is done\n";
	const LifeCase cases[] = {
		{"probe_slow", 5000, "[kt_main] probe takes a while\n", nullptr, 0,
		 {kTaken, "[qor] init_module returned 0\n", "[qor] stopping: calling cleanup_module()\n",
		  kRemoved, "[qor] container done\n"}},
		{"probe_hangs", 1000, "[kt_main] probe takes a while\n", nullptr, 1,
		 {kTaken, "[qor] FAIL: start-up not done within 1000 ms of the stop signal, hung in "
			  "init_module (the driver's probe)\n"}},
		{"probe_hangs", 60000, "[kt_main] probe takes a while\n", kTaken, 1,
		 {kTaken, "[qor] FAIL: start-up cut short by a second signal while init_module (the "
			  "driver's probe)\n"}},
	};
	for (const LifeCase &c : cases) {
		RunResult r = run_life(c);
		ASSERT_FALSE(r.timed_out) << c.name << "\n" << r.err;
		EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.err;
		expect_lines(r.err, c.lines, c.name);
		EXPECT_EQ(0u, count(r.err, kServing)) << c.name << "\n" << r.err;
		EXPECT_EQ(0u, count(r.err, "[lx_net] opening")) << c.name << "\n" << r.err;
		EXPECT_EQ(c.status == 0, count(r.err, "container done") == 1) << c.name << "\n" << r.err;
	}
}

} // namespace

namespace {

// Every broker op refused, one at a time, with the stand-in driver and
// traffic through the ring: the container either serves, carries frames
// and stops with status 0 on SIGTERM, or says why and ends with status 1;
// it never traps, hangs, or claims to serve without a device attached.
TEST(MainLife, EveryRefusedBrokerOpEndsServingOrSaysWhy)
{
	struct Row {
		std::vector<long> ops;  // refused, always, with -5
		int status;             // 0: serves, then stops on SIGTERM
		const char *line;       // logged
	};
	const char *no_bind = "[qor] FAIL: the matching device was not bound (";
	const char *no_open = "[qor] FAIL: no device attached to the host ring: ndo_open failed; stopping\n";
	const Row rows[] = {
		{{LX_BROKER_PCI_FIND}, 1, "[qor] FAIL: the matching device was not bound (-5); see above\n"},
		// the stand-in needs nothing from its configuration space
		{{LX_BROKER_CFG_READ}, 0, "[qor] container done\n"},
		{{LX_BROKER_CFG_WRITE}, 0, "[qor] container done\n"},
		{{LX_BROKER_BAR_READ}, 1, no_bind},
		{{LX_BROKER_ENABLE}, 1, "[lx_pci] probe() returned -5\n"},
		{{LX_BROKER_BAR_SIZE}, 1, no_bind},
		{{LX_BROKER_DISABLE}, 0, "[qor] container done\n"},
		{{LX_BROKER_QUERY}, 0, "[lx_pci] kernel broker not reachable - no devices bound\n"},
		{{LX_BROKER_MAP_BAR}, 1, "[lx_pci] probe() returned -5\n"},
		{{LX_BROKER_DMA_ALLOC}, 1, no_open},
		{{LX_BROKER_DMA_FREE}, 0, "[lx_dma] released "},
		{{LX_BROKER_IRQ_PAGE}, 1, no_open},
		{{LX_BROKER_MSI_ALLOC}, 0, "[lx_irq] MSI-X enabled by the broker: 1 vectors"},
		{{LX_BROKER_MSIX_ALLOC}, 0, "[lx_irq] broker MSIX_ALLOC refused\n"},
		{{LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_FREE}, 0, "[lx_irq] broker MSIX_ALLOC refused\n"},
		// with neither, the function's INTx line
		{{LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_ALLOC}, 0, "[lx_irq] INTx line wired by the broker to vector 0\n"},
		{{LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_ALLOC, LX_BROKER_INTX_ALLOC}, 1, no_open},
		{{LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_ALLOC, LX_BROKER_INTX_UNMASK}, 0,
		 "[lx_irq] broker INTX_UNMASK refused: the INTx line stays masked\n"},
		{{LX_BROKER_MSIX_ALLOC, LX_BROKER_MSI_ALLOC, LX_BROKER_INTX_FREE}, 0, "[qor] container done\n"},
		{{LX_BROKER_MSIX_FREE}, 0, "[qor] container done\n"},
		{{LX_BROKER_MSIX_COUNT}, 0, "[qor] container done\n"},
		{{LX_BROKER_NET_ATTACH}, 1,
		 "[qor] FAIL: no device attached to the host ring: the broker refused NET_ATTACH; stopping\n"},
		{{LX_BROKER_NET_LINK}, 0, "[qor] container done\n"},
		{{LX_BROKER_NET_RX_KICK}, 0, "[qor] container done\n"},
		{{LX_BROKER_NET_TICK}, 0, "[qor] container done\n"},
	};
	for (const Row &row : rows) {
		std::string ops;
		for (long op : row.ops)
			ops += (ops.empty() ? "" : ",") + std::to_string(op);
		RunOptions opt;
		opt.env = {"QOR_MAIN_CASE=refuse", "QOR_MAIN_REFUSE=" + ops};
		bool sent = false;
		// SIGTERM once frames went through the ring both ways
		opt.watch = [&](pid_t pid, const std::string &err) {
			if (!sent && err.find(kServing) != std::string::npos &&
			    err.find("[test] frames come back\n") != std::string::npos) {
				sent = true;
				kill(pid, SIGTERM);
			}
		};
		RunResult r = run_program("/proc/self/exe",
		                          {"--gtest_also_run_disabled_tests", "--gtest_filter=MainLife.DISABLED_Child"},
		                          opt);
		const std::string what = "refused " + ops + "\n" + r.err;
		ASSERT_FALSE(r.timed_out) << what;
		EXPECT_EQ(row.status, r.status) << what;
		EXPECT_NE(std::string::npos, r.err.find(row.line)) << what;
		EXPECT_EQ(row.status == 0 && sent, count(r.err, "[qor] SIGTERM: stopping\n") == 1) << what;
		if (count(r.err, kServing)) {
			EXPECT_EQ(0u, count(r.err, "[qor] FAIL")) << what;
		}
	}
}

} // namespace
