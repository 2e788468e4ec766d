# SPDX-License-Identifier: MIT
# Checks what a built program or library asks of the machine it runs on: no
# shared library beyond libc (and those allowed), and, given a floor, no
# version need above it.
#   FILE            the ELF file
#   READELF         readelf (any GNU readelf reads every architecture)
#   ALLOWED_NEEDED  NEEDED entries allowed besides libc and the loader (a|b regex)
#   GLIBC_FLOOR     the oldest glibc to run with, e.g. 2.17; unset: no version check
#
# The versions come from the whole version-needs table (readelf -V), not
# from the undefined symbols alone: the link editor can add needs of its own
# that no symbol carries (GLIBC_ABI_DT_RELR for packed relocations). Every
# need must be GLIBC_2.x no newer than the floor; any other name fails.

foreach(var FILE READELF)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_runtime_needs: ${var} is not set")
  endif()
endforeach()
get_filename_component(name "${FILE}" NAME)

execute_process(COMMAND ${READELF} -d -W ${FILE} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${FILE}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" entries "${dyn}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" lib "${entry}")
  list(APPEND needed ${lib})
endforeach()
foreach(lib IN LISTS needed)
  if(NOT lib MATCHES "^(libc\\.so|ld-linux)" AND (NOT ALLOWED_NEEDED OR NOT lib MATCHES "^(${ALLOWED_NEEDED})"))
    message(FATAL_ERROR "${name}: unexpected run-time dependency ${lib} (NEEDED: ${needed})")
  endif()
endforeach()
message(STATUS "${name}: NEEDED ${needed}")

if(NOT DEFINED GLIBC_FLOOR OR "${GLIBC_FLOOR}" STREQUAL "")
  return()
endif()

# The version-needs table: from its heading to the next section's heading.
execute_process(COMMAND ${READELF} -V -W ${FILE} OUTPUT_VARIABLE versions RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -V failed on ${FILE}")
endif()
string(FIND "${versions}" "Version needs section" at)
set(needs_table "")
if(at GREATER -1)
  string(SUBSTRING "${versions}" ${at} -1 needs_table)
  string(REGEX REPLACE "^Version needs section[^\n]*\n" "" needs_table "${needs_table}")
  string(FIND "${needs_table}" "\nVersion " next)
  if(next GREATER -1)
    string(SUBSTRING "${needs_table}" 0 ${next} needs_table)
  endif()
endif()
string(REGEX MATCHALL "Name: [^ \t\n]+" names "${needs_table}")
set(newest "")
set(refused "")
foreach(entry IN LISTS names)
  string(REGEX REPLACE "^Name: " "" version_name "${entry}")
  if(version_name MATCHES "^GLIBC_(2\\.[0-9]+(\\.[0-9]+)?)$")
    set(version ${CMAKE_MATCH_1})
    if(newest STREQUAL "" OR version VERSION_GREATER newest)
      set(newest ${version})
    endif()
    if(version VERSION_GREATER GLIBC_FLOOR)
      list(APPEND refused ${version_name})
    endif()
  else()
    list(APPEND refused ${version_name})
  endif()
endforeach()
if(refused)
  list(REMOVE_DUPLICATES refused)
  list(JOIN refused ", " refused)
  message(FATAL_ERROR "${name} needs versions an old glibc lacks (only GLIBC_2.x up to ${GLIBC_FLOOR} "
    "may be needed): ${refused}")
endif()
if(newest STREQUAL "")
  set(newest none)
endif()
message(STATUS "${name}: newest glibc version needed ${newest} (floor ${GLIBC_FLOOR})")
