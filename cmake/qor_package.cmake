# SPDX-License-Identifier: GPL-2.0-only
# What cmake --install and the Debian package (cpack -G DEB) carry besides
# the binaries and the unit: the manual pages, the licence, the changelog
# and lintian's overrides.

# Manual pages, from scdoc sources in docs/.
find_program(QOR_SCDOC scdoc)
if(NOT QOR_SCDOC)
  message(FATAL_ERROR "scdoc not found (the manual pages' source format): run scripts/linux-setup.sh")
endif()
set(QOR_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(QOR_MAN_OUT "")
foreach(page qor.8 qor-vfio.8 qor-devbind.8 qor-stat.8 qor-vfio@.service.8)
  set(src ${CMAKE_SOURCE_DIR}/docs/${page}.scd)
  set(out ${QOR_MAN_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/qor-man.cmake
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/cmake/qor-man.cmake
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND QOR_MAN_OUT ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${QOR_MAN_OUT})
install(FILES ${QOR_MAN_OUT} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# Every other driver's binaries share the first's pages: qor-vfio-NAME
# qor-vfio(8), qor-NAME qor(8). They are all installed by now (the
# drivers' rules come first), so the links are made for what is there.
install(CODE "
  set(man \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man8\")
  file(GLOB bins \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qor-*\")
  foreach(b \${bins})
    get_filename_component(n \${b} NAME)
    if(EXISTS \${man}/\${n}.8.gz)
      continue()
    endif()
    set(to qor.8.gz)
    if(n MATCHES \"^qor-vfio-\")
      set(to qor-vfio.8.gz)
    endif()
    file(CREATE_LINK \${to} \${man}/\${n}.8.gz SYMBOLIC)
  endforeach()")

# The licence as Debian's copyright file, the changelog (a native
# package's is changelog.gz), lintian's overrides.
set(QOR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qor)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${QOR_DOC_DIR})
set(QOR_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${QOR_CHANGELOG_GZ}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${QOR_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog_gz ALL DEPENDS ${QOR_CHANGELOG_GZ})
install(FILES ${QOR_CHANGELOG_GZ} DESTINATION ${QOR_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME qor)

# cpack -G DEB in the build directory: the package of the install, its
# binaries stripped, their debug information in qor-dbgsym (a .ddeb).
set(CPACK_PACKAGE_NAME qor)
set(CPACK_PACKAGE_VENDOR "the qor authors")
set(CPACK_PACKAGE_CONTACT "qor maintainers <qor@packages.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux NIC drivers run as processes, over VFIO")
set(CPACK_PACKAGE_DESCRIPTION "qor runs an unmodified Linux 6.12 network driver (e1000e, vmxnet3
and others) in one statically linked process outside the kernel, its DMA
confined by the IOMMU. qor-vfio drives a PCI function bound to vfio-pci
and bridges the driver's interface to a TAP device; the template unit
qor-vfio@.service runs it per function, hardened, with readiness and a
watchdog. qor-devbind binds functions to vfio-pci and qor-stat reads an
instance's statistics socket. qor and its siblings are the containers for
the Tavrin host.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# static binaries: nothing to depend on but the tools qor-devbind runs
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, kmod")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# (the debug information is split off the unstripped binaries, which are
# stripped then)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/qor-ddeb-fix.cmake)
include(CPack)
