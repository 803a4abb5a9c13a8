# expect_names(NAMES_VAR EXPECTED_FILE): fails unless the list NAMES_VAR holds
# exactly the lines of EXPECTED_FILE, in any order.
function(expect_names names_var expected_file)
  set(names ${${names_var}})
  list(SORT names)
  file(STRINGS ${expected_file} expected)
  list(SORT expected)
  if(NOT names STREQUAL expected)
    message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
  endif()
endfunction()
