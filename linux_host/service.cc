// SPDX-License-Identifier: GPL-2.0-only
// qor-vfio as a service: tells a service manager (Type=notify) when the
// container serves, how it is doing and when it stops; pings its watchdog
// while the data path moves; and answers the statistics socket. The
// container's main loop calls these hooks (lx_main.cc).
#include <memory>
#include <string>

#include "cli.h"
#include "lx_emul.h"
#include "sd_notify.h"
#include "stat_json.h"
#include "stat_socket.h"

extern "C" {
extern const char lx_driver_name[] __attribute__((weak));
}

namespace qor_vfio {

extern const char kQorVersion[];
extern const char kQorGitDescribe[];

namespace {

Notifier g_notify = Notifier(std::string());
std::unique_ptr<StatServer> g_stats;
bool g_stuck_said;

std::string status_line()
{
	char buf[256];
	lx_net_status(buf, sizeof buf);
	return buf;
}

std::string answer()
{
	Json extra = Json::object();
	extra["qor"] = std::string(kQorVersion) + " (git " + kQorGitDescribe + ")";
	extra["driver"] = &lx_driver_name ? lx_driver_name : "";
	extra["kernel"] = std::string(lx_kernel_release);
	extra["tap"] = options().tap;
	return stat_json(lx_net_snapshot, extra).dump(1) + "\n";
}

// the PCI address of the bound function, as the container names it
void find_pci(void *ctx, const char *group, const char *name, unsigned long long, const char *s)
{
	if (s && std::string(group) == "device" && std::string(name) == "pci")
		*static_cast<std::string *>(ctx) = s;
}

void snapshot_pci_only(lx_stat_fn, void *ctx)
{
	lx_net_snapshot(find_pci, ctx);
}

}  // namespace

}  // namespace qor_vfio

using namespace qor_vfio;

extern "C" void lx_host_serving(void)
{
	g_notify = Notifier::from_env();
	std::string bdf;
	snapshot_pci_only(nullptr, &bdf);
	if (!bdf.empty()) {
		std::string err, path = stat_socket_path(bdf);
		g_stats = std::make_unique<StatServer>(path, answer, &err);
		if (!err.empty()) {
			g_stats.reset();
			lx_log(("[qor] WARNING: no statistics socket: " + err + "\n").c_str());
		} else {
			lx_log(("[qor] statistics on " + path + " (qor-stat " + bdf + ")\n").c_str());
		}
	}
	if (g_notify.watchdog_us() && g_notify.watchdog_us() < 10000000ULL)
		lx_log("[qor] WARNING: the watchdog is pinged with each traffic line, every 5 s: "
		       "WatchdogSec= below 10 s ends a healthy service\n");
	lx_net_alive();  // the first look
	g_notify.send("READY=1\nSTATUS=serving; " + status_line());
}

extern "C" void lx_host_traffic(void)
{
	bool alive = lx_net_alive();
	if (alive) {
		g_stuck_said = false;
		if (g_notify.watchdog_us())
			g_notify.send("WATCHDOG=1");
	} else if (!g_stuck_said) {
		g_stuck_said = true;
		lx_log("[qor] FAIL: a transmit or interrupt thread is stuck in the driver: "
		       "no more watchdog pings\n");
	}
	g_notify.send("STATUS=" + std::string(alive ? "serving; " : "stuck; ") + status_line());
}

extern "C" void lx_host_stopping(void)
{
	g_notify.send("STOPPING=1\nSTATUS=stopping");
	// before the driver unloads: no snapshot may run into its remove
	g_stats.reset();
}
