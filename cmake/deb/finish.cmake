# SPDX-License-Identifier: MIT
# Finishes the packages CPack built, for what its DEB generator cannot say:
# - each package named in CPACK_QEL_MULTIARCH_SAME_PACKAGES gets
#   "Multi-Arch: same" after its Architecture line;
# - in each package named in CPACK_QEL_SHARED_LIBRARY_PACKAGES, CPack's
#   postinst and postrm, which only run ldconfig, give way to the ldconfig
#   trigger that Debian uses for that.
# CMake 3.19 and newer run it from CPack (CPACK_POST_BUILD_SCRIPTS); on
# older ones the qel_deb target runs it after cpack, with the same variables
# set in the file QEL_FINISH_ARGS names.
cmake_policy(VERSION 3.18)
if(QEL_FINISH_ARGS)
  include(${QEL_FINISH_ARGS})
endif()
find_program(DPKG_DEB dpkg-deb REQUIRED)

# run COMMAND...: runs it, stops on failure with its output.
function(qel_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}): ${out}")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${file_name}")
  set(multiarch_same OFF)
  set(shared_library OFF)
  if(package IN_LIST CPACK_QEL_MULTIARCH_SAME_PACKAGES)
    set(multiarch_same ON)
  endif()
  if(package IN_LIST CPACK_QEL_SHARED_LIBRARY_PACKAGES)
    set(shared_library ON)
  endif()
  if(NOT multiarch_same AND NOT shared_library)
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/finish-${package}")
  file(REMOVE_RECURSE "${tree}")
  qel_run(${DPKG_DEB} --raw-extract "${deb}" "${tree}")

  set(said "")
  if(multiarch_same)
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "Multi-Arch:")
      string(REGEX REPLACE "(Architecture: [^\n]*\n)" "\\1Multi-Arch: same\n" control "${control}")
      file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    list(APPEND said "Multi-Arch: same")
  endif()

  if(shared_library)
    foreach(script postinst postrm)
      if(EXISTS "${tree}/DEBIAN/${script}")
        file(STRINGS "${tree}/DEBIAN/${script}" lines)
        list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|)$")
        if(lines)
          message(FATAL_ERROR "${file_name}: ${script} does more than run ldconfig: ${lines}")
        endif()
        file(REMOVE "${tree}/DEBIAN/${script}")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    list(APPEND said "ldconfig trigger")
  endif()

  qel_run(${DPKG_DEB} --root-owner-group -Zgzip --build "${tree}" "${deb}")
  file(REMOVE_RECURSE "${tree}")
  list(JOIN said ", " said)
  message(STATUS "${file_name}: ${said}")
endforeach()
