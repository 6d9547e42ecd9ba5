// SPDX-License-Identifier: GPL-2.0-only
#include "sd_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qor_vfio {

// Sends state strings to the service manager as single datagrams. from_env passes the
// environment's values to the constructor, which opens a socket only for a usable address. From
// then on fd_ >= 0 is the one mark of an active notifier, and send returns false without it. The
// descriptor has a single owner, so a move takes it over and leaves -1 behind.
Notifier Notifier::from_env()
{
	const char *sock = getenv("NOTIFY_SOCKET");
	const char *usec = getenv("WATCHDOG_USEC");
	const char *pid = getenv("WATCHDOG_PID");
	unsigned long long wd = 0;
	// the interval is meant for the process the manager named, if it named one
	if (usec && (!pid || strtol(pid, nullptr, 10) == getpid()))
		wd = strtoull(usec, nullptr, 10);
	return Notifier(sock ? sock : "", wd);
}

Notifier::Notifier(const std::string &socket, unsigned long long watchdog_us) : watchdog_us_(watchdog_us)
{
	// The size has to stay below that of sun_path because send copies the bytes with no check of
	// its own.
	if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path))
		return;
	if (socket[0] != '/' && socket[0] != '@')
		return;
	addr_ = socket;
	if (addr_[0] == '@')
		addr_[0] = '\0';
	fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Notifier::~Notifier()
{
	if (fd_ >= 0)
		close(fd_);
}

Notifier::Notifier(Notifier &&o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)), watchdog_us_(o.watchdog_us_)
{
	o.fd_ = -1;
}

Notifier &Notifier::operator=(Notifier &&o) noexcept
{
	if (this != &o) {
		if (fd_ >= 0)
			close(fd_);
		fd_ = o.fd_;
		addr_ = std::move(o.addr_);
		watchdog_us_ = o.watchdog_us_;
		o.fd_ = -1;
	}
	return *this;
}

bool Notifier::send(const std::string &state) const
{
	if (fd_ < 0)
		return false;
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, addr_.data(), addr_.size());
	// The length covers only the bytes in use: in an abstract name trailing zeros would count as
	// part of it. "@ab" gives the offset plus 3.
	socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size());
	return sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), len) ==
	       static_cast<ssize_t>(state.size());
}

}  // namespace qor_vfio
