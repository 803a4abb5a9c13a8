# Warnings are errors in every target of ours.
add_compile_options(-Wall -Wextra -Werror -Wshadow -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The progress formats are an extern table (messages.def), never a
  # literal at the call, so clang's -Wformat-security cannot see them; the
  # messages test checks their bytes.
  add_compile_options(-Wno-format-security)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports std::string concatenation as overlapping memcpy
  # (a known false positive of its -Wrestrict), so that check is off there.
  add_compile_options(-Wno-restrict)
endif()
