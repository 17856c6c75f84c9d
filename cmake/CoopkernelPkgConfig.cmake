# SPDX-License-Identifier: MIT
# coopkernel_pkg_config: writes and installs the pkg-config file of one installed library.
include(GNUInstallDirs)

# coopkernel_pkg_config(NAME <module> TARGET <library target> DESCRIPTION <text>
#                       [INCLUDE_SUBDIR <dir under includedir>] [REQUIRES <modules>])
# Writes <module>.pc into the build folder and installs it into <libdir>/pkgconfig. The file
# names its prefix relative to its own folder, so an install tree moved elsewhere, or installed
# with `cmake --install --prefix`, still points at its own headers and archives.
function(coopkernel_pkg_config)
  cmake_parse_arguments(PC "" "NAME;TARGET;DESCRIPTION;INCLUDE_SUBDIR;REQUIRES" "" ${ARGN})
  get_target_property(PC_LIBRARY ${PC_TARGET} OUTPUT_NAME)
  if(NOT PC_LIBRARY)
    set(PC_LIBRARY ${PC_TARGET})
  endif()
  if(PC_INCLUDE_SUBDIR)
    set(PC_INCLUDE_SUBDIR "/${PC_INCLUDE_SUBDIR}")
  endif()
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "the pkg-config files need CMAKE_INSTALL_LIBDIR and "
                        "CMAKE_INSTALL_INCLUDEDIR relative to the install prefix")
  endif()
  # The way up from <libdir>/pkgconfig to the prefix, e.g. ../.. for lib/pkgconfig.
  file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${pcdir} /prefix)
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
  # The library's public compile definitions (those that set the layout of its records) go into
  # Cflags, evaluated when the build is generated.
  set(defs "$<TARGET_PROPERTY:${PC_TARGET},INTERFACE_COMPILE_DEFINITIONS>")
  set(PC_DEFINITIONS "$<$<BOOL:${defs}>: -D$<JOIN:${defs}, -D>>")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/coopkernel.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc
       INPUT ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc.in)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc DESTINATION ${pcdir})
endfunction()
