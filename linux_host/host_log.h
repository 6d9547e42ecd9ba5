/* SPDX-License-Identifier: GPL-2.0-only */
// qor-vfio's own lines that end in the C library's reason for errno.
#pragma once

namespace qor_vfio {

// "[qor-vfio] what: strerror(errno)", one line
void log_errno(const char *what);

}  // namespace qor_vfio
