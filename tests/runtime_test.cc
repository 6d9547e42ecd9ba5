// SPDX-License-Identifier: GPL-2.0-only
// Console log, printk, the initcall registry, the trap and host services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lx_emul.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Checks the runtime by what can be observed from outside: text on stderr, exit statuses, elapsed
// time, CPU use and memory contents. Log and printk cases pass a lambda through captured(), which
// flushes before collecting, because text without a newline would otherwise be missed. Cases that
// fill the init and exit tables, trap, or install a system call filter run in EXPECT_EXIT
// children, so none of that state reaches the parent or a later case. The host service tests share
// a futex word with helper threads and put bounds on timing.
template <typename F> std::string captured(F f)
{
	CaptureStderr();
	f();
	lx_log_flush();  // the cases end mid-line
	return GetCapturedStderr();
}

// A captureless lambda converts to the plain function pointer in run, so the table needs no setup.
// Its result is a std::string, so comparing it with want compares contents.
struct PrintkCase {
	const char *name;
	std::string (*run)();
	const char *want;
};

// A level marker is byte 1 and one more character. The octal escape stops after three digits, so
// "\0013" is byte 1 followed by '3', which gives the [ERR  ] tag. 'c' and the digit 9 are
// swallowed without a tag, and text without a marker is tagged INFO. "%pI4x" on null gives "0x0x":
// the pointer prints as 0x0, "I4" is consumed, and the x is literal. "%f" is echoed and takes no
// argument, so the 42 is left for the "%d" after it.
const PrintkCase printk_cases[] = {
	{"err tag", [] { return captured([] { _printk("\0013bad %d\n", 1); }); }, "[ERR  ] bad 1\n"},
	{"no marker", [] { return captured([] { _printk("plain"); }); }, "[INFO ] plain"},
	{"KERN_CONT", [] { return captured([] { _printk("\001c more"); }); }, " more"},
	{"digit 9", [] { return captured([] { _printk("\0019xy"); }); }, "xy"},
	{"debug", [] { return captured([] { lx_printk("\0017d"); }); }, "[DEBUG] d"},
	{"zero flag and width ignored", [] { return captured([] { _printk("%016llX", 26ULL); }); }, "[INFO ] 1A"},
	{"width on negative", [] { return captured([] { _printk("%5d", -7); }); }, "[INFO ] -7"},
	{"pointer extension", [] { return captured([] { _printk("%pM|", (void *)0x1234); }); }, "[INFO ] 0x1234|"},
	{"pI4 consumes digit", [] { return captured([] { _printk("%pI4x", (void *)0); }); }, "[INFO ] 0x0x"},
	{"hhx prints promoted int", [] { return captured([] { signed char c = -1; _printk("%hhx", c); }); }, "[INFO ] ffffffff"},
	{"unknown conversion eats nothing", [] { return captured([] { _printk("%f %d", 42); }); }, "[INFO ] %f 42"},
	{"null string", [] { return captured([] { _printk("%s", (char *)nullptr); }); }, "[INFO ] (null)"},
	{"char", [] { return captured([] { _printk("%c", 65); }); }, "[INFO ] A"},
	{"percent", [] { return captured([] { _printk("100%%"); }); }, "[INFO ] 100%"},
	{"trailing percent", [] { return captured([] { _printk("a%"); }); }, "[INFO ] a"},
	{"64-bit signed", [] { return captured([] { _printk("%ld %lld", -5000000000L, (long long)1 << 40); }); }, "[INFO ] -5000000000 1099511627776"},
	{"32-bit sign extension", [] { return captured([] { _printk("%d", -2147483647 - 1); }); }, "[INFO ] -2147483648"},
	{"unsigned and z", [] { return captured([] { _printk("%u %zu %x", 4294967295U, (size_t)7, 255U); }); }, "[INFO ] 4294967295 7 ff"},
	{"star width consumes int", [] { return captured([] { _printk("%*d", 9, 3); }); }, "[INFO ] 3"},
	{"null pointer", [] { return captured([] { _printk("%p", (void *)nullptr); }); }, "[INFO ] 0x0"},
	{"null format", [] { return captured([] { _printk(nullptr); }); }, ""},
};

TEST(Printk, FormatWalkAndTags)
{
	for (const auto &c : printk_cases)
		EXPECT_EQ(c.want, c.run()) << c.name;
}

TEST(Log, Primitives)
{
	// The width follows the value: 255 is padded to 8 digits, while 1 << 32 no longer fits in
	// those and gets 16.
	EXPECT_EQ("0x000000ff", captured([] { lx_log_hex(255); }));
	EXPECT_EQ("0x0000000100000000", captured([] { lx_log_hex(1UL << 32); }));
	EXPECT_EQ("0", captured([] { lx_log_u(0); }));
	EXPECT_EQ("18446744073709551615", captured([] { lx_log_u(~0UL); }));
	// A null line still ends the line, whereas a null string to lx_log() writes nothing.
	EXPECT_EQ("\n", captured([] { lx_log_line(nullptr); }));
	EXPECT_EQ("", captured([] { lx_log(nullptr); }));
	EXPECT_EQ("ab\n", captured([] { lx_log_line("ab"); }));
}

int ok_init() { return 0; }
// -12 is -ENOMEM, a failure that must be reported without stopping the calls after it.
int enomem_init() { return -12; }
// Filled by the exit hooks inside a child. The parent runs none of them, so each child starts with
// it empty.
std::string exit_order;
void exit_a() { exit_order += "A"; }
void exit_b() { exit_order += "B"; }
void exit_c() { exit_order += "C"; }

// The registry has no reset: each case runs in a child process.
TEST(InitcallDeathTest, RunsInOrderAndCountsSuccesses)
{
	// The entry with neither function nor name still takes its turn: it is shown as "?" and
	// reported as -1. Of the results 0, -12 and -1 one is a success, hence ok=1.
	EXPECT_EXIT(
		{
			lx_register_init(ok_init, "a");
			lx_register_init(enomem_init, "b");
			lx_register_init(nullptr, nullptr);
			int ok = lx_run_initcalls();
			fprintf(stderr, "ok=%d\n", ok);
			exit(0);
		},
		testing::ExitedWithCode(0),
		"module_init -> a\n\\[lx_emul\\] module_init a returned 0\n"
		"\\[lx_emul\\] module_init -> b\n\\[lx_emul\\] module_init b returned -12\n"
		"\\[lx_emul\\] module_init -> \\?\n\\[lx_emul\\] module_init \\? returned -1\nok=1");
}

TEST(InitcallDeathTest, LimitsAndExitOrder)
{
	// Registration 33 is refused with the message and the count stays at 32. The pattern is
	// anchored at both ends, so it also shows that registering 33 exit hooks prints nothing.
	EXPECT_EXIT(
		{
			for (int i = 0; i < 32; i++)
				lx_register_init(ok_init, "x");
			lx_register_init(ok_init, "x");
			for (int i = 0; i < 33; i++)
				lx_register_exit(exit_a, "e");
			fprintf(stderr, "count=%d\n", lx_initcall_count());
			exit(0);
		},
		testing::ExitedWithCode(0),
		"^\\[lx_emul\\] too many initcalls - raise LX_MAX_INITCALLS\ncount=32\n$");
	// Exit hooks run in reverse of registration: A, B, C registered gives CBA.
	EXPECT_EXIT(
		{
			lx_register_exit(exit_a, "A");
			lx_register_exit(exit_b, "B");
			lx_register_exit(exit_c, "C");
			lx_run_exitcalls();
			fprintf(stderr, "%s\n", exit_order.c_str());
			exit(0);
		},
		testing::ExitedWithCode(0), "module_exit -> C\n.*module_exit -> B\n.*module_exit -> A\nCBA\n");
}

TEST(TrapDeathTest, EndsWith42AndNamesTheSymbol)
{
	EXPECT_EXIT(lx_unimpl("some_symbol"), testing::ExitedWithCode(42),
	            "\n\\[lx_emul\\] LX_UNIMPL: some_symbol\n"
	            "\\[lx_emul\\] this symbol is referenced by the driver but not implemented.\n"
	            "\\[lx_emul\\] container aborting \\(rc=42\\)\n");
	EXPECT_EXIT(lx_unimpl(nullptr), testing::ExitedWithCode(42), "LX_UNIMPL: \\(null\\)");
}

// User plus system time of the calling thread alone, so helper threads do not distort it. 1 s and
// 250000 us give 1.25.
double cpu_seconds()
{
	rusage ru{};
	getrusage(RUSAGE_THREAD, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(HostServices, FutexWait)
{
	volatile unsigned int word = 5;
	EXPECT_EQ(0, lx_os_futex_wait(&word, 4, -1)); // value differs: at once

	unsigned long long t0 = lx_os_now_ns();
	// A result of 1 means the 5 ms ran out with the word still 5; 0 covers both a wake and a word
	// that already differs.
	EXPECT_EQ(1, lx_os_futex_wait(&word, 5, 5000000));
	unsigned long long dt = lx_os_now_ns() - t0;
	EXPECT_GE(dt, 5000000ULL);

	// Woken with the word unchanged: a return within 200 us is stretched by
	// the ~1 ms guard, so no such return is ever quicker than 200 us.
	std::atomic<bool> stop{false};
	// Wakes in a loop because a futex wake sent before the waiter sleeps is lost, and the waits
	// below have no timeout to rescue them.
	std::thread waker([&] {
		while (!stop)
			lx_os_futex_wake(&word, 1);
	});
	for (int i = 0; i < 3; i++) {
		t0 = lx_os_now_ns();
		EXPECT_EQ(0, lx_os_futex_wait(&word, 5, -1));
		EXPECT_GE(lx_os_now_ns() - t0, 200000ULL);
	}
	// Set after the last wait, which depends on the waker, and before the join, which would
	// otherwise not return.
	stop = true;
	waker.join();

	// A wake with a change releases the waiter with 0.
	std::thread changer([&] {
		// Gives the main thread time to fall asleep first. If it is late, it finds 6 instead of 5
		// and still gets 0.
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		// The store comes before the wake, so a woken waiter sees the new value.
		word = 6;
		lx_os_futex_wake(&word, 1);
	});
	EXPECT_EQ(0, lx_os_futex_wait(&word, 5, 2000000000LL));
	changer.join();
	EXPECT_EQ(6u, word);
}

TEST(HostServices, IdleSleepsWithoutCpu)
{
	double c0 = cpu_seconds();
	unsigned long long t0 = lx_os_now_ns();
	lx_os_idle_ms(200);
	unsigned long long dt = lx_os_now_ns() - t0;
	// Allows the sleep to end up to 1 ms short of 200 ms.
	EXPECT_GE(dt, 199000000ULL);
	// A busy loop would burn about 0.2 s here, four times the limit.
	EXPECT_LT(cpu_seconds() - c0, 0.05);
	t0 = lx_os_now_ns();
	lx_os_sleep_ns(3000000);
	EXPECT_GE(lx_os_now_ns() - t0, 3000000ULL);
}

TEST(HostServices, MemoryRandomFilesThreads)
{
	// Requests below 8 are still expected to give 8-byte alignment, so 1 and 4 are checked against
	// 8.
	for (unsigned long align : {1UL, 4UL, 64UL, 4096UL}) {
		void *p = lx_os_aligned_alloc(align, 24);
		ASSERT_NE(nullptr, p);
		EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % (align < 8 ? 8 : align)) << align;
		lx_os_free(p);
	}
	lx_os_free(nullptr);

	unsigned char a[64] = {}, b[64] = {};
	lx_os_random(a, sizeof a);
	lx_os_random(b, sizeof b);
	// Two independent 64-byte fills match with a chance of 1 in 2^512, so equality means the
	// buffers were not filled.
	EXPECT_NE(0, memcmp(a, b, sizeof a));

	char buf[8];
	EXPECT_EQ(-1, lx_os_read_file("/nonexistent/qor", buf, sizeof buf));
	// The result is the number of bytes read, capped by the buffer size given.
	EXPECT_EQ(4, lx_os_read_file("/proc/self/comm", buf, 4));

	auto *r = static_cast<unsigned char *>(lx_os_reserve(8192));
	ASSERT_NE(nullptr, r);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(r) % 4096);
	// Touching the last byte shows that the whole 8192 bytes are mapped and start out zeroed.
	EXPECT_EQ(0, r[8191]);
	lx_os_unreserve(r, 8192);

	// Static so that the captureless thread function can reach it, and cleared before the start
	// because a repeated run would find the old 7.
	static volatile unsigned int ran;
	ran = 0;
	ASSERT_EQ(0, lx_os_thread_create([](void *arg) {
		ran = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
		lx_os_futex_wake(&ran, 1);
	}, reinterpret_cast<void *>(7)));
	// If the thread stores 7 between this test and the wait, the wait sees a value other than 0
	// and returns at once.
	while (ran == 0)
		lx_os_futex_wait(&ran, 0, 1000000000LL);
	EXPECT_EQ(7u, ran);
	EXPECT_GT(lx_os_gettid(), 0);
}

} // namespace

namespace {

// In a child: getrandom from now on kills the process.
void forbid_getrandom()
{
	// Loads the system call number and compares it. A match falls through to the kill; any other
	// number skips one instruction to the allow.
	sock_filter prog[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog fprog = {static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
	// An unprivileged process may install a filter only after giving up new privileges. Status 3
	// keeps a failed setup apart from both outcomes the test expects.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
		_exit(3);
}

} // namespace

// n = 0 asks the host for nothing: with getrandom forbidden it returns;
// n = 1 does ask, so the same filter ends that child.
TEST(HostServicesDeathTest, RandomOfZeroBytesMakesNoSystemCall)
{
	EXPECT_EXIT(
		{
			forbid_getrandom();
			unsigned char b = 0;
			lx_os_random(&b, 0);
			_exit(0);
		},
		testing::ExitedWithCode(0), "");
	EXPECT_EXIT(
		{
			forbid_getrandom();
			unsigned char b = 0;
			lx_os_random(&b, 1);
			_exit(0);
		},
		testing::KilledBySignal(SIGSYS), "");
}

TEST(Runtime, FormatterGivesFixedHexDigitsAndMacAddresses)
{
	// Short values are zero-padded and long ones keep their low digits: 0x12345 at 4 digits gives
	// 2345.
	struct {
		unsigned long v;
		int digits;
		const char *want;
	} cases[] = {{0xbeef, 4, "beef"}, {0x5, 1, "5"}, {0x3, 2, "03"}, {0x12345, 4, "2345"}, {0, 8, "00000000"}};
	for (const auto &c : cases) {
		char out[20];
		lx_fmt_hex(out, c.v, c.digits);
		EXPECT_STREQ(out, c.want);
	}
	const unsigned char mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0x0f};
	// Six pairs of digits and five colons make 17 characters, plus the terminator.
	char m[18];
	lx_fmt_mac(m, mac);
	EXPECT_STREQ(m, "52:54:00:ab:cd:0f");
}
