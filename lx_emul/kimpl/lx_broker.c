// SPDX-License-Identifier: GPL-2.0
/* Kernel broker calls: a host stand-in linked into the process serves them,
 * otherwise they are the host kernel's system call. */
#include <linux/compiler.h>
#include <linux/objtool.h>
#include <linux/types.h>

#include <lx_kshim.h>
#include <lx_broker.h>

/* a host system call, which objtool has no model of */
static noinline long lx_broker_syscall(long op, long a0, long a1, long a2, long a3)
{
	// The syscall instruction overwrites rcx, so the fourth argument travels in r10; r10 and r8
	// have no constraint letter, hence the register variables.
	register long r10 asm("r10") = a2;
	register long r8 asm("r8") = a3;
	long ret;

	// The memory clobber makes the compiler finish pending stores and reload afterwards, since
	// arguments may be addresses.
	asm volatile("syscall"
		     : "=a"(ret)
		     : "0"(LX_BROKER_SYSCALL), "D"(op), "S"(a0), "d"(a1), "r"(r10), "r"(r8)
		     : "rcx", "r11", "memory");
	return ret;
}
// The exemption covers this function alone; noinline keeps the instruction from landing in a
// caller objtool still checks.
STACK_FRAME_NON_STANDARD(lx_broker_syscall);

long lx_broker_call(long op, long a0, long a1, long a2, long a3)
{
	if (lx_broker_host_call)
		return lx_broker_host_call(op, a0, a1, a2, a3);
	return lx_broker_syscall(op, a0, a1, a2, a3);
}

int lx_broker_available(void)
{
	return lx_broker_call(LX_BROKER_QUERY, 0, 0, 0, 0) >= 0;
}

// Returns 1 or 0, or -1 when the mask query fails, so a plain truth test would take failure for
// yes.
int lx_broker_serves(long op)
{
	long mask;

	if (op < 0 || op >= 32 * LX_BROKER_OP_WORDS)
		return 0;
	// Each word carries 32 operations, leaving the sign for errors: op 37 asks for index 2 and
	// tests bit 5.
	mask = lx_broker_call(LX_BROKER_OPS, 1 + op / 32, 0, 0, 0);
	if (mask < 0)
		return -1;
	return (mask >> (op % 32)) & 1;
}

long lx_broker_pci_find(unsigned int vendor, unsigned int device, unsigned int skip)
{
	return lx_broker_call(LX_BROKER_PCI_FIND, vendor, device, skip, 0);
}

long lx_broker_cfg_read(unsigned int bdf, unsigned int offset, unsigned int width)
{
	return lx_broker_call(LX_BROKER_CFG_READ, bdf, offset, width, 0);
}

// value is unsigned, so it widens without sign extension: 0xffffffff is passed as 4294967295, not
// -1.
long lx_broker_cfg_write(unsigned int bdf, unsigned int offset, unsigned int width, unsigned int value)
{
	return lx_broker_call(LX_BROKER_CFG_WRITE, bdf, offset, width, value);
}

long lx_broker_bar(unsigned int bdf, unsigned int index)
{
	return lx_broker_call(LX_BROKER_BAR_READ, bdf, index, 0, 0);
}

long lx_broker_bar_size(unsigned int bdf, unsigned int index)
{
	return lx_broker_call(LX_BROKER_BAR_SIZE, bdf, index, 0, 0);
}

long lx_broker_enable(unsigned int bdf)
{
	return lx_broker_call(LX_BROKER_ENABLE, bdf, 0, 0, 0);
}

long lx_broker_disable(unsigned int bdf)
{
	return lx_broker_call(LX_BROKER_DISABLE, bdf, 0, 0, 0);
}
