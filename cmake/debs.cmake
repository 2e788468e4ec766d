# SPDX-License-Identifier: MIT
# The Debian packages from debian/, with dpkg-buildpackage on a copy of the
# sources, into this build's dir (tools/release/build_debs.sh):
#   cmake --build BUILD --target qel_debs   (the package presets run it)
# A native build makes every package for this machine's architecture; a
# cross build (a toolchain with a multiarch triplet) makes the
# architecture-dependent ones for its target, as dpkg-buildpackage -a does.
# The release is tools/release.sh, which builds the same way on Debian 11.
set(qel_deb_arch_of_x86_64-linux-gnu amd64)
set(qel_deb_arch_of_aarch64-linux-gnu arm64)
set(qel_deb_arch_of_arm-linux-gnueabihf armhf)
set(qel_deb_arch_of_i386-linux-gnu i386)
set(qel_deb_args -b)
if(CMAKE_CROSSCOMPILING)
  set(qel_deb_arch "${qel_deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE}}")
  if(NOT qel_deb_arch)
    return()
  endif()
  set(qel_deb_args -a ${qel_deb_arch} -B)
endif()
add_custom_target(qel_debs
  COMMAND ${PROJECT_SOURCE_DIR}/tools/release/build_debs.sh ${PROJECT_BINARY_DIR} ${qel_deb_args}
  COMMENT "Debian packages from debian/ (dpkg-buildpackage ${qel_deb_args}) into ${PROJECT_BINARY_DIR}"
  USES_TERMINAL VERBATIM)
