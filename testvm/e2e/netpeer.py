#!/usr/bin/python3
"""Traffic helpers for the test machine's jobs (stdlib only).

  netpeer.py mrecv GROUP PORT IFADDR SECONDS   joins GROUP on the interface with
                                               IFADDR, prints how many datagrams
                                               came before msend's end mark
                                               (within SECONDS, or until SIGTERM)
  netpeer.py msend GROUP PORT IFADDR COUNT     COUNT datagrams to GROUP, 20 ms apart,
                                               then the end mark
  netpeer.py mflood PORT IFADDR COUNT GROUP... COUNT rounds of one datagram to each
                                               GROUP, as fast as they go
  netpeer.py ra IFNAME PREFIX                  one router advertisement of PREFIX/64
                                               (autonomous) to all nodes
  netpeer.py raw IFNAME DSTMAC COUNT           COUNT frames of ethertype 0x88b5 to DSTMAC,
                                               then the end mark to all
  netpeer.py rawcount IFNAME SECONDS           prints how many 0x88b5 frames to one
                                               station IFNAME received before the
                                               end mark (within SECONDS; without
                                               making it promiscuous)

A count ends at the sender's end mark, which travels the same path after
the counted traffic: the count does not depend on how long the sender took
to start on a loaded test machine. SECONDS only bounds a lost mark.
"""
import ipaddress
import signal
import socket
import struct
import sys
import time

ETH_TEST = 0x88B5
ETH_HLEN = 14
END_MARK = b"qor end"
# sent a few times: one may be lost where the counted traffic may not
END_MARKS = 3


def mrecv(group, port, ifaddr, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((group, int(port)))
    mreq = socket.inet_aton(group) + socket.inet_aton(ifaddr)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("ready", flush=True)
    n, end = 0, time.monotonic() + float(secs)
    # SIGTERM ends the count early, as the window's end does
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data = s.recv(2048)
            except socket.timeout:
                break
            if data == END_MARK:
                break
            n += 1
    finally:
        print(n, flush=True)


def msend(group, port, ifaddr, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    for i in range(int(count)):
        s.sendto(b"qor multicast %d" % i, (group, int(port)))
        time.sleep(0.02)
    for _ in range(END_MARKS):
        s.sendto(END_MARK, (group, int(port)))
        time.sleep(0.02)


def mflood(port, ifaddr, count, *groups):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    dsts = [(g, int(port)) for g in groups]
    data = b"q" * 64
    for _ in range(int(count)):
        for d in dsts:
            while True:
                try:
                    s.sendto(data, d)
                    break
                except BlockingIOError:
                    time.sleep(0.001)


def ra(ifname, prefix):
    net = ipaddress.IPv6Network(prefix + "/64")
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 255)
    idx = socket.if_nametoindex(ifname)
    # type, code, checksum (the kernel's), hop limit, flags, lifetime,
    # reachable, retransmit; then the prefix option: on-link, autonomous
    msg = struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, 1800, 0, 0)
    msg += struct.pack("!BBBBIII", 3, 4, 64, 0xC0, 86400, 14400, 0) + net.network_address.packed
    s.sendto(msg, ("ff02::1", 0, 0, idx))


def raw(ifname, dst, count):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    src = s.getsockname()[4]
    head = src + struct.pack("!H", ETH_TEST)
    frame = bytes.fromhex(dst.replace(":", "")) + head + b"q" * 46
    for _ in range(int(count)):
        s.send(frame)
        time.sleep(0.02)
    mark = b"\xff" * 6 + head + END_MARK.ljust(46, b"\0")
    for _ in range(END_MARKS):
        s.send(mark)
        time.sleep(0.02)


def rawcount(ifname, secs):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_TEST))
    s.bind((ifname, 0))
    print("ready", flush=True)
    n, end = 0, time.monotonic() + float(secs)
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            break
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        if addr[2] == socket.PACKET_BROADCAST:
            if data[ETH_HLEN:].startswith(END_MARK):
                break
            continue
        n += 1
    print(n, flush=True)


if __name__ == "__main__":
    cmds = {"mrecv": mrecv, "msend": msend, "mflood": mflood, "ra": ra, "raw": raw, "rawcount": rawcount}
    if len(sys.argv) < 2 or sys.argv[1] not in cmds:
        sys.exit(__doc__)
    cmds[sys.argv[1]](*sys.argv[2:])
