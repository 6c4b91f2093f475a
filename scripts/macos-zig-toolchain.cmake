# Configures the project for macOS with Zig's clang, which ships macOS's libc
# headers and LLVM's libc++, so that scripts/macos-build-check.sh compiles the
# units a Mac would. Objects only: nothing is linked. The check sets
#   VELMO_MACOS_TARGET  the Zig target, such as aarch64-macos
#   VELMO_MACOS_CXX     the compiler command (and VELMO_MACOS_CC for C)
#   VELMO_MACOS_ROOT    a folder whose usr/ holds only the packages: headers,
#                       nlohmann's package file, a stand-in libcrypto
set(CMAKE_SYSTEM_NAME Darwin)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "$ENV{VELMO_MACOS_TARGET}")
set(CMAKE_C_COMPILER "$ENV{VELMO_MACOS_CC}")
set(CMAKE_CXX_COMPILER "$ENV{VELMO_MACOS_CXX}")
set(CMAKE_C_COMPILER_TARGET "$ENV{VELMO_MACOS_TARGET}")
set(CMAKE_CXX_COMPILER_TARGET "$ENV{VELMO_MACOS_TARGET}")
# Compiler checks compile without linking (a named target also makes CMake
# identify the compiler from an object): linking would have Zig build libc++.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Packages come from that folder alone, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH "$ENV{VELMO_MACOS_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
