/* SPDX-License-Identifier: GPL-2.0-only */
// Generated files are rewritten only when their text changes, so that the
// build does not redo what depends on them.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace qor_tools {

// false when the file could not be written
inline bool write_if_changed(const std::string &path, const std::string &text)
{
	std::ifstream old(path);
	std::stringstream cur;
	cur << old.rdbuf();
	if (cur.str() == text)
		return true;
	std::ofstream f(path);
	f << text;
	return static_cast<bool>(f);
}

} // namespace qor_tools
