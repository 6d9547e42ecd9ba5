# SPDX-License-Identifier: GPL-2.0-only
# After cpack: CPack (3.25) writes the debug package's md5sums with the
# absolute paths of its staging tree, which dpkg and lintian cannot match
# to the package's files. The .ddeb is rebuilt with the paths as they are
# in the package, and, as Debian's own debug packages have it, its
# documentation directory a link to the package it belongs to (its
# copyright and changelog).
foreach(pkg ${CPACK_PACKAGE_FILES})
  if(NOT pkg MATCHES "\\.ddeb$")
    continue()
  endif()
  set(dir ${pkg}.tree)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND dpkg-deb -R ${pkg} ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${pkg} failed")
  endif()
  file(READ ${dir}/DEBIAN/md5sums sums)
  string(REGEX REPLACE "  [^\n]*/usr/lib/debug/" "  usr/lib/debug/" sums "${sums}")
  file(WRITE ${dir}/DEBIAN/md5sums "${sums}")
  file(MAKE_DIRECTORY ${dir}/usr/share/doc)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${dir}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${dir} ${pkg} OUTPUT_QUIET RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${dir})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${pkg} failed")
  endif()
endforeach()
