#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Who held a task's CPU while it waited to run, from perf's scheduler
events (testvm/bench/prio.sh with PRIO_TRACE=1 records them):

  perf record -a -e sched:sched_switch -e sched:sched_wakeup -- sleep 2
  perf script -F tid,cpu,time,event,trace | sched-trace.py --comm iperf3

For the task (PID, or of the name COMM the one woken most often: a
reader, not a sender that never sleeps): its time running, and its time runnable but not running
(from its wake-up or preemption to its next switch-in), split by the
tasks that ran on the CPU it was queued on meanwhile. Then every task's
time on each CPU, the largest first, with its policy's priority as the
events give it (below 100 is real-time), its wake-ups and preemptions,
and the tasks that most often took its CPU from it."""
import argparse
import collections
import re
import sys

LINE = re.compile(r"\s*(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+sched:(sched_switch|sched_wakeup):\s*(.*)")
KV = re.compile(r"(\w+)=(\S+)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, help="the task whose waits are split")
    ap.add_argument("--comm", help="else the task of this name woken most often")
    ap.add_argument("--top", type=int, default=12)
    a = ap.parse_args()

    cur = {}  # cpu -> (tid, since)
    names, prio = {}, {}
    ran = collections.defaultdict(float)  # (tid, cpu) -> s
    wakes, preempts = collections.Counter(), collections.Counter()
    preempted_by = collections.defaultdict(collections.Counter)  # tid -> who took its CPU
    waiting = None  # (cpu, since) while the task is runnable, not running
    wait_by = collections.defaultdict(float)  # tid that ran on its CPU -> s
    t_first = t_last = None
    task_run = 0.0

    def charge(cpu, t):
        tid, since = cur[cpu]
        ran[(tid, cpu)] += t - since
        if waiting and waiting[0] == cpu and tid != a.pid:
            wait_by[tid] += t - max(since, waiting[1])

    lines = sys.stdin.readlines()
    if a.pid is None:
        woken = collections.Counter()
        for line in lines:
            m = LINE.match(line)
            if m and m.group(4) == "sched_wakeup":
                kv = dict(KV.findall(m.group(5)))
                if kv.get("comm") == a.comm:
                    woken[int(kv["pid"])] += 1
        if not woken:
            print(f"no wake-up of a task named {a.comm}")
            return
        a.pid = woken.most_common(1)[0][0]
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        cpu, t, ev, rest = int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
        t_first = t if t_first is None else t_first
        t_last = t
        kv = dict(KV.findall(rest.replace(" ==> ", " ")))
        if ev == "sched_wakeup":
            pid = int(kv["pid"])
            wakes[pid] += 1
            names[pid] = kv.get("comm", "?")
            if pid == a.pid and waiting is None:
                waiting = (int(kv["target_cpu"]), t)
            continue
        prev, nxt = int(kv["prev_pid"]), int(kv["next_pid"])
        names[prev], names[nxt] = kv["prev_comm"], kv["next_comm"]
        prio[prev], prio[nxt] = kv["prev_prio"], kv["next_prio"]
        if cpu in cur:
            charge(cpu, t)
            if cur[cpu][0] == a.pid:
                task_run += t - cur[cpu][1]
        if prev != 0 and kv["prev_state"].startswith("R"):
            preempts[prev] += 1
            preempted_by[prev][kv["next_comm"]] += 1
            if prev == a.pid:
                waiting = (cpu, t)
        if nxt == a.pid and waiting:
            wc = waiting[0]
            # queued on another CPU and pulled here: that CPU's task so far
            if wc != cpu and wc in cur:
                wait_by[cur[wc][0]] += t - max(cur[wc][1], waiting[1])
            waiting = None
        cur[cpu] = (nxt, t)
    if t_first is None:
        print("no events")
        return
    span = t_last - t_first
    waited = sum(wait_by.values())
    print(f"# {span:.2f} s traced; task {a.pid} ({names.get(a.pid, '?')}): ran {task_run / span * 100:.1f} %,"
          f" waited runnable {waited / span * 100:.1f} % (per cent of the span), woken {wakes[a.pid]},"
          f" preempted {preempts[a.pid]}")
    print("# who ran on its CPU while it waited (per cent of the span)")
    for tid, s in sorted(wait_by.items(), key=lambda x: -x[1])[:a.top]:
        print(f"{s / span * 100:7.1f}  {names.get(tid, '?'):16} {tid:>6} prio {prio.get(tid, '?')}")
    print("# every task's time by CPU (per cent of the span), prio, wake-ups, preemptions")
    per = collections.defaultdict(dict)
    for (tid, cpu), s in ran.items():
        per[tid][cpu] = s
    for tid, cpus in sorted(per.items(), key=lambda x: -sum(x[1].values()))[:a.top + 4]:
        cols = " ".join(f"cpu{c}={s / span * 100:5.1f}" for c, s in sorted(cpus.items()))
        print(f"{sum(cpus.values()) / span * 100:7.1f}  {names.get(tid, '?'):16} {tid:>6} prio {prio.get(tid, '?'):>3}"
              f"  {cols}  wakes {wakes[tid]} preempted {preempts[tid]}"
              + "".join(f" {n}:{c}" for n, c in preempted_by[tid].most_common(3)))


if __name__ == "__main__":
    main()
