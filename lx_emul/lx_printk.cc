// SPDX-License-Identifier: GPL-2.0-only
// printk: a small format walk of its own; the pieces join the thread's
// console line.
#include "lx_emul.h"

#include <cstdarg>

#include <cstring>

namespace {

void put(const char *s, size_t n)
{
	lx_log_n(s, n);
}

// Digits fill the buffer from its end, and the do-while makes zero print as "0". Twenty bytes just
// hold the largest 64-bit value in base 10; a base below 10 would need more.
void put_num(unsigned long v, unsigned base, bool upper)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char buf[20];
	size_t i = sizeof(buf);
	do {
		buf[--i] = digits[v % base];
		v /= base;
	} while (v);
	put(buf + i, sizeof(buf) - i);
}

const char *const level_tags[8] = {
	"[EMERG] ", "[ALERT] ", "[CRIT ] ", "[ERR  ] ",
	"[WARN ] ", "[NOTE ] ", "[INFO ] ", "[DEBUG] ",
};

const char pointer_ext[] = "MmI4i6bBhHRrSsFfVaExXdDgGOoNnCcUuTtLl";

} // namespace

extern "C" {

void lx_vprintk_walk(const char *fmt, va_list ap)
{
	const char *p = fmt;
	while (*p) {
		if (*p != '%') {
			const char *run = p;
			while (*p && *p != '%')
				p++;
			put(run, static_cast<size_t>(p - run));
			continue;
		}
		p++;
		if (*p == '%') {
			put("%", 1);
			p++;
			continue;
		}
		if (!*p)
			return;
		// flags, width and precision are skipped; '*' eats an int
		while (*p && std::strchr("-+ #0123456789.*", *p)) {
			// The int must be taken even though it is ignored, or each later conversion would read
			// the wrong argument.
			if (*p == '*')
				(void)va_arg(ap, int);
			p++;
		}
		bool wide = false;
		if (*p == 'l') {
			wide = true;
			while (*p == 'l')
				p++;
		}
		if (*p == 'z') {
			wide = true;
			p++;
		}
		// Short and char arguments arrive promoted to int, so wide stays false.
		if (*p == 'h') {
			p++;
			if (*p == 'h')
				p++;
		}
		const char conv = *p;
		if (!conv)
			return;
		p++;
		switch (conv) {
		case 'd':
		case 'i': {
			long v = wide ? va_arg(ap, long) : va_arg(ap, int);
			if (v < 0) {
				put("-", 1);
				// Negating as unsigned keeps LONG_MIN defined; for -3 it gives 3.
				put_num(0UL - static_cast<unsigned long>(v), 10, false);
			} else {
				put_num(static_cast<unsigned long>(v), 10, false);
			}
			break;
		}
		case 'u':
			put_num(wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10, false);
			break;
		case 'x':
		case 'X':
			put_num(wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 16, conv == 'X');
			break;
		case 'c': {
			char c = static_cast<char>(va_arg(ap, int));
			put(&c, 1);
			break;
		}
		case 's': {
			const char *s = va_arg(ap, const char *);
			lx_log(s ? s : "(null)");
			break;
		}
		case 'p': {
			void *v = va_arg(ap, void *);
			// The suffix only gets skipped: "%pI4" drops 'I', then '4', and prints the pointer
			// value itself, not what it points to. *p is tested first because strchr also matches
			// the terminator.
			if (*p && std::strchr(pointer_ext, *p)) {
				p++;
				if (*p == '4' || *p == '6')
					p++;
			}
			put("0x", 2);
			put_num(reinterpret_cast<unsigned long>(v), 16, false);
			break;
		}
		default: {
			char echo[2] = {'%', conv};
			put(echo, 2);
			break;
		}
		}
	}
}

int lx_vprintk(const char *fmt, va_list ap)
{
	if (!fmt)
		return 0;
	// "\0013text" selects level_tags[3]. A non-digit after \001 prints no tag, so the text
	// continues the current line. Testing fmt[1] keeps the skip of two from passing the
	// terminator.
	if (fmt[0] == '\001' && fmt[1]) {
		if (fmt[1] >= '0' && fmt[1] <= '7')
			lx_log(level_tags[fmt[1] - '0']);
		fmt += 2;
	} else {
		// Without a prefix the message counts as level 6.
		lx_log(level_tags[6]);
	}
	lx_vprintk_walk(fmt, ap);
	return 0;
}

int _printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	lx_vprintk(fmt, ap);
	va_end(ap);
	return 0;
}

int lx_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	lx_vprintk(fmt, ap);
	va_end(ap);
	// The result is 0 whatever was printed, not a character count.
	return 0;
}

} // extern "C"
