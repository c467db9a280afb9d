# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads: the
# win32-thread compilers lack std::thread and std::mutex).
#   scripts/build-windows-deps.sh
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# The libraries Debian ships only for Linux come from the dependency script's
# prefix: $BRISEL_WINDOWS_DEPS, by default ~/.cache/brisel-windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{BRISEL_WINDOWS_DEPS})
  set(_deps "$ENV{BRISEL_WINDOWS_DEPS}")
else()
  set(_deps "$ENV{HOME}/.cache/brisel-windows-deps")
endif()
set(BRISEL_WINDOWS_DEPS "${_deps}" CACHE PATH "Prefix of the Windows builds of the dependencies")
set(BRISEL_LWIP_DIR "${BRISEL_WINDOWS_DEPS}/src/lwip" CACHE PATH "lwIP source for the Windows build")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${BRISEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${BRISEL_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No runtime DLLs of the compiler to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Tests of the Windows programs run them under Wine; the caller provides
# WINEPREFIX (scripts/windows-test.sh makes a throwaway one). Address-space
# randomisation off: now and then it puts the loader's heap where Wine maps a
# fixed page, and the program ends before its first line (scripts/lib/wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;WINEDEBUG=-all;setarch;-R;wine)
