// SPDX-License-Identifier: GPL-2.0-only
// Cost of the futex lock word and the wake token: an uncontended
// lock/unlock pair, the same pair under contention, and the hand-off of a
// lock (or a wake) to a thread that is asleep waiting for it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

extern "C" {
void lx_flock(volatile unsigned int *w);
void lx_funlock(volatile unsigned int *w);
int lx_ftrylock(volatile unsigned int *w);
struct lx_task;
struct lx_task *lx_current(void);
int lx_task_park(long long timeout_ns);
int lx_task_wake(struct lx_task *t);
}

namespace {

// One lock/unlock pair with nobody else around: a compare-and-swap and a
// locked subtract, no system call.
void BM_FlockUncontended(benchmark::State &state)
{
	alignas(64) static volatile unsigned int word;
	for (auto _ : state) {
		lx_flock(&word);
		lx_funlock(&word);
	}
}
BENCHMARK(BM_FlockUncontended);

void BM_FtrylockUncontended(benchmark::State &state)
{
	alignas(64) static volatile unsigned int word;
	for (auto _ : state) {
		benchmark::DoNotOptimize(lx_ftrylock(&word));
		lx_funlock(&word);
	}
}
BENCHMARK(BM_FtrylockUncontended);

// For scale: the C library's mutex, same pattern.
void BM_StdMutexUncontended(benchmark::State &state)
{
	static std::mutex m;
	for (auto _ : state) {
		m.lock();
		m.unlock();
	}
}
BENCHMARK(BM_StdMutexUncontended);

// Several threads hammer one word around a tiny critical section: spinning,
// then the sleeping path once 100 tries fail.
void BM_FlockContended(benchmark::State &state)
{
	alignas(64) static volatile unsigned int word;
	alignas(64) static unsigned long counter;
	for (auto _ : state) {
		lx_flock(&word);
		counter++;
		lx_funlock(&word);
	}
	benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_FlockContended)->Threads(2)->Threads(4)->UseRealTime();

// Hand-off: the lock word has no owner, so a locked word works as a baton.
// The partner sleeps in lx_flock on `ping` until we release it, then hands
// `pong` back the same way. One iteration is two hand-offs to a thread that
// went through the spin and into the futex wait.
void BM_FlockHandoffRoundTrip(benchmark::State &state)
{
	alignas(64) static volatile unsigned int ping, pong;
	static std::atomic<bool> stop;
	ping = 1;
	pong = 1;
	stop = false;
	std::thread partner([] {
		for (;;) {
			lx_flock(&ping);
			if (stop.load(std::memory_order_relaxed))
				break;
			lx_funlock(&pong);
		}
	});
	for (auto _ : state) {
		lx_funlock(&ping);
		lx_flock(&pong);
	}
	stop = true;
	lx_funlock(&ping);
	partner.join();
	state.counters["handoffs"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlockHandoffRoundTrip)->UseRealTime();

// The same, but each side hands over only once the word reads 2, so every
// release takes the state-2 path (store 0 and a futex wake) and the receiver
// has spun out or is asleep: the slow hand-off.
void BM_FlockHandoffToSleeper(benchmark::State &state)
{
	alignas(64) static volatile unsigned int ping, pong;
	static std::atomic<bool> stop;
	ping = 1;
	pong = 1;
	stop = false;
	std::thread partner([] {
		for (;;) {
			lx_flock(&ping);
			if (stop.load(std::memory_order_relaxed))
				break;
			while (pong != 2)
				__builtin_ia32_pause();
			lx_funlock(&pong);
		}
	});
	for (auto _ : state) {
		while (ping != 2)
			__builtin_ia32_pause();
		lx_funlock(&ping);
		lx_flock(&pong);
	}
	stop = true;
	while (ping != 2)
		__builtin_ia32_pause();
	lx_funlock(&ping);
	partner.join();
	state.counters["handoffs"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlockHandoffToSleeper)->UseRealTime();

// The same round trip through the wake token, as schedule/wake_up_process.
void BM_WakeParkRoundTrip(benchmark::State &state)
{
	static std::atomic<struct lx_task *> main_task, partner_task;
	static std::atomic<bool> stop;
	static std::atomic<unsigned> turn;
	stop = false;
	turn = 0;
	main_task = lx_current();
	partner_task = nullptr;
	lx_task_park(0);
	std::thread partner([] {
		partner_task = lx_current();
		for (;;) {
			while (turn.load() != 1) {
				if (stop.load())
					return;
				lx_task_park(-1);
			}
			turn = 0;
			lx_task_wake(main_task);
		}
	});
	while (!partner_task.load())
		std::this_thread::yield();
	for (auto _ : state) {
		turn = 1;
		lx_task_wake(partner_task);
		while (turn.load() != 0)
			lx_task_park(-1);
	}
	stop = true;
	lx_task_wake(partner_task);
	partner.join();
}
BENCHMARK(BM_WakeParkRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
