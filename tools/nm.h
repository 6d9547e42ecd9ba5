/* SPDX-License-Identifier: GPL-2.0-only */
// The symbols of an object or archive as nm lists them.
#pragma once
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace qor_tools {

// name -> nm type letter ("U" undefined, "T" text, "w" weak undefined...);
// each nm -P line is "name type [value size]"
inline std::map<std::string, std::string> nm_symbols(const std::string &file)
{
	std::string cmd = "nm -P '" + file + "' 2>/dev/null";
	std::map<std::string, std::string> out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char line[4096];
	while (fgets(line, sizeof line, p)) {
		std::istringstream in(line);
		std::string name, type;
		// archive member headers end in ':'
		if (!(in >> name >> type) || name.back() == ':')
			continue;
		// a definition anywhere in an archive wins over a reference
		auto it = out.find(name);
		if (it == out.end() || it->second == "U" || it->second == "w" || it->second == "v")
			out[name] = type;
	}
	pclose(p);
	return out;
}

inline bool nm_defined(const std::string &type)
{
	return type != "U" && type != "w" && type != "v";
}

} // namespace qor_tools
