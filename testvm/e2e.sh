#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# One end-to-end test: boots its own test machine and runs testvm/e2e/NAME.sh
# in it, bounded in time; testvm/e2e/NAME.host.sh, if there, runs beside the
# machine on this side, and testvm/e2e/NAME.machine.sh (sourced) adds devices
# to it, undone by its machine_cleanup when the machine has ended. On failure the logs are printed.
#   testvm/e2e.sh NAME [SECONDS]
# QOR_BUILD: the build directory holding qor and linux_host/qor-vfio.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
name=${1:?usage: e2e.sh NAME [SECONDS]}
limit=${2:-480}
out=$QOR_VM_DIR/e2e-$name
rm -rf "$out"
host=()
[ -f "$here/e2e/$name.host.sh" ] && host=(-H "$here/e2e/$name.host.sh")
# testvm/e2e/NAME.machine.sh, if there, adds to the machine (QOR_QEMU_EXTRA)
[ -f "$here/e2e/$name.machine.sh" ] && . "$here/e2e/$name.machine.sh"
bash "$here/run.sh" -t "$limit" -o "$out" "${host[@]}" "$here/e2e/$name.sh"
rc=$?
! declare -F machine_cleanup > /dev/null || machine_cleanup
if [ $rc -ne 0 ]; then
  echo "==== e2e $name failed (status $rc); the guest's job log:"
  cat "$out/job.log" 2>/dev/null || echo "(none)"
  if [ -s "$out/host.log" ]; then
    echo "==== the host job's log:"
    cat "$out/host.log"
  fi
  echo "==== the guest console (its end):"
  tail -n 300 "$out/console.log" 2>/dev/null
else
  grep -h "^E2E" "$out/job.log" "$out/host.log" 2>/dev/null
fi
exit $rc
