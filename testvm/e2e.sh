#!/usr/bin/env bash
# One end-to-end test: boots its own test machine and runs testvm/e2e/NAME.sh
# in it, bounded in time. On failure the guest's logs are printed.
#   testvm/e2e.sh NAME [SECONDS]
# QOR_BUILD: the build directory holding qor and linux_host/qor-vfio.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
name=${1:?usage: e2e.sh NAME [SECONDS]}
limit=${2:-480}
out=$QOR_VM_DIR/e2e-$name
rm -rf "$out"
bash "$here/run.sh" -t "$limit" -o "$out" "$here/e2e/$name.sh"
rc=$?
if [ $rc -ne 0 ]; then
  echo "==== e2e $name failed (status $rc); the guest's job log:"
  cat "$out/job.log" 2>/dev/null || echo "(none)"
  echo "==== the guest console (its end):"
  tail -n 300 "$out/console.log" 2>/dev/null
else
  grep "^E2E" "$out/job.log"
fi
exit $rc
