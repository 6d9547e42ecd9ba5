# End-to-end, inside the test machine: qor-vfio drives the emulated 82574L
# through VFIO, bridged to the TAP qor0; the virtio NIC in netns "peer" is
# the far end of the wire.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

start_container "$QOR_BUILD/linux_host/qor-vfio"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
wait_line "[lx_net] rx frames " 30
echo "E2E: container serving after $(cut -d' ' -f1 /proc/uptime) s of guest time"
# probe() enables MSI-X and registers the interface before it returns
expect_in_order \
  "[qor] container starting" \
  "[qor]   driver  = e1000e" \
  "[qor]   kernel  = 6.12" \
  "[lx_pci] MATCH vendor=0x00008086 device=0x000010d3" \
  "[lx_pci]   BAR0 = " \
  "[lx_pci]   BAR3 = " \
  "[lx_irq] MSI-X enabled by the broker: 3 vectors" \
  "[lx_net] register_netdev eth0 mac 52:54:00:00:00:01" \
  "[lx_pci] probe() returned 0" \
  "[lx_net] ndo_open returned 0" \
  "[lx_net] eth0 attached to Tavrin eth0" \
  "[qor] driver is live; container serving" \
  "[lx_net] rx frames "
# the driver reports the link from its watchdog, after open
expect_in_order "[lx_net] ndo_open returned 0" "[lx_net] eth0: carrier on"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
served_at=$(date +%s)
lines_at_serve=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")

pings() {
  local where=$1 dst=$2 size=$3 out
  out=$($where ping -c 20 -i 0.2 -W 5 -s "$size" "$dst" 2>&1) || true
  echo "$out" | tail -2 | sed "s/^/E2E ping $size to $dst: /"
  echo "$out" | grep -q " 20 received, 0% packet loss" || { echo "$out"; fail "ping -s $size $dst lost frames"; }
}
# ARP first, so that the counted runs start with resolved neighbours
ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "first ping to 192.0.2.2 got no answer"
for size in 56 1472; do
  pings "" 192.0.2.2 "$size"
  pings "ip netns exec peer" 192.0.2.1 "$size"
done

ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
sleep 1
for dir in "" "-R"; do
  out=$(timeout 90 iperf3 -c 192.0.2.2 -t 10 --connect-timeout 20000 $dir 2>&1) \
    || { echo "$out"; fail "iperf3 ${dir:-(host to wire)} did not complete"; }
  echo "$out" | grep -E "sender|receiver" | sed "s/^/E2E iperf3 ${dir:--} /"
done

# The traffic line must account for every frame that crossed. Let the
# last segments settle, then compare with the far end and the TAP.
sleep 2
stat() { cat "/sys/class/net/$1/statistics/$2"; }
peer_tx=$(ip netns exec peer cat /sys/class/net/eth0/statistics/tx_packets)
peer_rx=$(ip netns exec peer cat /sys/class/net/eth0/statistics/rx_packets)
tap_tx=$(stat qor0 tx_packets)
tap_rx=$(stat qor0 rx_packets)
n=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")
t=0
while [ "$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")" -le "$n" ]; do
  [ $t -ge 100 ] && fail "no traffic line after the traffic"
  sleep 0.2; t=$((t + 1))
done
line=$(grep "\[lx_net\] rx frames " "$QOR_LOG" | tail -1)
echo "E2E traffic line: $line"
echo "E2E peer eth0: tx $peer_tx rx $peer_rx; qor0: tx $tap_tx rx $tap_rx"
field() { echo "$line" | sed -n "s/.* $1 \([0-9][0-9]*\).*/\1/p"; }
rxf=$(field "rx frames"); rxd=$(field "rx dropped"); txf=$(field "tx frames")
prod=$(field "ring prod"); cons=$(field "cons"); kdrops=$(field "kdrops")
[ -n "$rxf" ] && [ -n "$txf" ] && [ -n "$prod" ] || fail "cannot read the traffic line"
# wire -> driver -> ring -> TAP
[ "$rxf" -eq "$tap_rx" ] || fail "rx frames $rxf, but the TAP received $tap_rx"
# TAP -> ring -> driver -> wire
# kdrops: the host's drops and those of the TAP itself (never sent to it)
tap_txd=$(stat qor0 tx_dropped)
[ $((txf + kdrops)) -eq $((tap_tx + tap_txd)) ] \
  || fail "tx frames $txf + kdrops $kdrops, but the TAP sent $tap_tx and dropped $tap_txd"
[ "$cons" -eq "$prod" ] || fail "ring cons $cons behind prod $prod"
if echo "$line" | grep -q " | features "; then
  # a negotiated ring: indices count slots, super-frames count their segments
  txs=$(field "tx segs"); rxs=$(field "rx segs"); bad=$(field "tx bad")
  [ "$bad" -eq 0 ] || fail "$bad malformed TX frames"
  [ "$peer_rx" -eq "$txs" ] || fail "tx segs $txs, but the peer received $peer_rx"
  [ $((rxs + rxd)) -eq "$peer_tx" ] || fail "rx segs $rxs + dropped $rxd, but the peer sent $peer_tx"
else
  [ "$txf" -eq "$prod" ] || fail "tx frames $txf, but $prod were produced"
  [ "$peer_rx" -eq "$txf" ] || fail "tx frames $txf, but the peer received $peer_rx"
  [ $((rxf + rxd)) -eq "$peer_tx" ] || fail "rx frames $rxf + dropped $rxd, but the peer sent $peer_tx"
fi
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
# every DMA the device made went to memory the container had mapped
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
# idle, nothing spins: CPU time of the whole process over 5 s
ticks() { awk '{ print $14 + $15 }' "/proc/$QOR_PID/stat"; }
hz=$(getconf CLK_TCK)
c0=$(ticks); sleep 5; c1=$(ticks)
echo "E2E: idle CPU of qor-vfio: $(( (c1 - c0) * 100 / hz )) cs in 5 s"
[ $(( (c1 - c0) * 100 / hz )) -lt 250 ] || fail "qor-vfio used $(( (c1 - c0) * 100 / hz )) cs of CPU in 5 idle s"
# a traffic line about every 5 s all along
secs=$(( $(date +%s) - served_at ))
lines=$(( $(grep -c "\[lx_net\] rx frames " "$QOR_LOG") - lines_at_serve ))
echo "E2E: $lines traffic lines in $secs s"
[ "$lines" -ge $((secs / 5 - 3)) ] && [ "$lines" -le $((secs / 5 + 2)) ] \
  || fail "$lines traffic lines in $secs s of serving"
echo "E2E: serving and traffic passed"
