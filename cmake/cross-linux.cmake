# Cross builds with Debian's cross compilers, run under qemu-user:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake -DRODORA_CROSS=s390x-linux-gnu
# RODORA_CROSS is the target triple (s390x-linux-gnu, aarch64-linux-gnu, ...);
# RODORA_CROSS_PREFIX, when set, is searched beside the target's own
# libraries (scripts/cross.sh puts GoogleTest built for the target there).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RODORA_CROSS RODORA_CROSS_PREFIX)
if(NOT RODORA_CROSS)
  message(FATAL_ERROR "cross-linux.cmake: set RODORA_CROSS to the target triple")
endif()
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${RODORA_CROSS}")
set(CMAKE_C_COMPILER ${RODORA_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${RODORA_CROSS}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${RODORA_CROSS} ${RODORA_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the target's own .pc files: the build machine's
# libsystemd must not be taken for the target's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RODORA_CROSS}/pkgconfig:/usr/${RODORA_CROSS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The test programs run (and are listed, at build time) under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${RODORA_CROSS})
