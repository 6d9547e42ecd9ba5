# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: what is set on qor0 reaches the NIC
# behind it (e1000e; with QOR_NIC=vmxnet3, 8139cp or igb that NIC):
# multicast groups, IPv6 autoconfiguration from the peer's router advertisement, promiscuous
# mode (set, and made by a macvlan's address), the MTU (jumbo frames both ways; one above the driver's maximum put
# back), the MAC, down and up, and the TAP's link speed.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

nic=${QOR_NIC:-e1000e}
# jumbo: the large MTU both ends take, pinged with size bytes of data;
# over: one above the driver's maximum
jumbo=9000 size=8000 over=9600
# mtu_resets: the driver resets the NIC for a new MTU, its carrier comes
# back after
mtu_resets=1
case $nic in
  vmxnet3) bdf=0000:00:05.0 mac=52:54:00:00:00:03 bin=qor-vfio-vmxnet3 ;;
  # The RTL8139C+ takes an MTU of 4096 at most, but segments TCP only up
  # to an MSS of 2047: above an MTU of about 2080 8139cp drops what the
  # stack segments for it (a WARN).
  8139cp) bdf=0000:00:08.0 mac=52:54:00:00:00:04 bin=qor-vfio-8139cp jumbo=2000 size=1900 over=4200 ;;
  # On the machine of testvm/e2e/hostlink_virtio_net.machine.sh, whose
  # device says its MTU is 9216 at most (VIRTIO_NET_F_MTU); virtio_net
  # starts at that MTU and takes a new one without resetting the device.
  virtio_net)
    bdf=0000:00:10.0 mac=52:54:00:00:00:10 bin=qor-vfio-virtio_net mtu_resets=
    export QOR_PEER_MAC=52:54:00:00:00:11 ;;
  igb) bdf=0000:00:06.0 mac=52:54:00:00:00:05 bin=qor-vfio-igb ;;
  *) bdf=0000:00:03.0 mac=52:54:00:00:00:01 bin=qor-vfio ;;
esac
peer=(ip netns exec peer)
py=(/usr/bin/python3 "$QOR_TOP/testvm/e2e/netpeer.py")

sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=$mac sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
start_container_args "$QOR_BUILD/linux_host/$bin" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "first ping to 192.0.2.2 got no answer"

# Waits up to $3 s until the log has $2 lines containing the fixed string $1.
wait_lines() {
  local pat=$1 n=$2 limit=$3 t=0
  until [ "$(grep -cF -- "$pat" "$QOR_LOG")" -ge "$n" ]; do
    kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended before logging '$pat' ($n)"
    [ $t -ge $((limit * 5)) ] && fail "no '$pat' ($n) within $limit s"
    sleep 0.2; t=$((t + 1))
  done
}
lines() { grep -cF -- "$1" "$QOR_LOG"; }

# --- the TAP reports the NIC's link
speed=$(ethtool qor0 2>/dev/null | sed -n 's/^[[:space:]]*Speed: //p')
duplex=$(ethtool qor0 2>/dev/null | sed -n 's/^[[:space:]]*Duplex: //p')
echo "E2E: ethtool qor0: $speed $duplex"
if [ "$nic" = e1000e ] || [ "$nic" = igb ]; then
  [ "$speed" = 1000Mb/s ] && [ "$duplex" = Full ] || fail "qor0 reports $speed $duplex, not the $nic's 1000Mb/s Full"
elif [ "$nic" = 8139cp ]; then
  [ "$speed" = 100Mb/s ] && [ "$duplex" = Full ] || fail "qor0 reports $speed $duplex, not the RTL8139C+'s 100Mb/s Full"
else
  [ -n "$speed" ] && [ "$speed" != 10Mb/s ] && [ "$speed" != Unknown! ] || fail "qor0 reports $speed, not the vmxnet3's speed"
fi

# --- a multicast group joined on qor0 receives the peer's datagrams
"${py[@]}" mrecv 239.1.2.3 5000 192.0.2.1 60 > /dev/shm/mrecv.out &
mr=$!
t=0; until grep -q ready /dev/shm/mrecv.out; do [ $t -ge 300 ] && fail "no receiver"; sleep 0.1; t=$((t + 1)); done
"${peer[@]}" "${py[@]}" msend 239.1.2.3 5000 192.0.2.2 50
wait $mr
got=$(tail -1 /dev/shm/mrecv.out)
echo "E2E: multicast 239.1.2.3: $got of 50 datagrams received on qor0"
[ "$got" = 50 ] || fail "$got of 50 multicast datagrams arrived"

# --- IPv6: the address the peer's router advertisement gives
sysctl -qw net.ipv6.conf.qor0.accept_dad=0 net.ipv6.conf.qor0.accept_ra=1 net.ipv6.conf.qor0.autoconf=1
sysctl -qw net.ipv6.conf.qor0.disable_ipv6=0
"${peer[@]}" sysctl -qw net.ipv6.conf.eth0.accept_dad=0
"${peer[@]}" sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0
"${peer[@]}" ip addr add 2001:db8:1::2/64 dev eth0
t=0
until "${peer[@]}" ip -6 addr show dev eth0 scope link | grep -q fe80; do
  [ $t -ge 50 ] && fail "the peer has no link-local address"; sleep 0.1; t=$((t + 1))
done
slaac=
for try in 1 2 3; do
  "${peer[@]}" "${py[@]}" ra eth0 2001:db8:1::
  t=0
  while [ $t -lt 30 ]; do
    slaac=$(ip -6 addr show dev qor0 | sed -n 's/.*inet6 \(2001:db8:1:[^/]*\)\/64.*/\1/p' | head -1)
    [ -n "$slaac" ] && break 2
    sleep 0.1; t=$((t + 1))
  done
done
[ -n "$slaac" ] || fail "qor0 took no address from the router advertisement"
echo "E2E: qor0 autoconfigured $slaac from the peer's router advertisement"
# the peer finds it through the solicited-node group
"${peer[@]}" ping -6 -c 3 -i 0.2 -W 5 "$slaac" > /dev/null || fail "the peer cannot reach $slaac"
echo "E2E: the peer reaches $slaac"

# --- promiscuous mode: frames to a foreign MAC seen, then not
# frames of the peer's to MAC $1 that reach qor0, of 20
foreign_to() {
  "${py[@]}" rawcount qor0 60 > /dev/shm/raw.out &
  local rc=$! t=0
  until grep -q ready /dev/shm/raw.out; do [ $t -ge 300 ] && fail "no counter"; sleep 0.1; t=$((t + 1)); done
  "${peer[@]}" "${py[@]}" raw eth0 "$1" 20
  wait $rc
  tail -1 /dev/shm/raw.out
}
foreign() { foreign_to 02:00:00:00:00:99; }
ip link set qor0 promisc on
wait_lines "[lx_net] eth0: promiscuous mode on" 1 20
n=$(foreign)
echo "E2E: promiscuous on: $n of 20 frames to a foreign MAC on qor0"
[ "$n" = 20 ] || fail "promiscuous on: $n of 20 frames to a foreign MAC"
ip link set qor0 promisc off
wait_lines "[lx_net] eth0: promiscuous mode off" 1 20
n=$(foreign)
echo "E2E: promiscuous off: $n frames to a foreign MAC on qor0"
[ "$n" = 0 ] || fail "promiscuous off: $n frames to a foreign MAC still arrive"

# --- a macvlan on qor0: the TAP has no unicast filter, so its address makes
# qor0 promiscuous, without a message about qor0 itself
ip link add mv0 link qor0 type macvlan mode bridge
ip link set mv0 address 52:54:00:00:00:77
ip link set mv0 up
wait_lines "[lx_net] eth0: promiscuous mode on" 2 20
n=$(foreign_to 52:54:00:00:00:77)
echo "E2E: a macvlan on qor0: $n of 20 frames to its MAC"
[ "$n" = 20 ] || fail "a macvlan on qor0: $n of 20 frames to its MAC"
ip link del mv0
wait_lines "[lx_net] eth0: promiscuous mode off" 2 20
# tcpdump makes qor0 promiscuous through its packet socket
timeout 60 tcpdump -i qor0 -n -c 20 ether dst 02:00:00:00:00:98 > /dev/shm/tcpdump.out 2>&1 &
td=$!
wait_lines "[lx_net] eth0: promiscuous mode on" 3 20
"${peer[@]}" "${py[@]}" raw eth0 02:00:00:00:00:98 20
wait $td || fail "tcpdump on qor0 did not see 20 frames to a foreign MAC: $(tail -3 /dev/shm/tcpdump.out)"
echo "E2E: tcpdump on qor0: $(grep "packets captured" /dev/shm/tcpdump.out)"
wait_lines "[lx_net] eth0: promiscuous mode off" 3 20

# --- jumbo frames: the large MTU at both ends
# the driver resets the NIC for a new MTU: its carrier comes back after
carriers=$(lines "[lx_net] eth0: carrier on")
ip link set qor0 mtu $jumbo
"${peer[@]}" ip link set eth0 mtu $jumbo
wait_lines "[lx_net] eth0: MTU $jumbo" 1 60
[ -z "$mtu_resets" ] || wait_lines "[lx_net] eth0: carrier on" $((carriers + 1)) 30
for where in "" "ip netns exec peer"; do
  dst=192.0.2.2; [ -n "$where" ] && dst=192.0.2.1
  out=$($where ping -M do -c 10 -i 0.2 -W 5 -s $size "$dst" 2>&1) || true
  echo "$out" | tail -2 | sed "s/^/E2E ping -M do -s $size to $dst: /"
  echo "$out" | grep -q " 10 received, 0% packet loss" || fail "$size-byte pings to $dst lost"
done
iperf_both_ways 5

# --- an MTU above the driver's maximum is put back
ip link set qor0 mtu $over
wait_lines "[qor-vfio] qor0: MTU $over refused by the driver" 1 30
wait_lines "[lx_net] eth0: MTU $over refused: -22; MTU $jumbo stays" 1 5
t=0; until [ "$(cat /sys/class/net/qor0/mtu)" = $jumbo ]; do [ $t -ge 50 ] && fail "qor0's MTU stays $(cat /sys/class/net/qor0/mtu)"; sleep 0.1; t=$((t + 1)); done
echo "E2E: MTU $over refused and put back: $(grep -F "[qor-vfio] qor0: MTU $over" "$QOR_LOG")"
carriers=$(lines "[lx_net] eth0: carrier on")
ip link set qor0 mtu 1500
"${peer[@]}" ip link set eth0 mtu 1500
wait_lines "[lx_net] eth0: MTU 1500" 1 60
[ -z "$mtu_resets" ] || wait_lines "[lx_net] eth0: carrier on" $((carriers + 1)) 30

# --- qor0 down closes the NIC, as ip link set eth0 down would; up opens it
# (before a MAC is set: QEMU's vmxnet3 filters on its own MAC again after
# a close and an open, with the kernel's driver too)
ip link set qor0 down
wait_lines "[lx_net] eth0: down" 1 30
"${peer[@]}" ping -c 2 -i 0.5 -W 1 192.0.2.1 > /dev/null 2>&1 && fail "the peer reaches qor0 while it is down"
ip link set qor0 up
wait_lines "[lx_net] eth0: up" 1 30
t=0
until [ "$(cat /sys/class/net/qor0/carrier 2>/dev/null)" = 1 ]; do
  [ $t -ge 150 ] && fail "no carrier on qor0 within 30 s of its up"
  sleep 0.2; t=$((t + 1))
done
t=0
until "${peer[@]}" ping -c 1 -W 2 192.0.2.1 > /dev/null 2>&1; do
  [ $t -ge 10 ] && fail "the peer cannot reach qor0 after its up"; t=$((t + 1))
done
ping -c 3 -i 0.2 -W 5 192.0.2.2 > /dev/null 2>&1 || fail "qor0 cannot reach the peer after its up"
echo "E2E: qor0 down closed the NIC and up opened it; pings flow again"

# --- a MAC set on qor0 is the NIC's: the peer reaches it there
ip link set qor0 address 52:54:00:00:00:42
wait_lines "[lx_net] eth0: MAC 52:54:00:00:00:42" 1 20
"${peer[@]}" ip neigh flush dev eth0
t=0
until "${peer[@]}" ping -c 1 -W 2 192.0.2.1 > /dev/null 2>&1; do
  [ $t -ge 10 ] && fail "the peer cannot reach qor0 at its new MAC"; t=$((t + 1))
done
"${peer[@]}" ip neigh show 192.0.2.1 | grep -q 52:54:00:00:00:42 || fail "the peer reached qor0 at $("${peer[@]}" ip neigh show 192.0.2.1)"
echo "E2E: the peer reaches qor0 at 52:54:00:00:00:42"

grep "^\[lx_net\] eth0: \(down$\|up$\|MTU\|MAC\|promisc\|all-multi\|[0-9]* multicast\)" "$QOR_LOG" | sed "s/^/E2E line: /"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: $nic follows qor0"
