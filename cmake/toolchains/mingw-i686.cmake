# Cross-build for 32-bit Windows with Debian's MinGW-w64 (POSIX thread model,
# so std::thread and std::mutex exist). Test binaries run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VORNU_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VORNU_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORNU_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VORNU_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORNU_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every DLL and test stands alone: the GCC, C++ and thread runtimes are
# linked in (-static picks their archives; the system DLLs' import libraries
# and our own import libraries are still used), so a Windows host needs only
# our own DLLs.
set(VORNU_STATIC_RUNTIME "-static")
# The PE header names the oldest Windows the binaries run on: 6.0 (Vista),
# for GetTickCount64 (the thread runtime) and GetFileInformationByHandleEx
# and SetFileInformationByHandle (kelpra). The release test checks the
# imports against it.
set(VORNU_PE_MIN_VERSION "-Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VORNU_STATIC_RUNTIME} ${VORNU_PE_MIN_VERSION}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VORNU_STATIC_RUNTIME} ${VORNU_PE_MIN_VERSION}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VORNU_STATIC_RUNTIME} ${VORNU_PE_MIN_VERSION}")

find_program(VORNU_WINE NAMES wine wine32 wine-stable)
if(VORNU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNU_WINE})
endif()
