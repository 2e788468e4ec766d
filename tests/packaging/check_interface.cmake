# SPDX-License-Identifier: MIT
# Checks the built library's exports and run-time needs.
#   LIBRARY         the shared library, or the static archive (its defined
#                   global names only: an archive has no run-time needs)
#   MAX_GLIBC       the newest glibc symbol version it may need (default 2.17)
#   NM, READELF     the binutils for its architecture
#   ALLOWED_NEEDED  extra NEEDED entries a sanitizer build brings (a|b regex)
#   EXPORTS_ONLY    ON: the names and the SONAME alone (the packages' glibc needs are
#                   tests/packaging/glibc_floor.sh's to check)

set(expected_exports
  Open_Serial_Dev check_uint fd pl print_send_buff ps0 ps1 ptr
  qel_racecar_init send_cmd set_opt)

if(LIBRARY MATCHES "[.]a$")
  set(static ON)
  set(nm_args -g --defined-only)
else()
  set(static OFF)
  set(nm_args -D --defined-only)
endif()
execute_process(COMMAND ${NM} ${nm_args} ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ +[A-Za-z] +([^ @]+)")
    list(APPEND exports ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  message(FATAL_ERROR "exports differ\n  expected: ${expected_exports}\n  actual:   ${exports}")
endif()
message(STATUS "exports: ${exports}")
if(static)
  return()
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dyn MATCHES "Library soname: \\[libqel_driver\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libqel_driver.so.1")
endif()
if(EXPORTS_ONLY)
  return()
endif()

# Run-time needs: libc alone (plus a sanitizer's runtimes), and no glibc
# symbol version newer than MAX_GLIBC, or it will not load on older boards.
set(FILE ${LIBRARY})
if(MAX_GLIBC)
  set(GLIBC_FLOOR ${MAX_GLIBC})
else()
  set(GLIBC_FLOOR 2.17)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/check_runtime_needs.cmake)
