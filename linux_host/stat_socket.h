/* SPDX-License-Identifier: GPL-2.0-only */
// The statistics socket of one instance: a Unix stream socket that answers
// every connection with one JSON snapshot and closes it.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qor_vfio {

// where the instances' sockets live: $RUNTIME_DIRECTORY (the unit's
// RuntimeDirectory=qor) or /run/qor
std::string stat_socket_dir();
// an instance's socket in it, named by its PCI address
std::string stat_socket_path(const std::string &bdf);

// the PCI addresses of the instances whose sockets are there, sorted
std::vector<std::string> stat_instances();

class StatServer {
public:
	// Binds path (a stale socket there is replaced), mode 0660, and starts
	// the thread; "" in *err and a running server, or the reason.
	StatServer(const std::string &path, std::function<std::string()> answer, std::string *err);
	// stops taking connections, waits for the answer in progress, removes
	// the socket
	~StatServer();
	StatServer(const StatServer &) = delete;
	StatServer &operator=(const StatServer &) = delete;

private:
	void run();

	std::string path_;
	std::function<std::string()> answer_;
	int fd_ = -1;
	std::thread thread_;
};

}  // namespace qor_vfio
