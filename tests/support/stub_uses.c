// SPDX-License-Identifier: GPL-2.0
/* Every way an object can use a symbol it does not define, for the stub
 * generator's test: compiled as the kernel side is (-mcmodel=kernel). */
struct pair {
	int a, b;
};

extern void called(void);
extern void tail_called(void);
extern void in_table(void);
extern void address_in_code(void);
extern int loaded;
extern int stored;
extern struct pair member;
extern struct pair pointed_at;

void (*const use_table[])(void) = { in_table };
struct pair *const use_pointer = &pointed_at;
int *const use_member_pointer = &member.b;
void *volatile use_keep;

int use_all(int x)
{
	called();
	stored = x;
	use_keep = (void *)address_in_code;
	return loaded;
}

void use_tail(void)
{
	tail_called();
}
