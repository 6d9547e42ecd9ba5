# SPDX-License-Identifier: GPL-2.0-only
# Kernel-doc of the kernel side's ring, net core, PCI and DMA files: Linux's
# scripts/kernel-doc -Wall finds nothing to say about them, and every
# function of theirs that another file calls (declared in a header of
# lx_emul/kimpl or in lx_kshim.h) carries a kernel-doc comment, there or
# on its prototype.
#   cmake -DKERNEL_DOC=<linux/scripts/kernel-doc> -DDIR=<lx_emul/kimpl> -P kernel-doc.cmake
cmake_policy(SET CMP0057 NEW)
set(patterns ring_*.c lx_net*.c lx_napi.c lx_skb*.c lx_ethstats.c lx_xdp.c lx_flow.c
             lx_pci_*.c lx_irq.c lx_dma*.c)
set(files "")
foreach(p ${patterns})
  file(GLOB hits ${DIR}/${p})
  list(APPEND files ${hits})
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

file(GLOB headers ${DIR}/*.h ${DIR}/../lx_kshim.h)
execute_process(COMMAND ${KERNEL_DOC} -Wall -none ${files} ${headers}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "kernel-doc -Wall has something to say (exit ${rc}):\n${out}${err}")
endif()

# the names other files see: prototypes of lx_ functions in the headers
set(names "")
foreach(h ${headers})
  file(STRINGS ${h} protos REGEX "^[a-z][^;(]*[ *]lx_[a-z0-9_]+\\(")
  foreach(line ${protos})
    if(line MATCHES "^(static|extern|typedef|struct [a-z0-9_]+ {)")
      continue()
    endif()
    string(REGEX MATCH "lx_[a-z0-9_]+\\(" name "${line}")
    string(REGEX REPLACE "\\($" "" name "${name}")
    list(APPEND names ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)

# a comment may sit on the prototype instead
execute_process(COMMAND ${KERNEL_DOC} -rst ${headers} OUTPUT_VARIABLE in_headers ERROR_QUIET)

set(missing "")
foreach(f ${files})
  file(STRINGS ${f} defs REGEX "^[a-z][^;(]*[ *]lx_[a-z0-9_]+\\([^;]*$")
  set(asks "")
  set(here "")
  foreach(line ${defs})
    if(line MATCHES "^static")
      continue()
    endif()
    string(REGEX MATCH "lx_[a-z0-9_]+\\(" name "${line}")
    string(REGEX REPLACE "\\($" "" name "${name}")
    if(name IN_LIST names)
      list(APPEND asks -function ${name})
      list(APPEND here ${name})
    endif()
  endforeach()
  if(NOT here)
    continue()
  endif()
  # what kernel-doc found: one c:function entry each
  execute_process(COMMAND ${KERNEL_DOC} -rst ${asks} ${f} OUTPUT_VARIABLE out ERROR_QUIET)
  foreach(name ${here})
    if(NOT "${out}${in_headers}" MATCHES "c:function:: [^\n]*[ *]${name} \\(")
      get_filename_component(base ${f} NAME)
      list(APPEND missing "${base}: ${name}")
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "no kernel-doc comment (/** name() - what it does ...) on these functions "
                      "other files call:\n  ${text}")
endif()
