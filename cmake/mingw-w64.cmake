# Cross-compiles for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix). The posix thread model gives std::thread and
# std::mutex; every program is linked statically, so an .exe needs no DLL
# beyond the system's own.
#
# KAVO_MINGW_PREFIX (a cache variable or the environment variable of that
# name) is the prefix that holds the cross-built dependencies, as made by
# scripts/build-windows. Libraries, headers and CMake packages are searched
# only there and in the compiler's own sysroot; programs (protoc,
# grpc_cpp_plugin) only on the build machine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kavo_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kavo_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kavo_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_kavo_triplet}-windres)
set(CMAKE_AR ${_kavo_triplet}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_kavo_triplet}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

if(NOT KAVO_MINGW_PREFIX AND DEFINED ENV{KAVO_MINGW_PREFIX})
  set(KAVO_MINGW_PREFIX "$ENV{KAVO_MINGW_PREFIX}")
endif()
# try_compile projects re-read this file; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVO_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_kavo_triplet})
if(KAVO_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KAVO_MINGW_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${KAVO_MINGW_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${KAVO_MINGW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: find_library must not pick an import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
