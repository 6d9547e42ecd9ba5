// SPDX-License-Identifier: GPL-2.0
/* The data stub_uses.c refers to, defined. */
struct pair {
	int a, b;
};

int loaded, stored;
struct pair member;
void address_in_code(void)
{
}
