# SPDX-License-Identifier: GPL-2.0-only
# Building kernel-side objects with Kbuild, linking containers, and hosting
# one Linux driver per qor_driver() call.

# qor_kbuild(NAME SOURCES... [DEPENDS ...] [FLAGS "..."]) -> ${NAME}_OBJ
function(qor_kbuild name)
  cmake_parse_arguments(K "" "FLAGS" "SOURCES;DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/kbuild/${name})
  add_custom_command(
    OUTPUT ${out}/${name}.o
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/kbuild.sh ${QOR_LINUX} ${out} ${name} "${K_FLAGS}" ${K_SOURCES}
    DEPENDS ${K_SOURCES} ${K_DEPENDS} ${CMAKE_SOURCE_DIR}/scripts/kbuild.sh ${QOR_LINUX}/.qor-prepared
    COMMENT "Kbuild ${name}.o"
    VERBATIM)
  set_source_files_properties(${out}/${name}.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${name}_OBJ ${out}/${name}.o PARENT_SCOPE)
endfunction()

# qor_kernel_object(IN OUT [objcopy arguments...]): a kernel-side object as
# it is linked, with the kernel side's names that the C library has too
# renamed (QOR_KERNEL_RENAMES, made from the kernel side).
function(qor_kernel_object in out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${QOR_KERNEL_RENAMES} ${ARGN} ${in} ${out}
    DEPENDS ${in} ${QOR_KERNEL_RENAMES}
    COMMENT "Kernel-side names of ${out}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
endfunction()

# Everything is linked whole: the driver is reached only through its
# descriptor (a weak reference), and the objects use -mcmodel=kernel, so the
# image is static, non-PIE and below 2 GiB.
set(QOR_LINK_FLAGS -static -no-pie)
# the sanitizers' runtimes need the dynamic C library
if(QOR_SANITIZE)
  set(QOR_LINK_FLAGS -no-pie)
endif()
function(qor_link target)
  target_compile_options(${target} PRIVATE ${QOR_HOST_FLAGS})
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${ARGN} -Wl,--no-whole-archive qor_host)
  target_link_options(${target} PRIVATE ${QOR_LINK_FLAGS})
endfunction()

# Every Kbuild object, for the build stage that makes them all.
add_custom_target(kernel_objects)

# qor_driver(NAME SOURCES... [LIBS source...] [CONFIG fragment] [DEFAULT])
#
# Hosts one Linux driver: NAME's SOURCES (.c and the headers they include)
# are one module; each of LIBS (a library source such as
# lib/dynamic_queue_limits.c) is a module of its own, initialised before the
# driver. Every module object gets its module symbols renamed
# (init_module -> MOD__init_module, likewise cleanup_module and
# __this_module) so that several link into one image; the generated
# descriptor lists them in initialisation order, defines their module
# records and names the driver's PCI id table (its MODULE_DEVICE_TABLE).
# The kernel symbols left undefined become generated traps.
#
# CONFIG names the driver's configuration fragment; scripts/linux-setup.sh
# merges every kbuild/*.config into the one tree, and configuring fails
# when the tree lacks a line of it.
#
# Makes the library qor_drv_NAME and the binaries qor-NAME (the container)
# and linux_host/qor-vfio-NAME (with the VFIO host stand-in); with DEFAULT
# they are qor and linux_host/qor-vfio.
function(qor_driver name)
  cmake_parse_arguments(D "DEFAULT" "CONFIG" "SOURCES;LIBS" ${ARGN})
  if(NOT D_SOURCES)
    message(FATAL_ERROR "qor_driver(${name}): no SOURCES")
  endif()
  if(D_CONFIG)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${D_CONFIG} ${QOR_LINUX}/.config)
    file(STRINGS ${QOR_LINUX}/.config tree_config)
    file(STRINGS ${D_CONFIG} fragment REGEX "^CONFIG_")
    foreach(line ${fragment})
      if(NOT line IN_LIST tree_config)
        message(FATAL_ERROR "qor_driver(${name}): ${QOR_LINUX} lacks ${line} of ${D_CONFIG}: "
                            "run scripts/linux-setup.sh")
      endif()
    endforeach()
  endif()

  set(dir ${CMAKE_BINARY_DIR}/${name})
  # modules in initialisation order: the libraries, then the driver
  set(mods "")
  set(raw "")
  foreach(lib ${D_LIBS})
    # Kbuild takes the file's name (csum-partial_64); the module's symbols
    # and target names need a C identifier (csum_partial_64), as
    # KBUILD_MODNAME makes one
    get_filename_component(obj ${lib} NAME_WE)
    get_filename_component(libdir ${lib} DIRECTORY)
    string(MAKE_C_IDENTIFIER ${obj} m)
    if(NOT TARGET qor_kbuild_${m})
      # a library's own headers, included by quotes, are beside it
      qor_kbuild(${obj} SOURCES ${lib} FLAGS "${QOR_KBUILD_SAN} -iquote ${libdir}")
      add_custom_target(qor_kbuild_${m} DEPENDS ${${obj}_OBJ})
      add_dependencies(kernel_objects qor_kbuild_${m})
    endif()
    list(APPEND mods ${m})
    list(APPEND raw ${CMAKE_BINARY_DIR}/kbuild/${obj}/${obj}.o)
  endforeach()
  qor_kbuild(${name} SOURCES ${D_SOURCES} FLAGS "${QOR_KBUILD_SAN}")
  add_custom_target(qor_kbuild_${name} DEPENDS ${${name}_OBJ})
  add_dependencies(kernel_objects qor_kbuild_${name})
  # the driver's name may start with a digit (8139cp): its symbols are _8139cp__...
  string(MAKE_C_IDENTIFIER ${name} drv_token)
  list(APPEND mods ${drv_token})
  list(APPEND raw ${${name}_OBJ})

  set(objs "")
  set(gen_args "")
  foreach(m raw_obj IN ZIP_LISTS mods raw)
    set(o ${dir}/${m}.o)
    file(MAKE_DIRECTORY ${dir})
    qor_kernel_object(${raw_obj} ${o} --redefine-sym init_module=${m}__init_module
                      --redefine-sym cleanup_module=${m}__cleanup_module
                      --redefine-sym __this_module=${m}__this_module)
    list(APPEND objs ${o})
    list(APPEND gen_args ${m}=${o})
  endforeach()

  set(desc_src ${dir}/desc/lx_driver_desc.c)
  add_custom_command(
    OUTPUT ${desc_src}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/desc
    COMMAND gen_driver ${desc_src} ${name} ${gen_args}
    DEPENDS gen_driver ${objs}
    COMMENT "Generating the ${name} descriptor"
    VERBATIM)
  qor_kbuild(${name}_desc SOURCES ${desc_src} DEPENDS ${CMAKE_SOURCE_DIR}/lx_emul/lx_driver.h
             FLAGS "${QOR_KERNEL_SIDE_FLAGS}")
  set(desc_obj ${dir}/lx_driver_desc.o)
  qor_kernel_object(${${name}_desc_OBJ} ${desc_obj})

  set(stubs ${dir}/lx_stubs_gen.cc)
  add_custom_command(
    OUTPUT ${stubs}
    COMMAND gen_stubs ${stubs} --undef ${objs} ${desc_obj}
            --def ${qor_kimpl_OBJ} $<TARGET_FILE:qor_host> ${QOR_LIBC} ${QOR_LIBGCC} ${QOR_SAN_DEFS}
    DEPENDS gen_stubs qor_host ${objs} ${desc_obj} ${qor_kimpl_OBJ}
    COMMENT "Generating ${name}/lx_stubs_gen.cc"
    VERBATIM)
  set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

  add_library(qor_drv_${name} STATIC ${objs} ${desc_obj} ${stubs})
  target_compile_options(qor_drv_${name} PRIVATE ${QOR_HOST_FLAGS})
  target_link_libraries(qor_drv_${name} PUBLIC qor_host)

  if(D_DEFAULT)
    set(bin qor)
    set(vfio qor-vfio)
  else()
    set(bin qor-${name})
    set(vfio qor-vfio-${name})
  endif()
  add_executable(${bin} ${CMAKE_SOURCE_DIR}/lx_emul/lx_main.cc)
  qor_link(${bin} qor_core qor_drv_${name})
  add_executable(${vfio} ${CMAKE_SOURCE_DIR}/lx_emul/lx_main.cc)
  # whole archives: the seam is only a weak reference from the kernel side
  qor_link(${vfio} qor_vfio_service qor_vfio_host qor_vfio_logic qor_core qor_drv_${name})
  set_target_properties(${vfio} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linux_host)
  install(TARGETS ${bin} ${vfio} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
