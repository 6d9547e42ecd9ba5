#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Host side of e2e virtio_net (testvm/run.sh -H), until the machine ends:
# - what the machine's two TAPs (testvm/e2e/virtio_net.machine.sh) dropped,
#   frames their QEMU side did not take in time, for the guest's frame
#   accounting: RESULTS_DIR/tap-drops, "to_nic=N to_peer=M", twice a second;
# - the hosted NIC's link, set as RESULTS_DIR/link-request asks ("on K" or
#   "off K", K a new number each time) through QMP, answered in link-done.
#   virtio_net.host.sh RESULTS_DIR
set -u
cd "${1:?usage: virtio_net.host.sh RESULTS_DIR}"
trap 'exit 0' TERM
drops() { cat "/sys/class/net/$1/statistics/tx_dropped" 2> /dev/null || echo 0; }
done_req=
while :; do
  echo "to_nic=$(drops "$QOR_VN_TAP_NIC") to_peer=$(drops "$QOR_VN_TAP_PEER")" > tap-drops.new
  mv tap-drops.new tap-drops
  req=$(cat link-request 2> /dev/null)
  if [ -n "$req" ] && [ "$req" != "$done_req" ]; then
    up=false
    [ "${req%% *}" = on ] && up=true
    printf '%s\n' '{"execute": "qmp_capabilities"}' \
      "{\"execute\": \"set_link\", \"arguments\": {\"name\": \"vn0\", \"up\": $up}}" \
      | socat -t 2 - UNIX-CONNECT:qmp.sock > link-qmp.log 2>&1
    echo "$req" > link-done
    done_req=$req
  fi
  sleep 0.5
done
