# SPDX-License-Identifier: GPL-2.0-only
# Fails when a kernel-side production file includes lx_test_hooks.h, the
# tests' header: what a test needs is declared in a private header of
# lx_emul/kimpl, which lx_test_hooks.h includes.
#   cmake -DDIR=<lx_emul/kimpl> -P no-test-hooks.cmake
file(GLOB sources ${DIR}/*.c ${DIR}/*.h)
set(bad "")
foreach(f ${sources})
  file(STRINGS ${f} hits REGEX "^#[ \t]*include[ \t]*[<\"]lx_test_hooks\\.h[>\"]")
  if(hits)
    list(APPEND bad ${f})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "lx_test_hooks.h is for tests only; declare what these need in a private header of "
                      "lx_emul/kimpl instead: ${bad}")
endif()
