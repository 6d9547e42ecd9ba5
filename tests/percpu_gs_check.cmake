# SPDX-License-Identifier: GPL-2.0-only
# cmake/percpu-gs.cmake fails for every kind of access it is there to find,
# and passes the accesses a per-CPU view serves: each case is an image (or a
# Kbuild object beside a good image) of one instruction or datum, checked
# alone.
#   cmake -DCC=<cc> -DOBJDUMP=<objdump> -DNM=<nm> -DCHECK=<percpu-gs.cmake> -DWORK=<dir>
#         -P percpu_gs_check.cmake

cmake_minimum_required(VERSION 3.25)

# name | image or object | instruction | datum | what the check says ("" passes)
set(cases
  "gs_rip_inside|image|movq %gs:inside(%rip), %rax||"
  "gs_through_pointer|image|movq %gs:(%rax), %rax||not rip-relative"
  "gs_absolute|image|movq %gs:0x28, %rax||not rip-relative"
  "gs_rip_outside|image|movq %gs:outside(%rip), %rax||off the per-CPU pages"
  "softnet_gs|object|movb %gs:softnet_data+0x62(%rip), %al||"
  "softnet_lea|object|leaq softnet_data(%rip), %rax||softnet_data's address taken"
  "softnet_imm|object|movq $softnet_data, %rax||softnet_data's address taken"
  "softnet_in_data|object|nop|.quad softnet_data+0x62|softnet_data's address kept in data"
)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/none)

# an image of one instruction, with the per-CPU pages' marks around `inside`
function(make_image out insn)
  file(WRITE ${out}.S "\t.text\n\t.globl _start\n_start:\n\t${insn}\n\t.data\n\t.balign 4096\n"
                      "\t.globl lx_percpu_start\nlx_percpu_start:\ninside:\t.quad 0\n\t.balign 4096\n"
                      "\t.globl lx_percpu_end\nlx_percpu_end:\noutside:\t.quad 0\n")
  execute_process(COMMAND ${CC} -nostdlib -static -no-pie -Wl,-e,_start ${out}.S -o ${out}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot build ${out}: ${err}")
  endif()
endfunction()

make_image(${WORK}/good "movq %gs:inside(%rip), %rax")
set(wrong "")
foreach(c ${cases})
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 kind)
  list(GET f 2 insn)
  list(GET f 3 datum)
  list(GET f 4 says)
  if(kind STREQUAL "image")
    make_image(${WORK}/${name} "${insn}")
    set(img_file ${WORK}/${name})
    set(kbuild ${WORK}/none)
  else()
    set(img_file ${WORK}/good)
    set(kbuild ${WORK}/kbuild-${name})
    file(MAKE_DIRECTORY ${kbuild}/fake)
    file(WRITE ${kbuild}/fake/fake.S "\t.text\n\t${insn}\n\t.data\n\t${datum}\n")
    execute_process(COMMAND ${CC} -c ${kbuild}/fake/fake.S -o ${kbuild}/fake/fake.o
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot build ${name}'s object: ${err}")
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DNM=${NM} -DIMAGES=${img_file} -DKBUILD=${kbuild}
                          -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # cmake wraps its messages' lines
  string(REGEX REPLACE "[ \t\n]+" " " out "${out}")
  if(says STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND wrong "${name}: failed where a view serves the access:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND wrong "${name}: passed, but it should say \"${says}\"")
  else()
    string(FIND "${out}" "${says}" at)
    if(at LESS 0)
      list(APPEND wrong "${name}: failed without saying \"${says}\":\n${out}")
    endif()
  endif()
endforeach()

if(wrong)
  string(REPLACE ";" "\n" wrong "${wrong}")
  message(FATAL_ERROR "the per-CPU access check is wrong about:\n${wrong}")
endif()
