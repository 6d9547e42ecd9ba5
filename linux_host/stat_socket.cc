// SPDX-License-Identifier: GPL-2.0-only
#include "stat_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qor_vfio {

// Names, lists and serves the per-instance sockets. The helpers share one directory and the
// ".sock" suffix, so stat_instances can turn file names back into the addresses stat_socket_path
// was given. A StatServer binds and listens in its constructor, then leaves accepting to one
// thread that answers one client at a time. Its destructor shuts the socket down, joins the thread
// and only then closes the descriptor, so the thread does not use a closed one.
std::string stat_socket_dir()
{
	const char *rd = getenv("RUNTIME_DIRECTORY");
	if (!rd || !*rd)
		return "/run/qor";
	std::string dir = rd;
	return dir.substr(0, dir.find(':'));  // the first of several
}

std::string stat_socket_path(const std::string &bdf)
{
	return stat_socket_dir() + "/" + bdf + ".sock";
}

std::vector<std::string> stat_instances()
{
	std::vector<std::string> out;
	std::error_code ec;
	// With ec passed, a directory that cannot be opened gives an empty range instead of an
	// exception.
	for (const auto &e : std::filesystem::directory_iterator(stat_socket_dir(), ec)) {
		std::string n = e.path().filename().string();
		// Asking for more than 5 characters leaves out a file named just ".sock", whose address
		// would be empty.
		if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0 && e.is_socket(ec))
			out.push_back(n.substr(0, n.size() - 5));
	}
	std::sort(out.begin(), out.end());
	return out;
}

StatServer::StatServer(const std::string &path, std::function<std::string()> answer, std::string *err)
	: path_(path), answer_(std::move(answer))
{
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof sa.sun_path) {
		*err = path + ": longer than a socket path may be";
		return;
	}
	memcpy(sa.sun_path, path.c_str(), path.size());
	std::string dir = path.substr(0, path.find_last_of('/'));
	if (!dir.empty() && mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
		*err = dir + ": " + strerror(errno);
		return;
	}
	fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0) {
		*err = std::string("socket: ") + strerror(errno);
		return;
	}
	unlink(path.c_str());  // left by a process that did not stop in order
	if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || chmod(path.c_str(), 0660) < 0 ||
	    listen(fd_, 8) < 0) {
		*err = path + ": " + strerror(errno);
		close(fd_);
		fd_ = -1;
		return;
	}
	err->clear();
	thread_ = std::thread([this] { run(); });
}

StatServer::~StatServer()
{
	// After a failed constructor there is no thread to join, and the path is left alone.
	if (fd_ < 0)
		return;
	// accept returns EINVAL once the listening socket is shut down
	shutdown(fd_, SHUT_RDWR);
	if (thread_.joinable())
		thread_.join();
	close(fd_);
	unlink(path_.c_str());
}

void StatServer::run()
{
	pthread_setname_np(pthread_self(), "qor-stat");
	for (;;) {
		int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0) {
			// These two errors concern a single call or client; any other one, the shutdown's
			// included, ends the thread.
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		// a client that does not read cannot hold the next one up for long
		timeval tv = {1, 0};
		setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
		std::string a = answer_();
		size_t done = 0;
		// send may take only part of the answer, so the rest is offered again from done; a timeout
		// or a closed peer drops it.
		while (done < a.size()) {
			ssize_t n = send(c, a.data() + done, a.size() - done, MSG_NOSIGNAL);
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
		close(c);
	}
}

}  // namespace qor_vfio
