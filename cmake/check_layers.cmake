# Checks that every quoted include in src/ points to its own layer or one
# beneath it. Layers, top to bottom: the module's top (files directly in
# src/), remote/, core/, report/, kelpra/. The public headers (include/) and
# the host-library interface (hostlibs/) may be included from any layer.
#
#   cmake -DSOURCE_DIR=<repository> -P check_layers.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(layers top remote core report kelpra)

# The layer of a file below src/: its folder, or top for src/ itself.
function(layer_of file out)
  file(RELATIVE_PATH relative ${SOURCE_DIR}/src ${file})
  if(relative MATCHES "^([^/]+)/")
    set(layer ${CMAKE_MATCH_1})
  else()
    set(layer top)
  endif()
  list(FIND layers ${layer} index)
  if(index EQUAL -1)
    message(SEND_ERROR "${relative}: folder '${layer}' is in no layer")
  endif()
  set(${out} ${index} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources LIST_DIRECTORIES false
     ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.def)
file(GLOB_RECURSE interface_headers LIST_DIRECTORIES false
     ${SOURCE_DIR}/include/*.h ${SOURCE_DIR}/hostlibs/*.h)

# Includes name files by their base name: each name must be unique in src/.
set(known_names "")
foreach(file IN LISTS sources)
  get_filename_component(name ${file} NAME)
  if(name IN_LIST known_names)
    message(SEND_ERROR "two files in src/ are named ${name}")
  endif()
  list(APPEND known_names ${name})
  set(path_of_${name} ${file})
endforeach()
set(interface_names "")
foreach(file IN LISTS interface_headers)
  get_filename_component(name ${file} NAME)
  list(APPEND interface_names ${name})
endforeach()

set(failures 0)
foreach(file IN LISTS sources)
  layer_of(${file} own)
  file(RELATIVE_PATH relative ${SOURCE_DIR}/src ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    get_filename_component(name ${included} NAME)
    if(name IN_LIST known_names)
      layer_of(${path_of_${name}} target)
      if(target LESS own)
        list(GET layers ${own} own_name)
        list(GET layers ${target} target_name)
        message("upward include: ${relative} (${own_name}) includes ${included} (${target_name})")
        math(EXPR failures "${failures} + 1")
      endif()
    elseif(NOT name IN_LIST interface_names)
      message("unknown include: ${relative} includes ${included}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) break the layer order: ${layers}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files in src/ include only their own layer or those beneath it")
