#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Host side of the link-flap test (testvm/run.sh -H): once the guest says it
# is ready, flips the e1000e's link (netdev n0; QOR_FLAP_NETDEV another's,
# whose driver says QOR_FLAP_DOWN and QOR_FLAP_UP) through the machine's QMP
# socket, down and up QOR_FLAPS times (50). Each flip waits, on the guest's
# console, for the driver's link line and the guest's report of the TAP's
# carrier before the next one, so the pause is what the driver needs.
# Writes the figures to flap.txt; on a failure it ends the machine.
#   flap.host.sh RESULTS_DIR
set -uo pipefail
cd "${1:?usage: flap.host.sh RESULTS_DIR}"
flaps=${QOR_FLAPS:-50}
netdev=${QOR_FLAP_NETDEV:-n0}
down_line=${QOR_FLAP_DOWN:-NIC Link is Down} up_line=${QOR_FLAP_UP:-NIC Link is Up}
qmp_pid= con_pid=
trap 'kill $qmp_pid $con_pid 2>/dev/null' EXIT
trap 'exit 143' TERM

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds

fail() {
  echo "FLAP FAIL: $*"
  [ -z "$qmp_pid" ] || qmp '{"execute": "quit"}' > /dev/null
  exit 1
}

# The console, from its start; lines end in CR LF.
exec {con}< <(exec tail -n +1 -F console.log 2>/dev/null)
con_pid=$!

# Reads the console until every fixed string given has been seen, for at
# most $1 seconds; at[i] is when the i-th one was read.
declare -a at
await() {
  local limit=$1; shift
  local pats=("$@") left=$# end=$(( $(now) + limit * 1000000 )) line i d
  at=()
  while [ "$left" -gt 0 ]; do
    d=$(( end - $(now) ))
    [ "$d" -gt 0 ] || return 1
    IFS= read -r -t "$((d / 1000000)).$(printf %06d $((d % 1000000)))" -u "$con" line || return 1
    for i in "${!pats[@]}"; do
      if [ -z "${at[i]:-}" ] && [[ $line == *"${pats[i]}"* ]]; then
        at[i]=$(now); left=$((left - 1))
      fi
    done
  done
}

# One command, its return; events in between are skipped.
qmp() {
  local line
  printf '%s\n' "$1" >&"${QMP[1]}"
  while IFS= read -r -t 20 -u "${QMP[0]}" line; do
    case $line in
      *'"return"'*) return 0 ;;
      *'"error"'*) echo "QMP: $line"; return 1 ;;
    esac
  done
  echo "QMP: no answer to $1"
  return 1
}

await 400 "E2E flap: ready for $flaps flaps" || { echo "FLAP FAIL: the guest never got ready"; exit 1; }
coproc QMP { exec socat - UNIX-CONNECT:qmp.sock; }
qmp_pid=$QMP_PID
IFS= read -r -t 20 -u "${QMP[0]}" greeting && [[ $greeting == *'"QMP"'* ]] || fail "no QMP greeting"
qmp '{"execute": "qmp_capabilities"}' || fail "QMP capabilities"

# per flip, in microseconds: command to driver line, command to carrier
down_drv=() down_car=() up_drv=() up_car=()
for ((i = 1; i <= flaps; i++)); do
  t0=$(now)
  qmp '{"execute": "set_link", "arguments": {"name": "'"$netdev"'", "up": false}}' || fail "set_link off ($i)"
  await 20 "$down_line" "E2E flap: qor0 carrier 0 ($i down, $((i - 1)) up)" \
    || fail "flip $i: no link-down line and carrier 0 within 20 s"
  down_drv+=($(( at[0] - t0 ))) down_car+=($(( at[1] - t0 )))
  t0=$(now)
  qmp '{"execute": "set_link", "arguments": {"name": "'"$netdev"'", "up": true}}' || fail "set_link on ($i)"
  await 20 "$up_line" "E2E flap: qor0 carrier 1 ($i down, $i up)" \
    || fail "flip $i: no link-up line and carrier 1 within 20 s"
  up_drv+=($(( at[0] - t0 ))) up_car+=($(( at[1] - t0 )))
done

# min / median / max in milliseconds
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    printf "min %d median %d max %d ms", v[1] / 1000, v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }'
}
{
  echo "E2E flap figures: $flaps flaps, $((2 * flaps)) carrier changes seen on qor0"
  echo "E2E flap: off to '$down_line': $(printf '%s\n' "${down_drv[@]}" | stats)"
  echo "E2E flap: off to carrier 0: $(printf '%s\n' "${down_car[@]}" | stats)"
  echo "E2E flap: on to '$up_line': $(printf '%s\n' "${up_drv[@]}" | stats)"
  echo "E2E flap: on to carrier 1: $(printf '%s\n' "${up_car[@]}" | stats)"
} | tee flap.txt
