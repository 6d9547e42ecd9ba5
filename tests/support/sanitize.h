/* SPDX-License-Identifier: GPL-2.0-only */
// Tests that cap the process's address space cannot run under
// AddressSanitizer, whose shadow memory is a large reservation of its own.
#pragma once
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QOR_SKIP_UNDER_ASAN() GTEST_SKIP() << "caps the address space, which AddressSanitizer's shadow needs"
#else
#define QOR_SKIP_UNDER_ASAN() (void)0
#endif
