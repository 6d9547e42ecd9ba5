# SPDX-License-Identifier: GPL-2.0-only
# One manual page: scdoc SRC, compressed as Debian wants it, into OUT.
# scdoc takes no '@' in a page's name: "NAME_.service" in the source
# stands for the template unit "NAME@.service".
execute_process(COMMAND scdoc INPUT_FILE ${SRC} OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc ${SRC} failed (${rc})")
endif()
string(REGEX REPLACE "_\\.service" "@.service" page "${page}")
file(WRITE ${OUT}.tmp "${page}")
execute_process(COMMAND gzip -9n -c ${OUT}.tmp OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
file(REMOVE ${OUT}.tmp)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT} failed (${rc})")
endif()
