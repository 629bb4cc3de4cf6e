# Cross-compiles for 64-bit Windows (x86_64-w64-mingw32) from Debian.
#
# clang 16 and lld 16 compile and link against the MinGW-w64 runtime and GCC 12's
# libstdc++ (POSIX threads), so the C++ library is the one g++ builds with on
# Linux. Everything links statically (-static, winpthread included), so the exe
# needs no DLL beside it. clang writes CodeView debug information and lld a PDB
# next to each exe (-gcodeview, --pdb=): DbgHelp on a real Windows reads a PDB
# natively, so stack traces there name functions, files and lines.
#
# Libraries: set SNSTOCK_WINDOWS_PREFIX (cache variable or environment) to the
# prefix scripts/windows-deps prints; it is searched before the MinGW-w64
# sysroot, and pkg-config sees only those two. find_package prefers the
# libraries' own CMake packages, which carry their static-link definitions
# (CURL_STATICLIB, LIBXML_STATIC); zlib is taken as a static library.
#
# Tests: when wine is installed it is the emulator, so add_test and try_run
# start .exe files through it. Give it a WINEPREFIX of its own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_snstock_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET ${_snstock_triple})
set(CMAKE_CXX_COMPILER_TARGET ${_snstock_triple})
set(CMAKE_RC_COMPILER ${_snstock_triple}-windres)
# Object files are COFF: archive them with LLVM's tools, which index COFF symbols.
set(CMAKE_AR llvm-ar-16 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-16 CACHE FILEPATH "")

# clang cannot tell the version of Debian's GCC directory ("12-posix"), so the
# libstdc++ headers and the GCC runtime libraries are named here.
if(NOT _SNSTOCK_GCC_DIR)
  execute_process(COMMAND ${_snstock_triple}-g++-posix -print-libgcc-file-name
                  OUTPUT_VARIABLE _snstock_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _snstock_rc)
  if(NOT _snstock_rc EQUAL 0 OR NOT EXISTS "${_snstock_libgcc}")
    message(FATAL_ERROR "${_snstock_triple}-g++-posix is missing: run scripts/windows-deps")
  endif()
  get_filename_component(_SNSTOCK_GCC_DIR "${_snstock_libgcc}" DIRECTORY)
  set(_SNSTOCK_GCC_DIR "${_SNSTOCK_GCC_DIR}" CACHE INTERNAL "")
endif()
set(_g "${_SNSTOCK_GCC_DIR}")

# -gcodeview turns whatever -g a build type asks for into CodeView.
set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-gcodeview -nostdinc++ -isystem ${_g}/include/c++ -isystem ${_g}/include/c++/${_snstock_triple} -isystem ${_g}/include/c++/backward")
# lld needs no library order, so winpthread (wanted by libstdc++ and by libgcc's
# emutls once everything is static) can stand with the flags.
# The compile-only flags above reach the link line too; clang need not warn.
set(_snstock_link "-fuse-ld=lld-16 -static -L${_g} -lwinpthread -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_snstock_link} -Wl,--pdb=")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_snstock_link} -Wl,--pdb=")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_snstock_link}")

if(NOT SNSTOCK_WINDOWS_PREFIX AND DEFINED ENV{SNSTOCK_WINDOWS_PREFIX})
  set(SNSTOCK_WINDOWS_PREFIX "$ENV{SNSTOCK_WINDOWS_PREFIX}")
endif()
set(SNSTOCK_WINDOWS_PREFIX "${SNSTOCK_WINDOWS_PREFIX}" CACHE PATH
    "Prefix of the Windows builds of the third-party libraries (printed by scripts/windows-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SNSTOCK_WINDOWS_PREFIX _SNSTOCK_GCC_DIR)

set(CMAKE_FIND_ROOT_PATH ${SNSTOCK_WINDOWS_PREFIX} /usr/${_snstock_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(ZLIB_USE_STATIC_LIBS ON)

# The host's .pc files describe Linux libraries: pkg-config must not see them.
set(_snstock_pc "/usr/${_snstock_triple}/lib/pkgconfig")
if(SNSTOCK_WINDOWS_PREFIX)
  set(_snstock_pc "${SNSTOCK_WINDOWS_PREFIX}/lib/pkgconfig:${_snstock_pc}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${_snstock_pc}")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(_SNSTOCK_WINE wine)
  if(_SNSTOCK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_SNSTOCK_WINE}")
  endif()
endif()
