// SPDX-License-Identifier: GPL-2.0-only
// A stand-in module for main()'s exit paths.
#include "lx_emul.h"

extern "C" int init_module(void)
{
	lx_log("[variant] init_module\n");
	return VARIANT_RC;
}

#if VARIANT_CLEANUP
extern "C" void cleanup_module(void)
{
	lx_log("[variant] cleanup_module\n");
}
#endif
