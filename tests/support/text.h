/* SPDX-License-Identifier: GPL-2.0-only */
// Small helpers for checking captured log text.
#pragma once
#include <string>

// How often `what` occurs in `s` (overlapping occurrences count).
inline size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
		n++;
	return n;
}
