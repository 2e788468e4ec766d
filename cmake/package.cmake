# Debian packages from the install rules, one per install component:
#   cpack -G DEB   (or: cmake --workflow --preset package)
# The architecture comes from the toolchain's multiarch triplet, so a cross
# build packages for its target.

set(QEL_PACKAGE_MAINTAINER "QEL driver developers <qel-driver@example.com>" CACHE STRING
  "Maintainer field of the Debian packages")
set(QEL_DEB_RELEASE 1)
set(QEL_DEB_VERSION ${PROJECT_VERSION}-${QEL_DEB_RELEASE})

set(qel_deb_arch_of_x86_64-linux-gnu amd64)
set(qel_deb_arch_of_aarch64-linux-gnu arm64)
set(qel_deb_arch_of_arm-linux-gnueabihf armhf)
set(qel_deb_arch_of_i386-linux-gnu i386)
set(QEL_DEB_ARCH "${qel_deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE}}")
if(NOT QEL_DEB_ARCH)
  message(STATUS "No Debian architecture known for '${CMAKE_LIBRARY_ARCHITECTURE}': no packages")
  return()
endif()

# The changelog's date is the last commit's (or SOURCE_DATE_EPOCH), so both
# architectures' packages carry the same bytes in their shared files, as
# Multi-Arch: same requires.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE qel_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(qel_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${qel_commit_time})
  endif()
endif()
string(TIMESTAMP QEL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
unset(ENV{SOURCE_DATE_EPOCH})

# Each package's /usr/share/doc/PACKAGE: copyright and changelog. Only
# component installs (CPack's) carry them: `cmake --install` leaves them out.
find_program(QEL_GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
  COMMAND ${QEL_GZIP} -9nc ${PROJECT_BINARY_DIR}/deb/changelog.Debian > ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
  DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.Debian)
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
This package holds the header, the pkg-config file, the CMake package
and the qel_driver(3) manual page.")

set(CPACK_DEBIAN_QEL_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_QEL_TOOLS_PACKAGE_DEPENDS "libqel-driver1 (>= ${QEL_DEB_VERSION}), libc6 (>= 2.17)")
set(CPACK_COMPONENT_QEL_TOOLS_DESCRIPTION
"command-line sender and controller simulator for the QEL race car
qel-send starts a serial port and sends command frames given on its
command line or read from standard input. qel-car-sim stands in for the
car's controller on a pseudo-terminal and decodes every frame it gets.")

set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/finish.cmake)
set(CPACK_QEL_SHARED_LIBRARY_PACKAGES libqel-driver1)

include(CPack)
