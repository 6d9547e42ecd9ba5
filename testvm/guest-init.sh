#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-only
# Second stage of the test machine, run as init on the host's read-only /:
# writable scratch space, the drivers the tests use (no udev here), then
# the job, with its output on the console and in the results share.
R=/run/qor-results
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
# /tmp stays the host's (read-only): the tree under test may live there
for d in /var/tmp /dev/shm; do mkdir -p "$d"; mount -t tmpfs tmpfs "$d"; done
export TMPDIR=/var/tmp
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
ln -sf /proc/self/fd /dev/fd 2>/dev/null
[ -f $R/env ] && . $R/env
export QOR_TOP QOR_BUILD QOR_KROOT
# The kernel's modules are in its unpacked package, not in /lib/modules:
# every modprobe the jobs run and the kernel's own requests look there.
export MODPROBE_OPTIONS="-d $QOR_KROOT"
printf '#!/bin/sh\nexec /sbin/modprobe -d "%s" "$@"\n' "$QOR_KROOT" > /run/qor-modprobe
chmod +x /run/qor-modprobe
echo /run/qor-modprobe > /proc/sys/kernel/modprobe
hostname qor-testvm
ip link set lo up
for m in vfio-pci vfio_iommu_type1 tun virtio_net; do
  modprobe "$m" || echo "testvm: modprobe $m failed"
done
echo "testvm: guest up after $(cut -d' ' -f1 /proc/uptime) s"
cd /var/tmp
if [ -n "${QOR_INTERACTIVE:-}" ]; then
  bash $R/job
  echo "testvm: job done; interactive shell (exit to power off)"
  # the line is said once the serial line is open, so that a host piping
  # input (run.sh) sends it only when it is kept for the shell
  setsid -c bash -c 'echo "testvm: shell ready"; exec bash -l' <> /dev/ttyS0 >&0 2>&1
  rc=0
else
  # the log is followed onto the console rather than piped, so that a
  # process the job leaves behind cannot hold the job open
  # made first: the follower below may start before the job's redirection
  : > /var/tmp/job.log
  timeout -k 5 "${QOR_JOB_TIMEOUT:-600}" bash $R/job > /var/tmp/job.log 2>&1 < /dev/null &
  job=$!
  tail -n +1 --pid=$job -f /var/tmp/job.log > /dev/console
  wait $job
  echo $? > $R/status.tmp
  cp /var/tmp/job.log $R/job.log
  mv $R/status.tmp $R/status
fi
sync
echo "testvm: powering off"
poweroff -f 2>/dev/null || echo o > /proc/sysrq-trigger
sleep 10
