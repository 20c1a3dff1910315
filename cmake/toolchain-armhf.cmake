# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM hard-float Linux with Debian's cross compiler
# (g++-arm-linux-gnueabihf) against the armhf multiarch packages
# (libdbus-1-dev:armhf, libgtest-dev:armhf, ...). Test programs run under
# qemu-arm (Debian's qemu-user), which loads the armhf multiarch libraries.
#
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(KOV_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KOV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KOV_CROSS_TRIPLET}-g++)

# Programs run under the emulator, which loads the armhf dynamic loader and
# libraries (libc6, libstdc++6, libdbus-1, ...) from the build machine's
# multiarch directories. The cross compiler's own runtime tree
# (/usr/arm-linux-gnueabihf, qemu-arm -L) is not used at run time: programs
# run from it crash in their first pthread_create under the emulator.
find_program(KOV_QEMU_ARM qemu-arm)
if(KOV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOV_QEMU_ARM})
else()
  message(WARNING "qemu-arm not found (Debian package qemu-user): the tests cannot run")
endif()

# Headers and libraries of the target come from the multiarch locations under
# /usr (lib/arm-linux-gnueabihf) and the cross compiler's own tree; programs
# that run during the build (pkg-config, the emulator) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${KOV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the armhf .pc files (dbus-1 above all), never the
# build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KOV_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
