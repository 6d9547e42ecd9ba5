// SPDX-License-Identifier: GPL-2.0-only
// Sanitizer build only: its kernel side counts basic blocks for the ring
// fuzzer (tests/fuzz/ring_container_fuzz.cc), which links its own counter;
// every other image counts into nothing.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc(void)
{
}
