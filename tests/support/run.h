/* SPDX-License-Identifier: GPL-2.0-only */
// Runs a program with stderr captured, bounded in time.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

struct RunResult {
	int status = -1;      // exit status, or -1 when killed
	bool timed_out = false;
	std::string err;      // everything written on stderr
};

RunResult run_program(const std::string &path, const std::vector<std::string> &args = {},
                      int timeout_ms = 30000);

struct RunOptions {
	std::vector<std::string> env;  // NAME=value entries added to ours
	int timeout_ms = 30000;
	// called after every read with the child's pid and all output so far
	std::function<void(pid_t, const std::string &)> watch;
};
RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &opt);
