# Checks vornu.dll as a Windows host sees it: a PE32 DLL for i386 whose
# export table holds exactly the names in EXPECTED, importing kelpra.dll.
# objdump translates its labels: read them in the C locale.
include(${CMAKE_CURRENT_LIST_DIR}/expect_names.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C LANGUAGE= ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
if(NOT dump MATCHES "file format pei-i386" OR NOT dump MATCHES "Magic[ \t]+010b[ \t]+\\(PE32\\)")
  message(FATAL_ERROR "${LIBRARY} is not a PE32 image for i386")
endif()
if(NOT dump MATCHES "DLL Name: kelpra\\.dll")
  message(FATAL_ERROR "${LIBRARY} does not import kelpra.dll")
endif()
# The name table: "[Ordinal/Name Pointer] Table" followed by "[ n] name" lines.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n([ \t]*\\[[ 0-9]+\\] [^\n]+\n)*" table
       "${dump}")
# Brackets would upset list splitting.
string(REPLACE "[" "(" table "${table}")
string(REPLACE "]" ")" table "${table}")
string(REGEX MATCHALL "\\) [^\n]+" entries "${table}")
set(names "")
foreach(entry IN LISTS entries)
  string(SUBSTRING "${entry}" 2 -1 name)
  if(NOT name STREQUAL "Table")
    list(APPEND names "${name}")
  endif()
endforeach()
expect_names(names ${EXPECTED})
list(LENGTH names count)
message(STATUS "PE32 i386, imports kelpra.dll, ${count} undecorated exports, as expected")
