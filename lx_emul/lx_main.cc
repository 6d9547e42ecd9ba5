// SPDX-License-Identifier: GPL-2.0-only
// Process entry: banner, driver load, then serve until told to stop, or
// unload.
#include "lx_emul.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "lx_driver.h"
#include "lx_main.h"

extern "C" {
int qor_test_main(int argc, char **argv) __attribute__((weak));
// a host stand-in's command line (qor-vfio); the container itself has none
int lx_host_args(int argc, char **argv) __attribute__((weak));
// a host stand-in's link to a service manager (qor-vfio): serving has
// begun, a traffic line was written, the orderly stop begins
void lx_host_serving(void) __attribute__((weak));
void lx_host_traffic(void) __attribute__((weak));
void lx_host_stopping(void) __attribute__((weak));
// a host stand-in's limit on the CPUs reported to the driver (qor-vfio
// --cpus); 0 or none: all the process may use
unsigned int lx_host_cpus(void) __attribute__((weak));
int init_module(void) __attribute__((weak));
void cleanup_module(void) __attribute__((weak));

}

namespace {

constexpr long long kTrafficLineNs = 5000000000LL;

// The signals the container acts on. They stay blocked in every thread
// (each inherits the mask of the thread that made it) and are taken only
// by sigtimedwait: no handler ever runs.
sigset_t handled_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGUSR1);
	return set;
}

// Directed at the start watch by the main thread alone: the start-up is
// over. Blocked everywhere with the others.
constexpr int kStartDone = SIGUSR2;

sigset_t stop_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	return set;
}

timespec ns_to_ts(long long ns)
{
	if (ns < 0)
		ns = 0;
	return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// Waits for one of the handled signals until the monotonic time `end`:
// the signal, or 0 when the time is up.
int wait_signal(const sigset_t &set, unsigned long long end)
{
	for (;;) {
		unsigned long long now = lx_os_now_ns();
		long long left = now >= end ? 0 : static_cast<long long>(end - now);
		timespec ts = ns_to_ts(left);
		int sig = sigtimedwait(&set, nullptr, &ts);
		if (sig > 0)
			return sig;
		if (errno == EAGAIN || left == 0)
			return 0;
	}
}

// ---- the stop ----

// 0 while the stop runs; the main thread moves it to 1 when it is done,
// the stop watch to 2 when the deadline passed first. Whoever moves it
// decides the exit status.
enum : unsigned int { kStopRunning, kStopDone, kStopExpired };

struct StopWatch {
	volatile unsigned int state = kStopRunning;
	const char *volatile stage = "";
	sigset_t set;
	long long deadline_ns = 0;
};

// A watch's second signal (sig > 0) or deadline (0) came: unless the main
// thread finished `what` first, the process ends with 1, naming the stage.
void watch_expired(volatile unsigned int *state, int sig, const char *what, long long deadline_ns,
		   const char *since, const char *stage)
{
	unsigned int running = kStopRunning;
	if (!__atomic_compare_exchange_n(state, &running, kStopExpired, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		return;
	lx_log("[qor] FAIL: ");
	lx_log(what);
	if (sig > 0) {
		lx_log(" cut short by a second signal while ");
	} else {
		lx_log(" not done within ");
		lx_log_u(static_cast<unsigned long>(deadline_ns / 1000000));
		lx_log(" ms");
		lx_log(since);
		lx_log(", hung in ");
	}
	lx_log_line(stage);
	lx_os_exit(1);
}

// The main thread finished what a watch bounds; when the watch expired
// first it is ending the process, and this waits for that.
void watch_finished(volatile unsigned int *state)
{
	unsigned int running = kStopRunning;
	if (__atomic_compare_exchange_n(state, &running, kStopDone, false, __ATOMIC_ACQ_REL,
					__ATOMIC_ACQUIRE))
		return;
	// the handled signals are blocked here: pause() never returns, and
	// the watch's exit ends this thread with the others
	for (;;)
		pause();
}

// The stop watch's thread: waits for a second signal or the deadline,
// whichever comes first, and ends the process when the stop is not done by
// then.
void stop_watch_thread(void *arg)
{
	auto *w = static_cast<StopWatch *>(arg);
	int sig = wait_signal(w->set, lx_os_now_ns() + static_cast<unsigned long long>(w->deadline_ns));
	watch_expired(&w->state, sig, "stop", w->deadline_ns, "", w->stage);
}

// The orderly stop: the driver unloads (its remove closes and unregisters
// the device, which first ends the transmit thread, and quiesces the
// NIC), then the DMA memory goes back to the broker. Bounded by the stop
// watch, which a second SIGTERM or SIGINT cuts short (a SIGUSR1 stays
// pending); returns `status` when everything finished in time.
int stop(const lx_container_entry &e, int status)
{
	static StopWatch w;
	if (lx_host_stopping)
		lx_host_stopping();
	w.set = stop_signals();
	w.deadline_ns = static_cast<long long>(e.stop_deadline_ms) * 1000000LL;
	w.stage = "cleanup_module (the driver's remove)";
	if (lx_os_thread_create(stop_watch_thread, &w) != 0)
		lx_log("[qor] WARNING: no stop watch thread; the stop has no deadline\n");

	if (e.cleanup) {
		lx_log("[qor] stopping: calling cleanup_module()\n");
		e.cleanup();
	}
	w.stage = "releasing DMA memory";
	lx_dma_release();

	watch_finished(&w.state);
	lx_log("[qor] container done\n");
	return status;
}

// ---- a stop asked for during the start-up ----

// The driver's probe and the interface's bring-up run on the main thread,
// which takes no signal until it serves. Meanwhile the start watch takes a
// stop signal: the start-up then has the stop's deadline to end, after
// which the container stops in order instead of serving; a second signal
// or the deadline ends the process, naming the stage that hung.
struct StartWatch {
	pthread_t thread;
	bool running = false;
	volatile int stop_sig = 0;          // the stop signal it took, or 0
	const char *volatile stage = "init_module (the driver's probe)";
	volatile unsigned int state = kStopRunning;
	long long deadline_ns = 0;
};

void *start_watch_thread(void *arg)
{
	auto *w = static_cast<StartWatch *>(arg);
	sigset_t stop = stop_signals(), all = stop_signals();
	sigaddset(&all, kStartDone);
	int sig;
	while ((sig = sigwaitinfo(&all, nullptr)) < 0) {
	}
	if (sig == kStartDone)
		return nullptr;
	w->stop_sig = sig;
	lx_log(sig == SIGINT ? "[qor] SIGINT" : "[qor] SIGTERM");
	lx_log(" during the start-up: stopping once it is done\n");
	sigaddset(&stop, kStartDone);
	sig = wait_signal(stop, lx_os_now_ns() + static_cast<unsigned long long>(w->deadline_ns));
	if (sig != kStartDone)
		watch_expired(&w->state, sig, "start-up", w->deadline_ns, " of the stop signal", w->stage);
	return nullptr;
}

void start_watch_begin(StartWatch &w, const lx_container_entry &e)
{
	w.deadline_ns = static_cast<long long>(e.stop_deadline_ms) * 1000000LL;
	w.running = pthread_create(&w.thread, nullptr, start_watch_thread, &w) == 0;
	if (!w.running)
		lx_log("[qor] WARNING: no start watch thread; a stop waits for the start-up\n");
}

// The start-up is over: the stop signal the watch took, or 0.
int start_watch_end(StartWatch &w)
{
	if (!w.running)
		return 0;
	watch_finished(&w.state);
	pthread_kill(w.thread, kStartDone);
	pthread_join(w.thread, nullptr);
	w.running = false;
	return w.stop_sig;
}

// ---- serving ----

enum class Next { serve, stop };

Next on_stop_signal(int sig)
{
	lx_log(sig == SIGINT ? "[qor] SIGINT" : "[qor] SIGTERM");
	lx_log(": stopping\n");
	return Next::stop;
}

// the driver's statistics and the traffic line at once
Next on_stats_signal(int)
{
	lx_ethstats_log();
	return Next::serve;
}

struct SignalAction {
	int sig;
	Next (*act)(int sig);
};

const SignalAction signal_actions[] = {
	{SIGTERM, on_stop_signal},
	{SIGINT, on_stop_signal},
	{SIGUSR1, on_stats_signal},
};

// Resources that make serving impossible end it: when the broker refused
// DMA memory the driver cannot fill its rings.
bool dma_refused()
{
	unsigned long n = lx_dma_refusals();
	if (n == 0)
		return false;
	lx_log("[qor] FAIL: the broker refused DMA memory (");
	lx_log_u(n);
	lx_log(n == 1 ? " time); cannot serve, stopping\n" : " times); cannot serve, stopping\n");
	return true;
}

// A traffic line every five seconds; in between, the main thread sleeps in
// sigtimedwait until the next line is due or a signal arrives.
int serve(const lx_container_entry &e, const sigset_t &set)
{
	unsigned long long next = lx_os_now_ns() + kTrafficLineNs;
	for (;;) {
		int sig = wait_signal(set, next);
		for (const SignalAction &a : signal_actions)
			if (a.sig == sig && a.act(sig) == Next::stop)
				return stop(e, 0);
		unsigned long long now = lx_os_now_ns();
		if (static_cast<long long>(now - next) >= 0) {
			lx_net_stats_log();
			if (lx_host_traffic)
				lx_host_traffic();
			next += kTrafficLineNs;
			if (static_cast<long long>(now - next) >= 0)
				next = now + kTrafficLineNs;
		}
		if (dma_refused())
			return stop(e, 1);
	}
}

} // namespace

extern "C" int lx_container_run(const lx_container_entry *e)
{
	// before any thread exists, so that every thread inherits the mask
	sigset_t set = handled_signals();
	sigset_t blocked = set;
	sigaddset(&blocked, kStartDone);
	pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

	lx_log("[qor] container starting\n");
	lx_log("[qor]   driver  = ");
	lx_log_line(&lx_driver_name ? lx_driver_name : "(none)");
	lx_log("[qor]   kernel  = ");
	lx_log_line(lx_kernel_release);

	if (!e->init) {
		lx_log("[qor] FAIL: no init_module symbol - the driver's module_init()\n"
		       "[qor]       never produced an alias. check that -DMODULE is set\n"
		       "[qor]       and the driver object is actually linked (not GC'd).\n");
		return 2;
	}

	lx_cpu_init(lx_host_cpus ? lx_host_cpus() : 0);
	lx_dma_init();
	lx_virtio_init();
	static StartWatch watch;
	start_watch_begin(watch, *e);
	lx_log("[qor] calling init_module() - driver probe path begins here\n");
	int rc = e->init();
	lx_log("[qor] init_module returned ");
	lx_log_d(rc);
	lx_log_line("");
	if (rc != 0) {
		start_watch_end(watch);
		return 1;
	}

	if (lx_pci_bound_dev()) {
		// asked to stop while probing: no bring-up
		watch.stage = "bringing the interface up (ndo_open)";
		if (!__atomic_load_n(&watch.stop_sig, __ATOMIC_ACQUIRE))
			lx_net_bringup_all();
		if (start_watch_end(watch))
			return stop(*e, 0);
		if (const char *why = lx_net_unattached_why()) {
			lx_log("[qor] FAIL: no device attached to the host ring: ");
			lx_log(why);
			lx_log("; stopping\n");
			return stop(*e, 1);
		}
		if (dma_refused())
			return stop(*e, 1);
		lx_log("[qor] driver is live; container serving\n");
		if (lx_host_serving)
			lx_host_serving();
		return serve(*e, set);
	}

	start_watch_end(watch);
	if (e->cleanup) {
		lx_log("[qor] no device bound; calling cleanup_module()\n");
		e->cleanup();
	}
	if (lx_initcall_count() > 0)
		lx_run_initcalls();
	if (long refused = lx_pci_refusal()) {
		// a matching function exists, but the broker would not hand it
		// over or the driver's probe failed
		lx_log("[qor] FAIL: the matching device was not bound (");
		lx_log_d(refused);
		lx_log("); see above\n");
		return 1;
	}
	lx_log("[qor] container done\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (lx_host_args) {
		int rc = lx_host_args(argc, argv);
		if (rc >= 0)
			return rc;
	}
	if (qor_test_main) {
		lx_dma_init();
		return qor_test_main(argc, argv);
	}
	// a hosted driver's modules, or a test build's own init_module
	const lx_container_entry e =
		&lx_driver_desc ? lx_container_entry{lx_driver_init, lx_driver_exit, LX_STOP_DEADLINE_MS}
				: lx_container_entry{init_module, cleanup_module, LX_STOP_DEADLINE_MS};
	return lx_container_run(&e);
}
