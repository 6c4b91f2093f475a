# Configures the project for macOS with Zig's clang, which ships macOS's libc
# headers, the libSystem it links against and LLVM's libc++, so that
# scripts/macos-build-check.sh builds and links what a Mac would. The check sets
#   VELMO_MACOS_ARCH    the CPU: aarch64 or x86_64
#   VELMO_MACOS_CXX     the compiler command (and VELMO_MACOS_CC for C)
#   VELMO_MACOS_ROOT    a folder whose usr/ holds only the packages: headers,
#                       nlohmann's package file, libcrypto and GoogleTest
#                       built for that CPU
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR "$ENV{VELMO_MACOS_ARCH}")
set(CMAKE_C_COMPILER "$ENV{VELMO_MACOS_CC}")
set(CMAKE_CXX_COMPILER "$ENV{VELMO_MACOS_CXX}")
# Zig takes the CPU and the oldest macOS from its target alone: it refuses
# -arch and ignores -mmacosx-version-min. The project's deployment target
# goes into the target, so the executables show what a Mac build stamps.
set(CMAKE_OSX_ARCHITECTURES "")
set(velmo_zig_target "$ENV{VELMO_MACOS_ARCH}-macos")
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  string(APPEND velmo_zig_target ".${CMAKE_OSX_DEPLOYMENT_TARGET}")
endif()
set(CMAKE_C_COMPILER_TARGET "${velmo_zig_target}")
set(CMAKE_CXX_COMPILER_TARGET "${velmo_zig_target}")
# Compiler checks compile without linking (a named target also makes CMake
# identify the compiler from an object): each link of a check would cost
# Zig a libc++ of its own.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Packages come from that folder alone, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH "$ENV{VELMO_MACOS_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
