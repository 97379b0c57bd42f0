# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 and runs the results with Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKORVAN_WIN_PREFIX_PATH="<cJSON prefix>;<GoogleTest prefix>;<Qt prefix>"
#
# KORVAN_WIN_PREFIX_PATH lists install folders of libraries built for Windows (scripts/test-windows
# builds them into a cache): they are searched as part of the target system, and pkg-config
# looks only at their lib/pkgconfig, never at the build machine's own .pc files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix-threads compilers: the win32-threads ones have no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KORVAN_WIN_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH ${KORVAN_WIN_PREFIX_PATH})
# try_compile projects read this file again; they need the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVAN_WIN_PREFIX_PATH)

set(korvan_pkgconfig_dirs "")
foreach(prefix IN LISTS KORVAN_WIN_PREFIX_PATH)
    list(APPEND korvan_pkgconfig_dirs "${prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" korvan_pkgconfig_dirs "${korvan_pkgconfig_dirs}")
# A folder that does not exist still hides the build machine's packages.
if(NOT korvan_pkgconfig_dirs)
    set(korvan_pkgconfig_dirs "/nonexistent")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${korvan_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Link options that put libgcc, libstdc++ and winpthread inside a program, so that it runs
# without any MinGW DLL beside it: for programs that load no DLL built against the shared
# runtime (the tests). A program that uses the Qt DLLs must share their runtime instead.
set(KORVAN_STATIC_RUNTIME_LINK_OPTIONS -static)

# ctest and CMake's own test discovery run the programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
