# SPDX-License-Identifier: GPL-2.0-only
# ctest install_tree: `cmake --install` into PREFIX puts the binaries, the
# bind helper, the service unit, the manual pages and the licence where
# they belong, and the unit names the installed binaries.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/qor bin/qor-vfio bin/qor-vmxnet3 bin/qor-vfio-vmxnet3 bin/qor-virtio_net
          bin/qor-vfio-virtio_net bin/qor-devbind bin/qor-stat
          lib/systemd/system/qor-vfio@.service share/doc/qor/copyright share/doc/qor/changelog.gz
          share/man/man8/qor-vfio.8.gz share/man/man8/qor-devbind.8.gz share/man/man8/qor-stat.8.gz
          share/man/man8/qor.8.gz share/man/man8/qor-vfio@.service.8.gz share/man/man8/qor-vfio-vmxnet3.8.gz
          share/man/man8/qor-virtio_net.8.gz share/man/man8/qor-vfio-virtio_net.8.gz)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(f bin/qor bin/qor-vfio bin/qor-vmxnet3 bin/qor-vfio-vmxnet3 bin/qor-devbind bin/qor-stat)
  execute_process(COMMAND test -x ${PREFIX}/${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "not executable: ${f}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/qor-vfio --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^qor-vfio ")
  message(FATAL_ERROR "installed qor-vfio --version: ${rc} ${out}")
endif()
file(READ ${PREFIX}/lib/systemd/system/qor-vfio@.service unit)
foreach(want "\nExecStart=${PREFIX}/bin/qor-vfio --device %I\n" "\nExecStartPre=\\+${PREFIX}/bin/qor-devbind bind %I\n" "\nLimitMEMLOCK=[0-9]+M\n"
             "\nExecStartPre=\\+${PREFIX}/bin/qor-devbind tap \\\${QOR_TAP}\n"
             "\nAmbientCapabilities=CAP_NET_ADMIN\n" "\nRestart=on-failure\n" "\nType=notify\n"
             "\nRestartPreventExitStatus=2 42\n")
  if(NOT unit MATCHES "${want}")
    message(FATAL_ERROR "the unit lacks ${want}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
