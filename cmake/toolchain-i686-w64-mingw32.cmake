# Cross-compiles for 32-bit x86 Windows with MinGW-w64 (Debian package
# g++-mingw-w64-i686-posix). Everything is linked statically, so the program
# needs no DLL beyond those every Windows system has. The windows-i686 build
# installs this file with its CMake package, so that a project built against
# that package needs nothing from this source tree.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Libraries and packages come from the MinGW root, and from the prefixes
# named in CMAKE_PREFIX_PATH (a Windows package installed in $HOME/win):
# each is a root of its own, or CMake would look for it below the MinGW root.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" _quillmar_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${_quillmar_prefixes})
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
