# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM hard-float Linux with Debian's cross compiler
# (g++-arm-linux-gnueabihf), in one of two ways:
#
# - against the build machine's armhf multiarch packages (libdbus-1-dev:armhf,
#   libgtest-dev:armhf, ...):
#     cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# - against a sysroot, the tree of an SDK (Yocto, Buildroot, or Debian's
#   armhf packages unpacked with dpkg -x; scripts/sysroot-armhf makes one):
#     cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_SYSROOT=DIR
#   Headers, libraries, .pc files and CMake packages then come from DIR
#   alone, never from the build machine, and programs run under qemu-arm
#   with DIR as the root of their dynamic loader and libraries.
#
# The compiler can be another one of the same target (a Yocto or Buildroot
# toolchain) with -DKOV_CROSS_PREFIX=/path/to/arm-xxx-linux-gnueabi- .

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(KOV_CROSS_TRIPLET arm-linux-gnueabihf)
if(NOT KOV_CROSS_PREFIX)
  set(KOV_CROSS_PREFIX ${KOV_CROSS_TRIPLET}-)
endif()
set(CMAKE_C_COMPILER ${KOV_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${KOV_CROSS_PREFIX}g++)

find_program(KOV_QEMU_ARM qemu-arm)

if(CMAKE_SYSROOT)
  # Everything of the target from the sysroot: the compiler and linker get
  # --sysroot, find_* look only there, pkg-config reads only its .pc files
  # and prefixes the paths they give with it.
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${KOV_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  if(KOV_QEMU_ARM)
    # The emulator's dynamic loader and libraries are the sysroot's.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KOV_QEMU_ARM} -L ${CMAKE_SYSROOT})
  endif()
else()
  # Programs run under the emulator, which loads the armhf dynamic loader and
  # libraries (libc6, libstdc++6, libdbus-1, ...) from the build machine's
  # multiarch directories. The cross compiler's own runtime tree
  # (/usr/arm-linux-gnueabihf, qemu-arm -L) is not used at run time: programs
  # run from it crash in their first pthread_create under the emulator.
  if(KOV_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KOV_QEMU_ARM})
  endif()

  # Headers and libraries of the target come from the multiarch locations
  # under /usr (lib/arm-linux-gnueabihf) and the cross compiler's own tree;
  # programs that run during the build (pkg-config, the emulator) are the
  # build machine's.
  set(CMAKE_FIND_ROOT_PATH /usr/${KOV_CROSS_TRIPLET})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

  # pkg-config must see only the armhf .pc files (dbus-1 above all), never
  # the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KOV_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
if(NOT KOV_QEMU_ARM)
  message(WARNING "qemu-arm not found (Debian package qemu-user): the tests cannot run")
endif()
