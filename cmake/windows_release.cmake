# The Windows release: `cpack -G ZIP` in the windows-i686 build gives
#
#   vornu-VERSION-win32.zip        bin/  vornu.dll kelpra.dll mirdel.dll pemra.dll
#                                        tromvel.dll vornu.exe (stripped, each
#                                        with a version resource)
#                                  include/  vornu.h vornu_ext.h
#                                  lib/  libvornu.dll.a, libtromvel.dll.a
#                                        (MinGW), vornu.lib and vornu.def,
#                                        tromvel.lib and tromvel.def (other
#                                        toolchains)
#                                  vornu.ini (sample), doc/
#   vornu-VERSION-win32-debug.zip  bin/  X.debug beside each X.dll and
#                                        vornu.exe (the stripped binary names it
#                                        by .gnu_debuglink)
#
# The build tree's own DLLs keep their debug information; the stripped copies
# are made beside them in release/.
enable_language(RC)
find_program(VORNU_OBJCOPY NAMES ${VORNU_MINGW_PREFIX}-objcopy objcopy REQUIRED)
find_program(VORNU_LLVM_DLLTOOL NAMES llvm-dlltool)

set(VORNU_RELEASE_DIR ${PROJECT_BINARY_DIR}/release)
set(VORNU_RELEASE_DLLS vornu kelpra mirdel pemra tromvel)
set(vornu_description "vornu: scheduled cleanup and backup of files")
set(kelpra_description "vornu platform services")
set(mirdel_description "vornu host configuration")
set(pemra_description "vornu trace log")
set(tromvel_description "vornu remote calls")

# A version resource in target (a DLL or an executable).
function(vornu_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(prefix ${target} PREFIX)
  if(NOT prefix)
    set(prefix "")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(VORNU_RC_NAME ${name})
  set(VORNU_RC_DESCRIPTION ${description})
  if(type STREQUAL "EXECUTABLE")
    set(VORNU_RC_TYPE VFT_APP)
    set(VORNU_RC_FILE ${name}.exe)
  else()
    set(VORNU_RC_TYPE VFT_DLL)
    set(VORNU_RC_FILE ${prefix}${target}.dll)
  endif()
  set(rc ${PROJECT_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# A binary of the release (file: its name in bin/), stripped, with its
# version resource and its debug file.
set(vornu_release_files)
function(vornu_release_binary target file description)
  vornu_version_resource(${target} "${description}")
  set(stripped ${VORNU_RELEASE_DIR}/${file})
  add_custom_command(OUTPUT ${stripped} ${stripped}.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNU_RELEASE_DIR}
    COMMAND ${VORNU_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${stripped}.debug
    COMMAND ${CMAKE_COMMAND} -E chdir ${VORNU_RELEASE_DIR}
            ${VORNU_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug
            $<TARGET_FILE:${target}> ${file}
    DEPENDS ${target}
    COMMENT "Stripping ${file}, its debug information into ${file}.debug"
    VERBATIM)
  set(vornu_release_files ${vornu_release_files} ${stripped} ${stripped}.debug PARENT_SCOPE)
  install(FILES ${stripped} DESTINATION bin COMPONENT runtime)
  install(FILES ${stripped}.debug DESTINATION bin COMPONENT debug)
endfunction()
foreach(dll IN LISTS VORNU_RELEASE_DLLS)
  if(TARGET ${dll})
    vornu_release_binary(${dll} ${dll}.dll "${${dll}_description}")
  endif()
endforeach()
# The command: `vornu serve` in a console or as a service, and its clients.
if(TARGET vornu_command)
  vornu_release_binary(vornu_command vornu.exe "vornu command and service")
endif()

# The import libraries an MSVC host links, for each DLL a host links (the
# module, and tromvel.dll to serve or call it): their symbols keep the
# __stdcall decoration (_vornu_init@0) and import the undecorated names the
# DLL exports.
set(VORNU_LINKED_DLLS vornu:${PROJECT_SOURCE_DIR}/src/vornu.def
                      tromvel:${PROJECT_SOURCE_DIR}/hostlibs/tromvel/tromvel.def)
foreach(entry IN LISTS VORNU_LINKED_DLLS)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 dll)
  list(GET parts 1 def)
  install(FILES $<TARGET_LINKER_FILE:${dll}> ${def} DESTINATION lib COMPONENT development)
  if(NOT VORNU_LLVM_DLLTOOL)
    continue()
  endif()
  set(import_lib ${VORNU_RELEASE_DIR}/${dll}.lib)
  add_custom_command(OUTPUT ${import_lib}
    COMMAND ${VORNU_LLVM_DLLTOOL} -m i386 -d ${def} -D ${dll}.dll -k -l ${import_lib}
    DEPENDS ${def}
    VERBATIM)
  list(APPEND vornu_release_files ${import_lib})
  install(FILES ${import_lib} DESTINATION lib COMPONENT development)
endforeach()
if(NOT VORNU_LLVM_DLLTOOL)
  message(STATUS "vornu.lib and tromvel.lib not made: llvm-dlltool (Debian's llvm) is missing")
endif()
add_custom_target(vornu_release_files ALL DEPENDS ${vornu_release_files})

install(FILES ${PROJECT_SOURCE_DIR}/include/vornu.h ${PROJECT_SOURCE_DIR}/include/vornu_ext.h
  DESTINATION include COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/vornu.ini DESTINATION . COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION doc COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION doc COMPONENT development
  FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME vornu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vornu developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scheduled cleanup and backup of files")
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_PACKAGE_FILE_NAME vornu-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME vornu-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_DEBUG_FILE_NAME vornu-${PROJECT_VERSION}-win32-debug)
# The release has no stripping of its own to do: its DLLs come stripped.
set(CPACK_STRIP_FILES OFF)
include(CPack)
cpack_add_component_group(release)
cpack_add_component_group(debug)
cpack_add_component(runtime GROUP release)
cpack_add_component(development GROUP release)
cpack_add_component(debug GROUP debug)
