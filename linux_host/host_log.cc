// SPDX-License-Identifier: GPL-2.0-only
#include "host_log.h"

#include <cerrno>
#include <cstring>

#include <lx_emul.h>

namespace qor_vfio {

void log_errno(const char *what)
{
	// Taken before the first lx_log, since the writes there may change errno.
	const char *why = strerror(errno);
	lx_log("[qor-vfio] ");
	lx_log(what);
	lx_log(": ");
	lx_log(why);
	lx_log("\n");
}

}  // namespace qor_vfio
