// Process entry: banner, driver load, then serve forever or unload.
#include "lx_emul.h"

extern "C" {
int qor_test_main(int argc, char **argv) __attribute__((weak));
// a host stand-in's command line (qor-vfio); the container itself has none
int lx_host_args(int argc, char **argv) __attribute__((weak));
int init_module(void) __attribute__((weak));
void cleanup_module(void) __attribute__((weak));

void lx_dma_init(void);
void *lx_pci_bound_dev(void);
void lx_net_bringup_all(void);
void lx_net_stats_log(void);

extern const char lx_driver_name[];
extern const char lx_kernel_release[];
}

namespace {

void log_rc(int rc)
{
	if (rc < 0) {
		lx_log("-");
		lx_log_u(0UL - static_cast<unsigned long>(static_cast<long>(rc)));
	} else {
		lx_log_u(static_cast<unsigned long>(rc));
	}
}

} // namespace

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

	lx_log("[qor] container starting\n");
	lx_log("[qor]   driver  = ");
	lx_log_line(lx_driver_name);
	lx_log("[qor]   kernel  = ");
	lx_log_line(lx_kernel_release);

	if (!init_module) {
		lx_log("[qor] FAIL: no init_module symbol - the driver's module_init()\n"
		       "[qor]       never produced an alias. check that -DMODULE is set\n"
		       "[qor]       and the driver object is actually linked (not GC'd).\n");
		return 2;
	}

	lx_dma_init();
	lx_log("[qor] calling init_module() - driver probe path begins here\n");
	int rc = init_module();
	lx_log("[qor] init_module returned ");
	log_rc(rc);
	lx_log_line("");
	if (rc != 0)
		return 1;

	if (lx_pci_bound_dev()) {
		lx_net_bringup_all();
		lx_log("[qor] driver is live; container serving\n");
		for (;;) {
			for (int i = 0; i < 5; i++)
				lx_os_idle_ms(1000);
			lx_net_stats_log();
		}
	}

	if (cleanup_module) {
		lx_log("[qor] no device bound; calling cleanup_module()\n");
		cleanup_module();
	}
	if (lx_initcall_count() > 0)
		lx_run_initcalls();
	lx_log("[qor] container done\n");
	return 0;
}
