/* SPDX-License-Identifier: GPL-2.0-only */
// qor-vfio: the container served by Linux VFIO and a TAP device instead of
// the Tavrin kernel broker. Everything here runs inside the container's
// process; lx_broker_host_call is the seam the broker calls go through.
#pragma once

extern "C" long lx_broker_host_call(long op, long a0, long a1, long a2, long a3);

namespace qor_vfio {

// Where PCI functions are looked up; "/sys" unless QOR_SYSFS says otherwise.
const char *sysfs_root();

// At exit: a --device the driver never asked for ends the process with 1
// and the reason (the driver's ID table walk gives no other end to hook).
void check_named_device();

}  // namespace qor_vfio
