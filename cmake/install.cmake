# Installed layout (POSIX): the module and its header for hosts, the command,
# a CMake package and a pkg-config file.
#
#   bin/vornu
#   include/vornu.h, include/vornu_ext.h
#   LIBDIR/libvornu.so.0.1.0, libvornu.so.0, libvornu.so
#   LIBDIR/vornu/libkelpra.so.0 and the host libraries libmirdel.so,
#               libpemra.so, libtromvel.so
#   LIBDIR/cmake/vornu/, LIBDIR/pkgconfig/vornu.pc
#   share/man/man1/vornu.1, share/bash-completion/completions/vornu
#   lib/systemd/system/vornu.service, SYSCONFDIR/vornu/vornu.ini
#
# Only libvornu is for hosts to link. kelpra and the host libraries stay in a
# private folder: the module loads the host libraries by their plain names
# from the folder that holds libkelpra, as plugins, so they keep no version
# in their file names. RUNPATHs are relative, so the tree works from any
# prefix and from an unpacked package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORNU_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vornu)
file(RELATIVE_PATH vornu_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

set_target_properties(vornu PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN/vornu")
set_target_properties(kelpra PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS vornu
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/vornu.h ${PROJECT_SOURCE_DIR}/include/vornu_ext.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS kelpra LIBRARY DESTINATION ${VORNU_PRIVATE_LIBDIR} NAMELINK_SKIP
  COMPONENT runtime)
foreach(host_library mirdel pemra tromvel)
  if(TARGET ${host_library})
    install(TARGETS ${host_library} LIBRARY DESTINATION ${VORNU_PRIVATE_LIBDIR}
      COMPONENT runtime)
  endif()
endforeach()

if(TARGET vornu_command)
  set_target_properties(vornu_command PROPERTIES
    INSTALL_RPATH "$ORIGIN/${vornu_bin_to_lib}:$ORIGIN/${vornu_bin_to_lib}/vornu")
  install(TARGETS vornu_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  include(${CMAKE_CURRENT_LIST_DIR}/man_page.cmake)
endif()

# CMake package: find_package(vornu CONFIG) gives vornu::vornu.
set(VORNU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornu)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/vornuConfig.cmake
  INSTALL_DESTINATION ${VORNU_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/vornuConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/vornuConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/vornuConfigVersion.cmake
  DESTINATION ${VORNU_CMAKE_DIR} COMPONENT development)

# pkg-config: written when installing, so that the prefix given to
# `cmake --install --prefix` (or the package's) is the one it names.
install(CODE "
  set(VORNU_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VORNU_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VORNU_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vornu.pc.in\" \"${PROJECT_BINARY_DIR}/cmake/vornu.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/cmake/vornu.pc\")
" COMPONENT development)

# The service: a systemd unit and its configuration. With the prefix /usr
# (the package's) these land in /usr/lib/systemd/system and /etc.
set(VORNU_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/vornu)
set(VORNU_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/vornu)
set(VORNU_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vornu_config_destination ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vornu)
else()
  # Kept below the prefix, so that a private install writes nothing outside.
  set(vornu_config_destination ${CMAKE_INSTALL_SYSCONFDIR}/vornu)
endif()
set(VORNU_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vornu)
configure_file(${PROJECT_SOURCE_DIR}/packaging/vornu.service.in
  ${PROJECT_BINARY_DIR}/packaging/vornu.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/vornu.service
  DESTINATION lib/systemd/system COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vornu.ini
  DESTINATION ${vornu_config_destination} COMPONENT runtime)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
