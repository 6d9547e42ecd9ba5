// SPDX-License-Identifier: GPL-2.0-only
// The linked driver's modules, initialised and cleaned up in the order its
// descriptor gives.
#include "lx_driver.h"

int lx_modules_init(const struct lx_module *m, unsigned int n)
{
	for (unsigned i = 0; i < n; i++) {
		if (!m[i].init)
			continue;
		int rc = m[i].init();
		if (rc == 0)
			continue;
		// as a failed module load: what the modules before it set up
		// goes away again
		lx_modules_exit(m, i);
		return rc;
	}
	return 0;
}

void lx_modules_exit(const struct lx_module *m, unsigned int n)
{
	while (n-- > 0)
		if (m[n].exit)
			m[n].exit();
}

int lx_driver_init(void)
{
	return lx_modules_init(lx_driver_desc.modules, lx_driver_desc.module_count);
}

void lx_driver_exit(void)
{
	lx_modules_exit(lx_driver_desc.modules, lx_driver_desc.module_count);
}
