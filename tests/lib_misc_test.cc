// SPDX-License-Identifier: GPL-2.0-only
// The small kernel library routines: tables over the plain ones, kernel-side
// checks for those that take kernel structures, and the hooks' log lines.
#include "ktest.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
// These prototypes are written by hand with C linkage, so the linker matches names only: a
// parameter changed in a definition must be changed here too, or the call passes wrong arguments
// without a diagnostic.
long sized_strscpy(char *dst, const char *src, size_t count);
uint32_t crc32_le(uint32_t crc, const unsigned char *p, size_t len);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *src1, const unsigned long *src2,
		     unsigned int nbits);
unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
int kt_misc_hook_lines(void);
int kt_misc_warn_resumes(void);
// Line numbers of the two warning sites in kt_misc.c; WarnSaysWhereAndResumes builds the text it
// searches for from them.
extern int kt_warn_line, kt_warn_once_line;
}

// kt_call2_skewed(fn, a, b, skew): fn(a, b) with the stack pointer at the
// call instruction 16n - skew, for the kernel-side driver path check.
asm(".text\n"
    ".globl kt_call2_skewed\n"
    ".type kt_call2_skewed, @function\n"
    "kt_call2_skewed:\n"
    "	push %rbp\n"
    "	mov %rsp, %rbp\n"
    "	and $-16, %rsp\n"
    "	sub %rcx, %rsp\n"
    "	mov %rdi, %rax\n"
    "	mov %rsi, %rdi\n"
    "	mov %rdx, %rsi\n"
    "	call *%rax\n"
    "	leave\n"
    "	ret\n"
    ".size kt_call2_skewed, .-kt_call2_skewed\n");

KTEST(LibMisc, misc_csum_ipv6_magic)
KTEST(LibMisc, misc_eth_validate_addr)
KTEST(LibMisc, misc_ethtool_helpers)
KTEST(LibMisc, misc_ptp_and_user_copies)
KTEST(LibMisc, misc_ratelimits)
KTEST(LibMisc, driver_drvinfo_on_either_stack_alignment)

TEST(LibMisc, StrscpyTruncates)
{
	// A copy that fits returns its length without the terminator; one that does not returns -7
	// (-E2BIG) and keeps a terminated prefix. "abc" needs 4 bytes, so a count of 3 leaves "ab" and
	// a count of 1 leaves only the terminator.
	const struct {
		const char *src;
		size_t count;
		long ret;
		const char *out;
	} cases[] = {
		{"abc", 4, 3, "abc"},
		{"abc", 3, -7, "ab"},
		{"abc", 1, -7, ""},
		{"", 1, 0, ""},
		{"", 8, 0, ""},
		{"abcdefg", 8, 7, "abcdefg"},
		{"abcdefgh", 8, -7, "abcdefg"},
		{"eth%d", 16, 5, "eth%d"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.count));
		// Larger than the largest count in the table, so filler bytes remain behind every copy to
		// show a stray write.
		char dst[20];
		std::memset(dst, '#', sizeof(dst));
		EXPECT_EQ(c.ret, sized_strscpy(dst, c.src, c.count));
		EXPECT_STREQ(c.out, dst);
		// nothing past the terminator is written
		size_t end = std::strlen(c.out) + 1;
		for (size_t i = end; i < sizeof(dst); i++)
			EXPECT_EQ('#', dst[i]) << i;
	}
	// With a count of 0 there is no room even for the terminator, so the buffer must stay as it
	// was; it then holds no terminated string, hence memcmp.
	char dst[4];
	std::memset(dst, '#', sizeof(dst));
	EXPECT_EQ(-7, sized_strscpy(dst, "abc", 0));
	EXPECT_EQ(0, std::memcmp(dst, "####", 4));
}

// Reference: the same reflected polynomial, table-driven.
static uint32_t crc32_table_ref(uint32_t crc, const unsigned char *p, size_t n)
{
	static uint32_t table[256];
	// Entry 1 marks the table as built: it is non-zero once filled, whereas entry 0 is zero even
	// then and could not tell the two states apart.
	if (!table[1]) {
		for (uint32_t i = 0; i < 256; i++) {
			// Each entry is the effect of one byte on the CRC, found by shifting its eight bits
			// out from the low end.
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
			table[i] = c;
		}
	}
	// The seed goes in as given and the result comes out without inversion, matching the
	// convention expected of crc32_le.
	while (n--)
		crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

TEST(LibMisc, Crc32CheckValue)
{
	const auto *digits = reinterpret_cast<const unsigned char *>("123456789");
	// the standard check value needs the caller's seed and inversion
	EXPECT_EQ(0xCBF43926u, ~crc32_le(0xFFFFFFFFu, digits, 9));
	// The same input without the final inversion: 0x340BC6D9 is the complement of 0xCBF43926.
	EXPECT_EQ(0x340BC6D9u, crc32_le(0xFFFFFFFFu, digits, 9));
	EXPECT_EQ(0u, crc32_le(0, digits, 0));
	// A length of zero hands the seed back and must not touch the pointer.
	EXPECT_EQ(0x12345678u, crc32_le(0x12345678u, nullptr, 0));
	// Without a non-zero seed leading zero bytes leave no trace in the CRC, as table entry 0 is 0.
	EXPECT_EQ(0u, crc32_le(0, reinterpret_cast<const unsigned char *>("\0\0\0\0"), 4));

	unsigned char buf[1500];
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = static_cast<unsigned char>(i * 7 + (i >> 3));
	for (uint32_t seed : {0u, 0xFFFFFFFFu, 0xDEADBEEFu})
		for (size_t n : {size_t(1), size_t(3), size_t(64), sizeof(buf)})
			EXPECT_EQ(crc32_table_ref(seed, buf, n), crc32_le(seed, buf, n)) << seed << " " << n;
	// chaining over two halves equals one pass
	EXPECT_EQ(crc32_le(~0u, buf, sizeof(buf)), crc32_le(crc32_le(~0u, buf, 700), buf + 700, 800));
}

TEST(LibMisc, BitmapAndnotPartialWords)
{
	// ret tells whether a bit is left within nbits. For 70 bits the second word has 6 valid bits,
	// mask 0x3F: all ones come out as 0x3F, and 0xFFC0 lies wholly outside, giving 0 and false.
	const struct {
		unsigned nbits;
		unsigned long a[3], b[3];
		unsigned long want[3];	// third word 0xEE... means untouched
		bool ret;
	} cases[] = {
		{70, {~0UL, ~0UL, ~0UL}, {0xF0UL, 0, 0}, {~0xF0UL, 0x3FUL, 0xEEEEEEEEEEEEEEEEUL}, true},
		{70, {0, 0xFFC0UL, ~0UL}, {0, 0, 0}, {0, 0, 0xEEEEEEEEEEEEEEEEUL}, false},
		{70, {0x5, 0x41UL, 0}, {0x4, 0x40UL, 0}, {0x1, 0x1, 0xEEEEEEEEEEEEEEEEUL}, true},
		{64, {0x8000000000000000UL, ~0UL, 0}, {0, 0, 0},
		 {0x8000000000000000UL, 0xEEEEEEEEEEEEEEEEUL, 0xEEEEEEEEEEEEEEEEUL}, true},
		{128, {1, 2, 4}, {1, 0, 0}, {0, 2, 0xEEEEEEEEEEEEEEEEUL}, true},
		{129, {1, 2, 6}, {1, 2, 4}, {0, 0, 0}, false},
		{129, {1, 2, 3}, {1, 2, 2}, {0, 0, 1}, true},
		{5, {0x3F, 0, 0}, {0x01, 0, 0}, {0x1E, 0xEEEEEEEEEEEEEEEEUL, 0xEEEEEEEEEEEEEEEEUL}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nbits);
		unsigned long dst[3];
		for (auto &w : dst)
			w = 0xEEEEEEEEEEEEEEEEUL;
		EXPECT_EQ(c.ret, __bitmap_andnot(dst, c.a, c.b, c.nbits));
		// All three words are compared, so a write beyond the words that nbits covers shows up as
		// a lost filler value.
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(c.want[i], dst[i]) << "word " << i;
	}
}

TEST(LibMisc, FindNextBit)
{
	// The bits set are 0 and 4, then 64 + 63 = 127, then 128 + 8 = 136.
	const unsigned long map[3] = {0x11UL, 1UL << 63, 0x100UL};
	// When no bit is found the result is nbits. With 136 bits, bit 136 is outside and the 136
	// returned means none; with 137 it is the bit itself.
	const struct {
		unsigned long nbits, start, want;
	} cases[] = {
		{192, 0, 0}, {192, 1, 4}, {192, 5, 127}, {192, 127, 127}, {192, 128, 136},
		{192, 137, 192}, {136, 128, 136}, {137, 128, 136}, {127, 5, 127}, {3, 1, 3},
		{192, 500, 192},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, _find_next_bit(map, c.nbits, c.start)) << c.nbits << " " << c.start;
	// no memory is read when the start is at or past the end
	EXPECT_EQ(70UL, _find_next_bit(nullptr, 70, 70));
	EXPECT_EQ(0UL, _find_next_bit(nullptr, 0, 0));
	// A start beyond the end still yields nbits, 8, and not the start, 9.
	EXPECT_EQ(8UL, _find_next_bit(nullptr, 8, 9));
}

TEST(LibMisc, SimpleStrtoull)
{
	// used is how many characters the end pointer moves. Base 0 takes "08" as octal and stops at
	// the 8; a bare "0x" in base 16 is consumed whole with value 0; blanks and signs are not
	// skipped. Overflow wraps modulo 2^64 while digits are still consumed, so 2^64 gives 0 with 20
	// used.
	const struct {
		const char *s;
		unsigned base;
		unsigned long long value;
		size_t used;
	} cases[] = {
		{"0x1f", 0, 31, 4},
		{"0X1F", 0, 31, 4},
		{"017", 0, 15, 3},
		{"0", 0, 0, 1},
		{"08", 0, 0, 1},
		{"123abc", 0, 123, 3},
		{"19", 8, 1, 1},
		{"0x10", 16, 16, 4},
		{"0x", 16, 0, 2},
		{"0xg", 0, 0, 2},
		{"ffZ", 16, 255, 2},
		{"0x10", 10, 0, 1},
		{"z", 36, 0, 0},
		{"1010", 2, 10, 4},
		{" 12", 10, 0, 0},
		{"-1", 10, 0, 0},
		{"+1", 10, 0, 0},
		{"18446744073709551615", 10, 18446744073709551615ULL, 20},
		{"18446744073709551616", 10, 0, 20},
		{"ffffffffffffffff1", 16, 0xFFFFFFFFFFFFFFF1ULL, 17},
		{"", 10, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.s) + " base " + std::to_string(c.base));
		char *end = nullptr;
		EXPECT_EQ(c.value, simple_strtoull(c.s, &end, c.base));
		EXPECT_EQ(c.s + c.used, end);
		// The end pointer is optional: null must give the same value.
		EXPECT_EQ(c.value, simple_strtoull(c.s, nullptr, c.base));
		// Cleared so that the pointer left by the earlier call cannot satisfy the check for
		// simple_strtoul.
		end = nullptr;
		EXPECT_EQ(static_cast<unsigned long>(c.value), simple_strtoul(c.s, &end, c.base));
		EXPECT_EQ(c.s + c.used, end);
	}
}

TEST(LibMisc, HookLines)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_misc_hook_lines());
	EXPECT_EQ("[lx_emul] hexdump  len=64 (contents omitted)\n"
		  "[lx_emul] hexdump rx:  len=0 (contents omitted)\n"
		  "[lx_emul] WARN from driver (see preceding context)\n"
		  "[lx_emul] refcount saturated - a real refcount bug in the shim\n"
		  "[lx_emul] refcount saturated - a real refcount bug in the shim\n",
		  testing::internal::GetCapturedStderr());
}

TEST(LibMisc, WarnSaysWhereAndResumes)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, kt_misc_warn_resumes());
	const std::string log = testing::internal::GetCapturedStderr();
	// Counts the warnings whose line ends in the given file name and line number. Comparing
	// backwards from the newline lets any directory come before the file name.
	auto count = [&](int line) {
		const std::string site = "kt_misc.c:" + std::to_string(line) + "\n";
		size_t n = 0;
		for (size_t p = log.find("[lx_emul] WARNING at "); p != std::string::npos;
		     p = log.find("[lx_emul] WARNING at ", p + 1))
			n += log.compare(log.find('\n', p) + 1 - site.size(), site.size(), site) == 0;
		return n;
	};
	// The plain warning has to be logged on both passes, which also shows that execution went on
	// after the first.
	EXPECT_EQ(2u, count(kt_warn_line)) << log;
	// once in the process: a repeated run of this test sees none
	static size_t once_seen = 0;
	// The static sum carries over between repeats in one process: the first run adds 1, later runs
	// add 0, and the total stays 1.
	once_seen += count(kt_warn_once_line);
	EXPECT_EQ(1u, once_seen) << log;
}
