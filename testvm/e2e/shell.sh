# SPDX-License-Identifier: GPL-2.0-only
# Interactive session: the container serving in the background, then a shell.
. "$QOR_TOP/testvm/guest-lib.sh"
sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
start_container "$QOR_BUILD/linux_host/qor-vfio"
wait_line "driver is live; container serving" 180
kill "$QOR_FOLLOW" 2>/dev/null  # quiet from here on: the log stays in /var/tmp/qor.log
cat <<'TXT'

qor-vfio is serving; its log is /var/tmp/qor.log.
  ping 192.0.2.2                         # through the container to the virtio NIC
  ip netns exec peer ping 192.0.2.1      # and back
  ip netns exec peer iperf3 -s -D; iperf3 -c 192.0.2.2
  tail -f /var/tmp/qor.log                   # traffic lines every 5 s
Leave the shell (exit) to power the machine off.
TXT
