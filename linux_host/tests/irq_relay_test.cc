// SPDX-License-Identifier: GPL-2.0-only
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <linux/futex.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "irq_relay.h"

using qor_vfio::IrqRelay;

namespace {

// The doorbell page as the container reserves it.
struct Page {
	volatile unsigned int *w;
	Page()
	{
		w = static_cast<volatile unsigned int *>(aligned_alloc(4096, 4096));
		memset(const_cast<unsigned int *>(w), 0, 4096);
	}
	~Page() { free(const_cast<unsigned int *>(w)); }

	// An interrupt thread of the container: sleep on word v (shared futex
	// form, no time-out here but a 20 s guard) until it is at least want.
	bool await(unsigned v, unsigned want) const
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		for (;;) {
			unsigned cur = __atomic_load_n(&w[v], __ATOMIC_ACQUIRE);
			if (cur >= want)
				return true;
			if (std::chrono::steady_clock::now() > end)
				return false;
			timespec ts = {1, 0};
			syscall(SYS_futex, &w[v], FUTEX_WAIT, cur, &ts, nullptr, 0);
		}
	}
};

void signal(int fd, uint64_t n = 1)
{
	ASSERT_EQ(write(fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
}

}  // namespace

TEST(VfioIrq, AnInterruptRingsTheVectorsDoorbellWordAndWakesItsWaiter)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	int fd0 = r.add(0), fd2 = r.add(2);
	ASSERT_GE(fd0, 0);
	ASSERT_GE(fd2, 0);
	std::atomic<bool> woke{false};
	std::thread t([&] { woke = p.await(2, 1); });
	signal(fd2);
	t.join();
	EXPECT_TRUE(woke);
	EXPECT_EQ(p.w[2], 1u);
	EXPECT_EQ(r.count(2), 1u);
	// the other words are untouched
	EXPECT_EQ(p.w[0], 0u);
	EXPECT_EQ(p.w[1], 0u);
	EXPECT_EQ(r.count(0), 0u);

	signal(fd0, 3);  // three interrupts gathered by one read
	ASSERT_TRUE(p.await(0, 3));
	EXPECT_EQ(p.w[0], 3u);
	EXPECT_EQ(r.count(0), 3u);
	r.stop_and_join();
}

TEST(VfioIrq, InterruptsBeforeThePageIsKnownAreOnlyCounted)
{
	Page p;
	IrqRelay r;
	int fd = r.add(1);
	ASSERT_GE(fd, 0);
	signal(fd, 2);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (r.count(1) < 2 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(r.count(1), 2u);
	r.set_doorbell(p.w);
	signal(fd);
	ASSERT_TRUE(p.await(1, 1));
	EXPECT_EQ(p.w[1], 1u);
	EXPECT_EQ(r.count(1), 3u);
	r.stop_and_join();
}

TEST(VfioIrq, VectorsComeAndGo)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	EXPECT_LT(r.add(LX_MAX_VECTORS), 0);
	int fd = r.add(5);
	ASSERT_GE(fd, 0);
	EXPECT_LT(r.add(5), 0);  // once at a time
	EXPECT_TRUE(r.has(5));
	r.remove(5);
	EXPECT_FALSE(r.has(5));
	r.remove(5);
	// a new eventfd for the vector, counted afresh
	int fd2 = r.add(5);
	ASSERT_GE(fd2, 0);
	signal(fd2);
	ASSERT_TRUE(p.await(5, 1));
	EXPECT_EQ(r.count(5), 1u);
	EXPECT_EQ(r.count(LX_MAX_VECTORS), 0u);
	r.stop_and_join();
	r.stop_and_join();  // twice is harmless
}

// Every vector the container may be granted has its eventfd and its word:
// an interrupt of the last one rings the last word, and only it.
TEST(VfioIrq, EveryVectorUpToTheLastHasItsOwnWord)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	int fd[LX_MAX_VECTORS];
	for (unsigned v = 0; v < LX_MAX_VECTORS; v++) {
		fd[v] = r.add(v);
		ASSERT_GE(fd[v], 0) << "vector " << v;
	}
	signal(fd[LX_MAX_VECTORS - 1], 2);
	ASSERT_TRUE(p.await(LX_MAX_VECTORS - 1, 2));
	for (unsigned v = 0; v + 1 < LX_MAX_VECTORS; v++)
		EXPECT_EQ(p.w[v], 0u) << "vector " << v;
	// the word past the vectors is not one of theirs
	EXPECT_EQ(p.w[LX_MAX_VECTORS], 0u);
	r.stop_and_join();
}

// An interrupt thread that waits for its vector itself: what the relay
// took before is in the word, what comes after reaches the waiter without
// the relay, and wake() ends a wait with nothing to take.
TEST(VfioIrq, ADirectWaiterTakesItsVectorsInterruptsItself)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	int fd = r.add(1);
	ASSERT_GE(fd, 0);
	signal(fd, 2);
	ASSERT_TRUE(p.await(1, 2));  // relayed
	// the word moved since 0 was seen: the wait returns at once
	EXPECT_EQ(r.wait(1, 0), 0);

	std::atomic<int> rounds{0};
	std::thread t([&] {
		unsigned seen = 2;
		while (rounds < 2) {
			EXPECT_EQ(r.wait(1, seen), 0);
			seen = p.w[1];
			rounds++;
		}
	});
	signal(fd, 3);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (rounds < 1 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(rounds, 1);
	EXPECT_EQ(p.w[1], 5u);
	EXPECT_EQ(r.count(1), 5u);
	r.wake(1);
	t.join();
	EXPECT_EQ(p.w[1], 5u);
	EXPECT_EQ(r.wait(7, 0), -EINVAL);  // not a vector it has
}

// A wait that fails after the relay thread let go of the vector: the
// caller falls back to sleeping on the doorbell word, so the relay rings
// it again, also for what came in the meantime.
TEST(VfioIrq, AFailedWaitHandsTheVectorBackToTheRelay)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	int fd = r.add(3);
	ASSERT_GE(fd, 0);
	// poll refuses more fds than RLIMIT_NOFILE: the wait fails inside
	rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	rlimit one = {1, old.rlim_max};
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
	long rc = r.wait(3, 0);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	EXPECT_EQ(rc, -EINVAL);
	signal(fd);
	EXPECT_TRUE(p.await(3, 1));
	EXPECT_EQ(r.count(3), 1u);
	r.stop_and_join();
}

namespace {

// The syscall a thread of this process sleeps in, from /proc: -1 while it
// runs or is not there yet.
long sleeping_in(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
	long nr = -1;
	return f >> nr ? nr : -1;
}

}  // namespace

// remove() of a vector a thread waits for wakes it and closes the fds only
// once it has let go of them: their numbers go to the next vector, whose
// interrupts are its own.
TEST(VfioIrq, RemoveWakesAWaiterBeforeClosingItsFds)
{
	Page p;
	// not destroyed when the waiter never returns
	auto *r = new IrqRelay;
	r->set_doorbell(p.w);
	int fd = r->add(4);
	ASSERT_GE(fd, 0);
	std::atomic<pid_t> tid{0};
	std::promise<long> done;
	std::future<long> result = done.get_future();
	std::thread t([&] {
		tid = static_cast<pid_t>(syscall(SYS_gettid));
		done.set_value(r->wait(4, 0));
	});
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while ((tid == 0 || sleeping_in(tid) != SYS_poll) && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(sleeping_in(tid), SYS_poll);
	std::thread remover([&] { r->remove(4); });
	if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
		t.detach();
		remover.detach();
		FAIL() << "the waiter sleeps on after remove()";
	}
	remover.join();
	t.join();
	EXPECT_EQ(result.get(), 0);
	EXPECT_FALSE(r->has(4));
	int fd2 = r->add(5);
	ASSERT_GE(fd2, 0);
	signal(fd2);
	EXPECT_TRUE(p.await(5, 1));
	EXPECT_EQ(r->count(5), 1u);
	EXPECT_EQ(p.w[4], 0u);
	r->stop_and_join();
	delete r;
}

// An interrupt thread of several vectors waits for all of them at once:
// the words that already differ end the wait at once, an interrupt on any
// of them ends it with that vector's bit, wake() of one of them with 0.
TEST(VfioIrq, ASetWaiterTakesTheInterruptsOfAllItsVectors)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	int fd1 = r.add(1), fd3 = r.add(3);
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd3, 0);
	unsigned seen[LX_MAX_VECTORS] = {};
	const unsigned long both = 1UL << 1 | 1UL << 3;
	EXPECT_EQ(r.wait_set(0, seen), 0);
	EXPECT_EQ(r.wait_set(both | 1UL << 2, seen), -EINVAL);  // 2 is not there
	EXPECT_EQ(r.wait_set(both, nullptr), -EINVAL);

	static const struct {
		int fd_of;  // 1 or 3: which vector fires; 0: a wake() instead
		unsigned long result;
	} cases[] = {{3, 1UL << 3}, {1, 1UL << 1}, {0, 0}};
	for (const auto &c : cases) {
		std::promise<long> done;
		std::future<long> result = done.get_future();
		std::thread t([&] { done.set_value(r.wait_set(both, seen)); });
		if (c.fd_of)
			signal(c.fd_of == 1 ? fd1 : fd3);
		else
			r.wake(3);
		ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
		t.join();
		EXPECT_EQ(result.get(), static_cast<long>(c.result)) << c.fd_of;
		seen[1] = p.w[1];
		seen[3] = p.w[3];
	}
	EXPECT_EQ(p.w[1], 1u);
	EXPECT_EQ(p.w[3], 1u);
	// both moved since seen: both bits, at once
	signal(fd1);
	signal(fd3);
	std::thread t([&] {
		unsigned long got = 0;
		while (got != both)
			got |= static_cast<unsigned long>(r.wait_set(both, seen));
	});
	t.join();
	EXPECT_EQ(r.count(1), 2u);
	EXPECT_EQ(r.count(3), 2u);
	r.stop_and_join();
}

// The relay rings a thread's own word after the vector's for every vector
// given to it, until the vector goes.
TEST(VfioIrq, AGroupedVectorAlsoRingsItsThreadsWord)
{
	Page p;
	IrqRelay r;
	r.set_doorbell(p.w);
	int fd = r.add(2);
	ASSERT_GE(fd, 0);
	EXPECT_FALSE(r.set_group(2, 3));  // a vector's word
	EXPECT_FALSE(r.set_group(2, LX_DOORBELL_WORDS));
	EXPECT_FALSE(r.set_group(4, LX_DOORBELL_GROUP_WORD));  // no such vector
	ASSERT_TRUE(r.set_group(2, LX_DOORBELL_GROUP_WORD + 1));
	signal(fd, 2);
	ASSERT_TRUE(p.await(LX_DOORBELL_GROUP_WORD + 1, 1));
	EXPECT_EQ(p.w[2], 2u);
	ASSERT_TRUE(r.set_group(2, 0));
	signal(fd);
	ASSERT_TRUE(p.await(2, 3));
	EXPECT_EQ(p.w[LX_DOORBELL_GROUP_WORD + 1], 1u);
	ASSERT_TRUE(r.set_group(2, LX_DOORBELL_GROUP_WORD));
	r.remove(2);
	fd = r.add(2);
	ASSERT_GE(fd, 0);
	signal(fd);
	ASSERT_TRUE(p.await(2, 4));
	EXPECT_EQ(p.w[LX_DOORBELL_GROUP_WORD], 0u);  // forgotten with the vector
	r.stop_and_join();
}
