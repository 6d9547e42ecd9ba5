// SPDX-License-Identifier: GPL-2.0-only
#include "run.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child with stdout discarded and stderr collected through a pipe, reading until end of
// file or the deadline, then reaps it. The short overload only wraps its timeout in RunOptions. If
// the pipe or the spawn fails, the result keeps its default status of -1.
extern char **environ;

RunResult run_program(const std::string &path, const std::vector<std::string> &args, int timeout_ms)
{
	RunOptions opt;
	opt.timeout_ms = timeout_ms;
	return run_program(path, args, opt);
}

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &opt)
{
	const int timeout_ms = opt.timeout_ms;
	RunResult r;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return r;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// dup2 leaves descriptor 2 without close-on-exec, while the pipe's own descriptors close at
	// exec.
	posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	std::vector<char *> argv{const_cast<char *>(path.c_str())};
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (char **e = environ; *e; e++)
		envp.push_back(*e);
	for (const auto &e : opt.env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	// Our copy of the write end must go, or the read below would never see end of file.
	close(fds[1]);
	if (rc != 0) {
		close(fds[0]);
		return r;
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	char buf[4096];
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		if (left <= 0) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		pollfd p{fds[0], POLLIN, 0};
		// A timeout or an interrupted poll goes back to the deadline check, which decides.
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		ssize_t n = read(fds[0], buf, sizeof buf);
		if (n <= 0)
			break;
		r.err.append(buf, static_cast<size_t>(n));
		if (opt.watch)
			opt.watch(pid, r.err);
	}
	close(fds[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}
