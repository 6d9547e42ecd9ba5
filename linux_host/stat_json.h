/* SPDX-License-Identifier: GPL-2.0-only */
// One statistics snapshot as the socket answers it: a JSON object with
// "device" (names and versions), "link", "features" (the negotiated ring
// features), "ring" (the ring's counters) and "driver" (the driver's
// ethtool statistics, in the driver's order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "lx_host.h"

namespace qor_vfio {

using Json = nlohmann::ordered_json;

// what the snapshot call hands out (lx_net_snapshot in the container)
using SnapshotFn = void (*)(lx_stat_fn fn, void *ctx);

// the snapshot's values, with `extra` (strings) added to "device"
Json stat_json(SnapshotFn snapshot, const Json &extra);

// The table qor-stat prints: one "group.name  value" line per value,
// features on one line.
std::string stat_table(const Json &j);

}  // namespace qor_vfio
