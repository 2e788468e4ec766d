# SPDX-License-Identifier: MIT
# Installed layout: the library with its SONAME links, the header, the tools,
# the manual pages, a CMake package and a pkg-config file. Both package
# files locate the prefix relative to themselves when the install dirs are
# relative, so an installed tree can be moved.
#
# Components, and the Debian package (debian/) that takes each:
#   qel_runtime  the shared library and its SONAME link       libqel-driver1
#   qel_dev      header, .so link, static archive (if built),
#                .pc, CMake package, man 3                    libqel-driver-dev
#   qel_tools    qel-send, qel-car-sim, their man pages, the
#                udev rule's example, qel-car.service and
#                /etc/default/qel-car                         qel-driver-tools
#   qel_teleop   qel-teleop's launcher, its man page,
#                qel-teleop.service and /etc/default/qel-teleop  qel-teleop
# (The Python package itself is installed by pip or pybuild from python/.)
#
# The units go to QEL_SYSTEMD_UNIT_DIR, relative to the prefix unless
# absolute: lib/systemd/system, which systemd reads under /usr and
# /usr/local (Debian 11's own units are in /lib/systemd/system, where the
# packages put them). The defaults files go to SYSCONFDIR/default (the
# packages' build gives SYSCONFDIR as /etc).
include(CMakePackageConfigHelpers)

set(QEL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the systemd units go: relative to the prefix, or absolute")

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_driver)
set(QEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qel_driver EXPORT qel_driverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qel_runtime NAMELINK_COMPONENT qel_dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qel_dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT qel_dev)
if(TARGET qel_driver_static)
  install(TARGETS qel_driver_static EXPORT qel_driverTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qel_dev)
endif()
if(TARGET qel-send)
  install(TARGETS qel-car-sim qel-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qel_tools)
  # The udev rule for a stable /dev/qel-car, an example to fill in (qel-send
  # --udev-rule prints it for a connected adapter).
  install(FILES ${PROJECT_SOURCE_DIR}/tools/boot/70-qel-car.rules
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qel-driver-tools/examples COMPONENT qel_tools)
  # The car's owner, qel-send --listen, at boot; and the hand control.
  set(qel_boot ${PROJECT_SOURCE_DIR}/tools/boot)
  install(FILES ${qel_boot}/qel-car.service DESTINATION ${QEL_SYSTEMD_UNIT_DIR} COMPONENT qel_tools)
  install(FILES ${qel_boot}/qel-car.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
    RENAME qel-car COMPONENT qel_tools)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/teleop/qel-teleop DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT qel_teleop)
  install(FILES ${qel_boot}/qel-teleop.service DESTINATION ${QEL_SYSTEMD_UNIT_DIR} COMPONENT qel_teleop)
  install(FILES ${qel_boot}/qel-teleop.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
    RENAME qel-teleop COMPONENT qel_teleop)
endif()

install(EXPORT qel_driverTargets NAMESPACE qel_driver:: DESTINATION ${QEL_CMAKE_DIR}
  COMPONENT qel_dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qel_driverConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfig.cmake
  INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_DIR} COMPONENT qel_dev)

# pkg-config, worked out from the full install dirs. With a relative
# library dir the .pc file sits inside the prefix and finds it from its
# own place; an absolute one stays put, so the paths it names are absolute.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH qel_pc_to_prefix "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" qel_pc_to_prefix "${qel_pc_to_prefix}")
  set(QEL_PC_PREFIX "\${pcfiledir}/${qel_pc_to_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel_driver.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qel_driver.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qel_driver.pc DESTINATION ${QEL_PKGCONFIG_DIR}
  COMPONENT qel_dev)

# Manual pages, compressed as Debian wants them where gzip is at hand
# (-n: no name or time inside, so every build gives the same bytes).
find_program(QEL_GZIP gzip)
set(qel_pages man/qel_driver.3:qel_dev)
if(TARGET qel-send)
  list(APPEND qel_pages man/qel-send.1:qel_tools man/qel-car-sim.1:qel_tools man/qel-teleop.1:qel_teleop)
endif()
set(qel_compressed_pages "")
foreach(entry IN LISTS qel_pages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  get_filename_component(page_name ${page} NAME)
  string(REGEX REPLACE "^.*\\." "man" section_dir ${page_name})
  set(source ${PROJECT_SOURCE_DIR}/${page})
  if(QEL_GZIP)
    set(installed ${PROJECT_BINARY_DIR}/man/${page_name}.gz)
    add_custom_command(OUTPUT ${installed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${QEL_GZIP} -9nc ${source} > ${installed}
      DEPENDS ${source}
      COMMENT "Compressing ${page}")
    list(APPEND qel_compressed_pages ${installed})
  else()
    set(installed ${source})
  endif()
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir} COMPONENT ${component})
endforeach()
if(qel_compressed_pages)
  add_custom_target(qel_man_pages ALL DEPENDS ${qel_compressed_pages})
endif()
