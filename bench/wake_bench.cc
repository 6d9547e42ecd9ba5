// SPDX-License-Identifier: GPL-2.0-only
// The cost of one thread wake-up on this machine: two threads hand a turn
// back and forth through a futex word, each sleeping in FUTEX_WAIT until
// the other wakes it, so that every hand-over is one full wake-up.
//   qor_wake_bench [ROUNDS]
// Prints "wake_us=X" (the median over batches of one hand-over, in
// microseconds) and "rounds=N". With two CPUs or more, the threads are
// held to different CPUs, as a driver's threads and the host's mostly are.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultRounds = 2000;
constexpr int kBatch = 50;  // round trips per timed batch

std::atomic<int> turn{0};  // 0: the main thread's turn, 1: the partner's

void futex_wait(int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake() {
  syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Hands the turn to `to` and sleeps until it comes back.
void hand_over(int mine, int to) {
  turn.store(to, std::memory_order_release);
  futex_wake();
  while (turn.load(std::memory_order_acquire) != mine) futex_wait(to);
}

void pin(std::thread::native_handle_type t, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(t, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  if (rounds < kBatch) {
    std::fprintf(stderr, "qor_wake_bench: ROUNDS must be at least %d\n", kBatch);
    return 2;
  }
  std::thread partner([rounds] {
    while (turn.load(std::memory_order_acquire) != 1) futex_wait(0);
    for (int i = 0; i < rounds; ++i) hand_over(1, 0);
  });
  if (std::thread::hardware_concurrency() >= 2) {
    pin(pthread_self(), 0);
    pin(partner.native_handle(), 1);
  }
  std::vector<double> per_wake;
  for (int done = 0; done + kBatch <= rounds; done += kBatch) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) hand_over(0, 1);
    const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
    per_wake.push_back(d.count() / (2 * kBatch));  // a round trip is two wake-ups
  }
  // the partner's remaining rounds, if ROUNDS is no multiple of the batch
  for (int i = rounds / kBatch * kBatch; i < rounds; ++i) hand_over(0, 1);
  turn.store(1, std::memory_order_release);
  futex_wake();
  partner.join();
  std::nth_element(per_wake.begin(), per_wake.begin() + per_wake.size() / 2, per_wake.end());
  std::printf("wake_us=%.1f\nrounds=%d\n", per_wake[per_wake.size() / 2], rounds);
  return 0;
}
