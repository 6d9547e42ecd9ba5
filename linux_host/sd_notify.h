/* SPDX-License-Identifier: GPL-2.0-only */
// The service manager's notification protocol (sd_notify(3)): one
// datagram of NAME=value lines to the socket $NOTIFY_SOCKET names. Without
// that variable (not started by systemd as Type=notify) nothing is sent.
#pragma once

#include <string>

namespace qor_vfio {

class Notifier {
public:
	// from $NOTIFY_SOCKET and $WATCHDOG_USEC/$WATCHDOG_PID
	static Notifier from_env();
	// a socket path, or "@name" for the abstract namespace; "" sends nothing
	explicit Notifier(const std::string &socket, unsigned long long watchdog_us = 0);
	~Notifier();
	Notifier(Notifier &&o) noexcept;
	Notifier &operator=(Notifier &&o) noexcept;
	Notifier(const Notifier &) = delete;
	Notifier &operator=(const Notifier &) = delete;

	bool active() const { return fd_ >= 0; }
	// the watchdog's interval the manager asked for, 0 for none
	unsigned long long watchdog_us() const { return watchdog_us_; }
	// false when it could not be sent (no manager, or it went away)
	bool send(const std::string &state) const;

private:
	int fd_ = -1;
	std::string addr_;  // sockaddr_un's path bytes, a NUL first when abstract
	unsigned long long watchdog_us_ = 0;
};

}  // namespace qor_vfio
