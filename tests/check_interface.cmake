# Checks the built library's exports and run-time needs.
#   LIBRARY         the shared library
#   NM, READELF     the binutils for its architecture
#   ALLOWED_NEEDED  extra NEEDED entries a sanitizer build brings (a|b regex)

set(expected_exports
  Open_Serial_Dev check_uint fd pl print_send_buff ps0 ps1 ptr
  qel_racecar_init send_cmd set_opt)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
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

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed_entries "${dyn}")
set(needed "")
foreach(entry IN LISTS needed_entries)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" lib "${entry}")
  list(APPEND needed ${lib})
endforeach()
foreach(lib IN LISTS needed)
  if(NOT lib MATCHES "^libc\\.so" AND NOT lib MATCHES "^ld-linux")
    if(NOT ALLOWED_NEEDED OR NOT lib MATCHES "^(${ALLOWED_NEEDED})")
      message(FATAL_ERROR "unexpected run-time dependency ${lib} (NEEDED: ${needed})")
    endif()
  endif()
endforeach()
message(STATUS "NEEDED: ${needed}")

if(NOT dyn MATCHES "Library soname: \\[libqel_driver\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libqel_driver.so.1")
endif()
