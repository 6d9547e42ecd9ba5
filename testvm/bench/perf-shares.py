#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Where the guest's CPU went, from the perf data testvm/bench/profile.sh
keeps (PROFILE_KEEP=1): the part of the clock samples whose call chain has
a frame of each kind below, in per cent of one vCPU, and with --switches
where each thread went to sleep or was preempted (PROFILE_SWITCHES=1).

  perf script -i perf-container-rate.data --kallsyms=kallsyms | \\
      testvm/bench/perf-shares.py --vcpus 2 [--switches SECONDS]

A sample counts in every row whose frames it has, so the rows overlap
(the TAP write holds the TCP input it runs)."""
import argparse
import collections
import re
import sys

# name, frame pattern; "within" rows count only inside the TAP write,
# "read" ones inside the TAP read
KINDS = [
    ("halted (idle)", "leaf", r"^native_safe_halt$"),
    ("reader's receive (tcp_recvmsg)", "any", r"^tcp_recvmsg$"),
    ("TAP write (tun_get_user)", "any", r"^tun_get_user$"),
    ("  its copy", "within", r"^copy_page_from_iter$|^_copy_from_iter$"),
    ("  its pages (alloc_skb_with_frags)", "within", r"^alloc_skb_with_frags$"),
    ("TCP/IP input (__netif_receive_skb_*)", "any", r"^__netif_receive_skb_(one_core|list_core|core)$"),
    ("clock reads (read_hpet)", "any", r"^read_hpet$"),
    ("context switches (finish_task_switch)", "any", r"^finish_task_switch"),
    ("driver poll (e1000e_poll)", "any", r"^e1000e_poll$"),
    ("driver transmit (e1000_xmit_frame)", "any", r"^e1000_xmit_frame$"),
    ("RX refill (e1000_alloc_rx_buffers)", "any", r"^e1000_alloc_rx_buffers$"),
    ("IOMMU map and unmap", "any", r"^iommu_dma_(map|unmap)_page$"),
    ("GRO (dev_gro_receive, lx_rx_gro)", "any", r"^dev_gro_receive$|^lx_rx_gro$"),
    ("waits in poll/select", "any", r"^do_sys_poll$|^do_select$"),
    ("the container's own code (qor-vfio*)", "object", r"qor-vfio"),
    # the other way: the guest sends, the container transmits
    ("sender's send (tcp_sendmsg)", "any", r"^tcp_sendmsg$"),
    ("TAP read (tun_do_read)", "any", r"^tun_do_read$"),
    ("  its copy (into the ring)", "read", r"^_copy_to_iter$|^copy_page_to_iter$|^skb_copy_datagram_iter$"),
    ("frames built (lx_tx_build*)", "any", r"^lx_tx_build(_posted)?$"),
    ("TX completions (e1000_clean_tx_irq)", "any", r"^e1000_clean_tx_irq$"),
    ("ACKs received (tcp_ack)", "any", r"^tcp_ack$"),
    ("interrupt thread waits (vfio IRQ wait)", "any", r"^eventfd_read$|^eventfd_ctx_do_read$"),
]
# scheduler frames skipped when naming why a thread left the CPU
SCHED = re.compile(r"^(__schedule|schedule|schedule_.*|preempt_schedule.*|_?_cond_resched|"
                   r"exit_to_user_mode_prepare|syscall_exit_to_user_mode|do_syscall_64|"
                   r"entry_SYSCALL.*|futex_wait_queue|io_schedule)$")
HEAD = re.compile(r"\s*(\S+)\s+\d+\s+\[\d+\]\s+[\d.]+:\s+\d*\s*(\S+):(?:\s|$)(.*)")
FRAME = re.compile(r"\s+[0-9a-f]+ (.*?)(\+0x[0-9a-f]+)? \((.*)\)$")


def samples(lines):
    """(comm, event, rest of the header, [(symbol, object)]) per sample"""
    cur = None
    for line in lines:
        if not line.strip():
            if cur:
                yield cur
            cur = None
        elif line[0] not in " \t":
            m = HEAD.match(line)
            cur = (m.group(1), m.group(2), m.group(3), []) if m else None
        elif cur:
            m = FRAME.match(line)
            if m:
                cur[3].append((m.group(1), m.group(3)))
    if cur:
        yield cur


def kernel(obj):
    return "kallsyms" in obj or obj.startswith("[")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vcpus", type=int, default=2)
    ap.add_argument("--switches", type=float, metavar="SECONDS",
                    help="also list where threads left the CPU, per second of a run this long")
    a = ap.parse_args()
    pats = [(n, how, re.compile(p)) for n, how, p in KINDS]
    hits = collections.Counter()
    why = collections.Counter()
    total = 0
    for comm, ev, rest, frames in samples(sys.stdin):
        if ev.startswith("cpu-clock"):
            total += 1
            tap = any(s == "tun_get_user" for s, _ in frames)
            tapr = any(s == "tun_do_read" for s, _ in frames)
            for n, how, p in pats:
                if how == "leaf":
                    hit = bool(frames) and bool(p.search(frames[0][0]))
                elif how == "object":
                    hit = bool(frames) and bool(p.search(frames[0][1]))
                elif how == "within":
                    hit = tap and any(p.search(s) for s, _ in frames)
                elif how == "read":
                    hit = tapr and any(p.search(s) for s, _ in frames)
                else:
                    hit = any(p.search(s) for s, _ in frames)
                hits[n] += hit
        elif ev == "sched:sched_switch" and a.switches:
            st = re.search(r"prev_state=(\S+)", rest)
            k = next((s for s, o in frames if kernel(o) and not SCHED.match(s)), "?")
            u = " < ".join(s for s, o in frames if not kernel(o))
            why[(comm, st.group(1) if st else "", k, " < ".join(u.split(" < ")[:3]))] += 1
    if not total:
        sys.exit("perf-shares: no cpu-clock samples on standard input")
    print(f"# {total} clock samples; per cent of one vCPU ({a.vcpus} vCPUs)")
    for n, _, _ in pats:
        print(f"{100.0 * a.vcpus * hits[n] / total:6.1f}  {n}")
    if a.switches:
        print("# context switches per second: thread, state it left in (R preempted), "
              "kernel frame below the scheduler, user frames")
        for (comm, st, k, u), v in why.most_common(30):
            print(f"{v / a.switches:6.0f}  {comm:12s} {st:3s} {k:30s} {u}")


if __name__ == "__main__":
    main()
