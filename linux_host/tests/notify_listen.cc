// SPDX-License-Identifier: GPL-2.0-only
// A stand-in for the service manager's end of the notification protocol:
// binds a datagram socket at the path given and prints every message it
// receives on a line of its own (newlines inside shown as '|'), with the
// monotonic time in milliseconds first. Ends at SIGTERM.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 2 || strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
		fprintf(stderr, "usage: qor_notify_listen SOCKET_PATH\n");
		return 2;
	}
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, argv[1]);
	unlink(argv[1]);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
		perror(argv[1]);
		return 1;
	}
	char buf[4096];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n < 0)
			continue;
		std::string m(buf, static_cast<size_t>(n));
		for (char &c : m)
			if (c == '\n')
				c = '|';
		timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		printf("%lld %s\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, m.c_str());
		fflush(stdout);
	}
}
