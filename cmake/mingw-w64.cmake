# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, so std::thread and std::mutex work):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NETCAM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NETCAM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NETCAM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NETCAM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NETCAM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing to ship but the program: the compiler's own runtime (libstdc++,
# libgcc, winpthread) goes into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
