# Cross build for 32-bit Windows with Debian's MinGW-w64 (i686-w64-mingw32):
#
#   cmake -S . -B build-win32 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake -DSCT_BUILD_TOOLS=OFF
#
# The -posix compilers are the ones with std::thread and std::mutex, which
# the kernel and GoogleTest need. Tests run under wine (see wine-emulator.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SCT_MINGW_TARGET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SCT_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SCT_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${SCT_MINGW_TARGET}-windres)
set(CMAKE_OBJDUMP ${SCT_MINGW_TARGET}-objdump)

# Libraries, headers and packages come from the target's tree only; the
# build machine's would link for the wrong system.
set(CMAKE_FIND_ROOT_PATH /usr/${SCT_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${SCT_MINGW_TARGET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The GCC, C++ and thread runtimes go inside each DLL and program, so that
# they need nothing beyond the system's own DLLs (KERNEL32, msvcrt).
set(SCT_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${SCT_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${SCT_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${SCT_MINGW_STATIC_RUNTIME}")

# Test programs (and GoogleTest's discovery of their cases) run under wine.
# The prefix is $WINEPREFIX when set, otherwise one inside the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh ${CMAKE_BINARY_DIR}/wine-prefix)
