// SPDX-License-Identifier: GPL-2.0-only
#include "stat_json.h"

#include <algorithm>

namespace qor_vfio {

namespace {

// Collects a snapshot into JSON through a callback and renders such JSON as an aligned table.
// stat_json prepares the groups and passes its object as ctx to the snapshot function, which
// reports values through add; add picks the JSON type from the group, the name and whether a
// string came. stat_table works on the finished object alone.
void add(void *ctx, const char *group, const char *name, unsigned long long v, const char *s)
{
	Json &j = *static_cast<Json *>(ctx);
	const std::string g = group;
	if (g == "features") {
		j["features"].push_back(name);
	} else if (s) {
		j[g][name] = s;
	} else if (g == "link" && std::string(name) == "carrier") {
		j[g][name] = v != 0;
	} else {
		j[g][name] = v;
	}
}

}  // namespace

Json stat_json(SnapshotFn snapshot, const Json &extra)
{
	// Creating the groups here fixes their order and keeps them present even when nothing is
	// reported for them.
	Json j = {{"device", extra}, {"link", Json::object()}, {"features", Json::array()},
		  {"ring", Json::object()}, {"driver", Json::object()}};
	snapshot(add, &j);
	return j;
}

std::string stat_table(const Json &j)
{
	std::string out;
	// The longest "group.name" sets the column: "link.mtu" counts 4 + 1 + 3 = 8, and values start
	// two spaces after the width.
	size_t width = 0;
	for (const auto &[group, vals] : j.items())
		if (vals.is_object())
			for (const auto &[name, v] : vals.items())
				width = std::max(width, group.size() + 1 + name.size());
	for (const auto &[group, vals] : j.items()) {
		if (vals.is_array()) {
			std::string line = group;
			line.resize(std::max(width, line.size()) + 2, ' ');
			for (const auto &v : vals)
				line += (line.back() == ' ' ? "" : " ") + v.get<std::string>();
			out += line + "\n";
			continue;
		}
		if (!vals.is_object())
			continue;
		for (const auto &[name, v] : vals.items()) {
			std::string line = group + "." + name;
			line.resize(width + 2, ' ');
			line += v.is_string() ? v.get<std::string>() : v.dump();
			out += line + "\n";
		}
	}
	return out;
}

}  // namespace qor_vfio
