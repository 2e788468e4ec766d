# SPDX-License-Identifier: MIT
# Debian packages from the install rules, one per install component:
#   cmake --build BUILD --target qel_deb   (any CMake; the release: tools/release.sh)
#   cpack -G DEB                           (CMake 3.19 and newer)
#   cmake --workflow --preset package      (CMake 3.25 and newer)
# The architecture comes from the toolchain's multiarch triplet, so a cross
# build packages for its target.

get_target_property(qel_library_type qel_driver TYPE)
if(NOT qel_library_type STREQUAL SHARED_LIBRARY)
  message(STATUS "The library is built static alone: no Debian packages")
  return()
endif()

# The changelog is written by hand, one entry per release: its newest entry
# gives the package version and the maintainer.
set(QEL_DEB_RELEASE 1)
set(QEL_DEB_VERSION ${PROJECT_VERSION}-${QEL_DEB_RELEASE})
set(qel_changelog ${CMAKE_CURRENT_LIST_DIR}/deb/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qel_changelog})
file(STRINGS ${qel_changelog} qel_changelog_lines)
list(GET qel_changelog_lines 0 qel_changelog_head)
if(NOT qel_changelog_head MATCHES "^qel-driver \\(${QEL_DEB_VERSION}\\) ")
  message(FATAL_ERROR "The newest entry of ${qel_changelog} is not for ${QEL_DEB_VERSION}: "
    "'${qel_changelog_head}'. Add one for this release.")
endif()
list(FILTER qel_changelog_lines INCLUDE REGEX "^ -- ")
list(GET qel_changelog_lines 0 qel_changelog_trailer)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" QEL_PACKAGE_MAINTAINER "${qel_changelog_trailer}")

# python3-qel-driver is Architecture: all and is made by a script of its own,
# which needs nothing of this build (a build root can call it as it is). The
# package preset's build runs it into this build's dir, beside CPack's.
add_custom_target(qel_python_deb
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb/python-deb.sh ${PROJECT_BINARY_DIR} ${QEL_DEB_VERSION}
  COMMENT "Building python3-qel-driver_${QEL_DEB_VERSION}_all.deb"
  VERBATIM)
# qel-teleop likewise: the hand control, its man page and its systemd unit.
add_custom_target(qel_teleop_deb
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb/teleop-deb.sh ${PROJECT_BINARY_DIR} ${QEL_DEB_VERSION}
  COMMENT "Building qel-teleop_${QEL_DEB_VERSION}_all.deb"
  VERBATIM)

set(qel_deb_arch_of_x86_64-linux-gnu amd64)
set(qel_deb_arch_of_aarch64-linux-gnu arm64)
set(qel_deb_arch_of_arm-linux-gnueabihf armhf)
set(qel_deb_arch_of_i386-linux-gnu i386)
set(QEL_DEB_ARCH "${qel_deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE}}")
if(NOT QEL_DEB_ARCH)
  message(STATUS "No Debian architecture known for '${CMAKE_LIBRARY_ARCHITECTURE}': no packages")
  return()
endif()

# Each package's /usr/share/doc/PACKAGE: copyright and changelog. Only
# component installs (CPack's) carry them: `cmake --install` leaves them out.
find_program(QEL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deb
  COMMAND ${QEL_GZIP} -9nc ${qel_changelog} > ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
  DEPENDS ${qel_changelog})
add_custom_target(qel_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz)

set(qel_deb_components qel_runtime qel_dev)
if(TARGET qel-send)
  list(APPEND qel_deb_components qel_tools)
endif()
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_NAME libqel-driver1)
set(CPACK_DEBIAN_QEL_DEV_PACKAGE_NAME libqel-driver-dev)
set(CPACK_DEBIAN_QEL_TOOLS_PACKAGE_NAME qel-driver-tools)
foreach(component IN LISTS qel_deb_components)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
# Empty, so that each package's description opens with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qel_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SOURCE qel-driver)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The library asks for no glibc symbol newer than 2.17, and says no more.
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.17)")
set(CPACK_COMPONENT_QEL_RUNTIME_DESCRIPTION
"serial-line driver for the QEL race car controller
libqel_driver opens a serial port, sets it to raw 8N1 at one of a fixed
table of rates, and sends the car's controller fixed 8-byte command
frames, one write each, tracing every frame in hex on standard output.
.
This package holds the shared library.")

set(CPACK_DEBIAN_QEL_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_QEL_DEV_PACKAGE_DEPENDS "libqel-driver1 (= ${QEL_DEB_VERSION})")
set(CPACK_COMPONENT_QEL_DEV_DESCRIPTION
"serial-line driver for the QEL race car controller - development files
libqel_driver opens a serial port, sets it to raw 8N1 at one of a fixed
table of rates, and sends the car's controller fixed 8-byte command
frames, one write each, tracing every frame in hex on standard output.
.
This package holds the header, the static library, the pkg-config file,
the CMake package and the qel_driver(3) manual page.")

set(CPACK_DEBIAN_QEL_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_QEL_TOOLS_PACKAGE_DEPENDS "libqel-driver1 (>= ${QEL_DEB_VERSION}), libc6 (>= 2.17)")
set(CPACK_COMPONENT_QEL_TOOLS_DESCRIPTION
"command-line sender and controller simulator for the QEL race car
qel-send starts a serial port and sends command frames given on its
command line or read from standard input. qel-car-sim stands in for the
car's controller on a pseudo-terminal and decodes every frame it gets.")

# The finishing touches (deb/finish.cmake): the library and its development
# files are co-installable across architectures, since everything of theirs
# that differs between them lies in the multiarch directories.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/finish.cmake)
set(CPACK_QEL_SHARED_LIBRARY_PACKAGES libqel-driver1)
set(CPACK_QEL_MULTIARCH_SAME_PACKAGES libqel-driver1 libqel-driver-dev)

include(CPack)

# The packages with any CMake: CPack runs the finishing script itself from
# 3.19 on; before that, this target runs it on what CPack built.
set(qel_deb_files "")
foreach(component IN LISTS qel_deb_components)
  string(TOUPPER ${component} upper)
  list(APPEND qel_deb_files
    ${PROJECT_BINARY_DIR}/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb)
endforeach()
set(qel_deb_commands COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
if(CMAKE_VERSION VERSION_LESS 3.19)
  set(qel_finish_args ${PROJECT_BINARY_DIR}/deb/finish-args.cmake)
  file(WRITE ${qel_finish_args}
    "set(CPACK_PACKAGE_FILES \"${qel_deb_files}\")\n"
    "set(CPACK_TOPLEVEL_DIRECTORY \"${PROJECT_BINARY_DIR}/_CPack_Packages\")\n"
    "set(CPACK_QEL_SHARED_LIBRARY_PACKAGES \"${CPACK_QEL_SHARED_LIBRARY_PACKAGES}\")\n"
    "set(CPACK_QEL_MULTIARCH_SAME_PACKAGES \"${CPACK_QEL_MULTIARCH_SAME_PACKAGES}\")\n")
  list(APPEND qel_deb_commands
    COMMAND ${CMAKE_COMMAND} -DQEL_FINISH_ARGS=${qel_finish_args} -P ${CMAKE_CURRENT_LIST_DIR}/deb/finish.cmake)
endif()
add_custom_target(qel_deb ${qel_deb_commands}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Debian packages for ${QEL_DEB_ARCH}")
