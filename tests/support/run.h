// Runs a program with stderr captured, bounded in time.
#pragma once
#include <string>
#include <vector>

struct RunResult {
	int status = -1;      // exit status, or -1 when killed
	bool timed_out = false;
	std::string err;      // everything written on stderr
};

RunResult run_program(const std::string &path, const std::vector<std::string> &args = {},
                      int timeout_ms = 30000);
