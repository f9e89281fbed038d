# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers of the
# posix thread model (x86_64-w64-mingw32-gcc-posix, -g++-posix), whose
# libstdc++ builds its threads on MinGW-w64's winpthreads. The top-level
# CMakeLists.txt links the runtime statically, so the programs carry libgcc,
# libstdc++ and winpthreads and import only Windows DLLs; the release archives
# ship those libraries' licences (scripts/release-texts). Test programs run
# under Wine through CTest's emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
