/* SPDX-License-Identifier: GPL-2.0-only */
/* The hosted driver as the build describes it: its name, its modules in
 * initialisation order and its PCI id table. The descriptor is generated
 * per driver (tools/gen_driver.cpp) and compiled on the kernel side; the
 * host side reads it. Shared by both sides, so it includes nothing. */
#ifndef LX_DRIVER_H
#define LX_DRIVER_H

#ifdef __cplusplus
extern "C" {
#endif

/* one Linux module: its init_module and cleanup_module under their renamed
 * symbols, null when the module has none */
struct lx_module {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
};

/* struct pci_device_id's layout, for the host side */
struct lx_pci_id {
	unsigned int vendor, device;
	unsigned int subvendor, subdevice;
	unsigned int class_code, class_mask;
	unsigned long driver_data;
	unsigned int override_only;
};

struct lx_driver_desc {
	const char *name;
	const struct lx_module *modules;
	unsigned int module_count;
	/* the driver's MODULE_DEVICE_TABLE(pci, ...), ending with a zero vendor */
	const struct lx_pci_id *pci_ids;
};

#ifndef LX_DRIVER_DESC
/* defined by the descriptor of the linked driver; absent without one */
extern const struct lx_driver_desc lx_driver_desc __attribute__((weak));
extern const char lx_driver_name[] __attribute__((weak));
#endif

/* Every module's init in order; when one fails, the modules before it are
 * cleaned up in reverse and its result returned. */
int lx_modules_init(const struct lx_module *m, unsigned int n);
/* every module's cleanup, in reverse order */
void lx_modules_exit(const struct lx_module *m, unsigned int n);
/* the same for the linked driver's modules */
int lx_driver_init(void);
void lx_driver_exit(void);

#ifdef __cplusplus
}
#endif

#endif
