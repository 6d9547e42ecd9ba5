# SPDX-License-Identifier: GPL-2.0-only
# The demonstration run inside the test machine: qor-vfio probes the
# emulated 82574L, reports the carrier, carries a ping each way and writes a
# few traffic lines; then the machine powers off.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
echo "demo: starting qor-vfio (its log follows)"
start_container "$QOR_BUILD/linux_host/qor-vfio"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
echo "demo: ping from the TAP side (192.0.2.1) to the virtio NIC (192.0.2.2)"
ping -c 5 -i 0.5 -W 10 192.0.2.2 || fail "ping 192.0.2.2"
echo "demo: ping from the far end back through the container"
ip netns exec peer ping -c 5 -i 0.5 -W 10 192.0.2.1 || fail "ping 192.0.2.1"
n=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")
t=0
while [ "$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")" -lt $((n + 2)) ]; do
  [ $t -ge 200 ] && fail "no traffic lines"
  sleep 0.2; t=$((t + 1))
done
echo "demo: done; powering off"
