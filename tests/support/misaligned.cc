// SPDX-License-Identifier: GPL-2.0-only
// kt_call_misaligned(fn, arg): calls fn(arg) with the stack 8 bytes off the
// 16-byte alignment of the C ABI, the way kernel code may call out.
asm(".text\n"
    ".globl kt_call_misaligned\n"
    ".type kt_call_misaligned, @function\n"
    "kt_call_misaligned:\n"
    "	push %rbp\n"
    "	mov %rsp, %rbp\n"
    "	and $-16, %rsp\n"
    "	sub $8, %rsp\n"
    "	mov %rdi, %rax\n"
    "	mov %rsi, %rdi\n"
    "	call *%rax\n"
    "	leave\n"
    "	ret\n"
    ".size kt_call_misaligned, .-kt_call_misaligned\n");
