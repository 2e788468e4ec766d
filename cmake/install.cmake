# Installed layout: the library with its SONAME links, the header, the tools,
# a CMake package and a pkg-config file. Both package files locate the
# prefix relative to themselves, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_driver)
set(QEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qel_driver EXPORT qel_driverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qel-car-sim qel-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT qel_driverTargets NAMESPACE qel_driver:: DESTINATION ${QEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qel_driverConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfig.cmake
  INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qel_driverConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_DIR})

file(RELATIVE_PATH QEL_PC_PREFIX_FROM_PCDIR /qel_prefix/${QEL_PKGCONFIG_DIR} /qel_prefix)
string(REGEX REPLACE "/$" "" QEL_PC_PREFIX_FROM_PCDIR "${QEL_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qel_driver.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qel_driver.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qel_driver.pc DESTINATION ${QEL_PKGCONFIG_DIR})
