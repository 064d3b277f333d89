# Cross-build for 64-bit Windows with the distribution's MinGW-w64 compilers
# (the posix-thread variant, for std::thread and std::mutex), every program
# linked statically so that an .EXE needs no runtime DLL beside it. Tests run
# under Wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works on Linux.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# or scripts/build-windows, which does that and builds everything.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TANDRIX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TANDRIX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TANDRIX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TANDRIX_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TANDRIX_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TANDRIX_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Only the cross toolchain's own headers and libraries: nothing of the
# build machine's /usr/include or /usr/lib reaches a Windows object.
set(CMAKE_FIND_ROOT_PATH /usr/${TANDRIX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs' names as DOS and Windows write them: TANDRIX1.EXE.
set(CMAKE_EXECUTABLE_SUFFIX .EXE)
set(CMAKE_EXECUTABLE_SUFFIX_CXX .EXE)
set(CMAKE_EXECUTABLE_SUFFIX_C .EXE)

# libgcc, libstdc++ and winpthread inside every executable, tests included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test executables (and gtest_discover_tests lists them)
# through Wine's launcher; the wine64 package puts it here, not on PATH.
find_program(TANDRIX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TANDRIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDRIX_WINE})
endif()
