// SPDX-License-Identifier: GPL-2.0
/* Small kernel library routines. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sprintf.h>

#include <lx_kshim.h>

/* The driver calls snprintf directly. Entering the C library's variadic
 * snprintf from kernel code is unsafe (the caller's stack is only 8-byte
 * aligned and %al is not set up), so the walk over the arguments happens here
 * and the C library gets a va_list on a realigned stack. */
int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
