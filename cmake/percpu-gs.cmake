# SPDX-License-Identifier: GPL-2.0-only
# What the per-thread per-CPU views (lx_emul/lx_percpu.cc) rely on, in every
# container image and kernel-side object:
# - every %gs-relative access is rip-relative to an address on the per-CPU
#   pages [lx_percpu_start, lx_percpu_end), which each view maps again (an
#   access through a pointer, as to alloc_percpu memory, would land in no
#   view);
# - softnet_data, whose page is each view's own, is reached only %gs-relative:
#   its address taken (this_cpu_ptr) would be the shared copy on any thread.
#   cmake -DOBJDUMP=<objdump> -DNM=<nm> -DIMAGES=<image,...> -DKBUILD=<build/kbuild> [-DSANITIZE=ON]
#         -P percpu-gs.cmake
set(failures "")
string(REPLACE "," ";" IMAGES "${IMAGES}")

foreach(img ${IMAGES})
  execute_process(COMMAND ${NM} ${img} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${img} failed (${rc}): build the images first")
  endif()
  foreach(mark lx_percpu_start lx_percpu_end)
    if(NOT syms MATCHES "([0-9a-f]+) [A-Za-z] ${mark}\n")
      message(FATAL_ERROR "${img}: no ${mark}: is lx_emul/lx_percpu.ld linked in?")
    endif()
    math(EXPR ${mark} "0x${CMAKE_MATCH_1}")
  endforeach()
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${img}
                  COMMAND grep "%gs"
                  OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" lines "${dis}")
  set(n 0)
  foreach(line ${lines})
    if(NOT line MATCHES "%gs:(0x[0-9a-f]+)?\\(%rip\\)[^#]*# ([0-9a-f]+)")
      list(APPEND failures "${img}: not rip-relative: ${line}")
      continue()
    endif()
    math(EXPR at "0x${CMAKE_MATCH_2}")
    if(at LESS lx_percpu_start OR NOT at LESS lx_percpu_end)
      list(APPEND failures "${img}: off the per-CPU pages: ${line}")
    endif()
    math(EXPR n "${n} + 1")
  endforeach()
  if(n EQUAL 0)
    list(APPEND failures "${img}: no %gs access at all: is this the disassembly of a container?")
  endif()
endforeach()

# each Kbuild object as linked (kbuild/NAME/NAME.o): the instruction before
# each relocation against softnet_data. AddressSanitizer takes the plain
# address of every %gs access for its shadow check, so its build has no
# such objects to look at (SANITIZE).
set(dirs "")
if(NOT SANITIZE)
  file(GLOB dirs LIST_DIRECTORIES true ${KBUILD}/*)
endif()
foreach(d ${dirs})
  get_filename_component(name ${d} NAME)
  if(NOT EXISTS ${d}/${name}.o)
    continue()
  endif()
  execute_process(COMMAND ${OBJDUMP} -dr --no-show-raw-insn ${d}/${name}.o
                  COMMAND grep -B1 "R_X86_64_[A-Z0-9]*[ \t]*softnet_data"
                  OUTPUT_VARIABLE refs)
  string(REPLACE "\n" ";" lines "${refs}")
  set(prev "")
  set(in_code 0)
  foreach(line ${lines})
    if(line MATCHES "R_X86_64_[A-Z0-9]*[ \t]*softnet_data")
      math(EXPR in_code "${in_code} + 1")
      if(NOT prev MATCHES "%gs:")
        list(APPEND failures "${name}.o: softnet_data's address taken: ${prev}")
      endif()
    endif()
    set(prev "${line}")
  endforeach()
  # the disassembly shows the relocations of code alone: one more in any
  # other section (but the debug information's) is an address kept in data
  execute_process(COMMAND ${OBJDUMP} -r ${d}/${name}.o
                  COMMAND grep -e "^RELOCATION RECORDS FOR" -e "R_X86_64_[A-Z0-9]*[ \t]*softnet_data"
                  OUTPUT_VARIABLE refs)
  string(REPLACE "\n" ";" lines "${refs}")
  set(section "")
  set(all 0)
  set(in_data "")
  foreach(line ${lines})
    if(line MATCHES "^RELOCATION RECORDS FOR \\[([^]]*)\\]")
      set(section "${CMAKE_MATCH_1}")
    elseif(NOT section MATCHES "^\\.debug")
      math(EXPR all "${all} + 1")
      list(APPEND in_data "${section}")
    endif()
  endforeach()
  if(all GREATER in_code)
    list(REMOVE_DUPLICATES in_data)
    list(APPEND failures "${name}.o: softnet_data's address kept in data: ${all} relocations, ${in_code} in code (sections ${in_data})")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "per-CPU accesses a thread's view would not serve:\n${failures}")
endif()
