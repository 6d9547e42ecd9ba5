/* SPDX-License-Identifier: GPL-2.0-only */
/* The per-CPU variables on pages of their own, before .data: first the
 * pages each thread may have a copy of (.data..percpu..lx_own, softnet_data),
 * then those every thread shares. lx_percpu.cc maps the whole range again
 * for each thread's view; nothing else lives on these pages. */
SECTIONS
{
	.data..percpu : ALIGN(4096)
	{
		lx_percpu_start = .;
		KEEP(*(.data..percpu..lx_own))
		. = ALIGN(4096);
		lx_percpu_shared = .;
		*(.data..percpu..first)
		*(.data..percpu..page_aligned)
		*(.data..percpu..read_mostly)
		*(.data..percpu)
		*(.data..percpu.*)
		. = ALIGN(4096);
		lx_percpu_end = .;
	}
}
INSERT BEFORE .data;
