# SPDX-License-Identifier: MIT
# Debian package lists and the check that installs them. Sourced by the
# project's scripts (scripts/test, scripts/demo); it sets no shell options of
# its own and defines only KOV_PKGS_* lists and kov_* functions.
#
# Add a package to the list of the purpose that needs it; a script asks for
# the lists it uses:   kov_ensure_packages "${KOV_PKGS_BUILD[@]}" ...
# A name with an ":armhf" suffix is a multiarch package of the 32-bit ARM
# architecture; asking for one enables that architecture before installing.

# Configuring and building the library, its tests and benchmarks natively.
# libudev-dev: kov-deviced follows udev's events with it (without it, the
# kernel's uevents only).
KOV_PKGS_BUILD=(cmake ninja-build g++ pkg-config binutils
                libgtest-dev libgmock-dev libbenchmark-dev libdbus-1-dev libudev-dev)
# Running the tests: they start a private bus daemon.
KOV_PKGS_RUN=(dbus-daemon)
# The native tests of kov-deviced on an emulated machine: umockdev's library
# (building the testbed) and its preload library (running the daemon in it).
KOV_PKGS_UMOCKDEV=(umockdev libumockdev-dev)
# The fuzz targets: clang and its libFuzzer runtime (the package follows the
# installed clang's major version; see kov_fuzz_packages).
KOV_PKGS_FUZZ=(clang)
# The 32-bit ARM hard-float cross build and running its tests under emulation
# (the test programs load the multiarch libstdc++6:armhf under qemu-arm).
KOV_PKGS_ARMHF=(g++-arm-linux-gnueabihf qemu-user
                libc6-dev:armhf libdbus-1-dev:armhf libudev-dev:armhf
                libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf)

# kov_fuzz_packages: prints the fuzz packages, one a line, including the
# compiler runtime that carries libFuzzer for the clang that is (or will be)
# installed.
kov_fuzz_packages() {
  local p major=""
  for p in "${KOV_PKGS_FUZZ[@]}"; do printf '%s\n' "$p"; done
  if command -v clang >/dev/null 2>&1; then
    major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
  fi
  if [[ -z "$major" ]] && command -v apt-cache >/dev/null 2>&1; then
    # clang is not installed yet: the version its package depends on.
    major=$(apt-cache depends clang 2>/dev/null |
            sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
  fi
  printf 'libclang-rt-%s-dev\n' "${major:-14}"
}

# kov_package_installed NAME[:ARCH]: true when dpkg has the package installed.
kov_package_installed() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

# kov_missing_packages PKG...: prints the packages that are not installed.
kov_missing_packages() {
  local p
  for p in "$@"; do
    kov_package_installed "$p" || printf '%s\n' "$p"
  done
}

# Where the package tool's output goes: one file under build/, appended to
# by every run, so that a first run prints a line instead of apt's pages.
KOV_APT_LOG=${KOV_APT_LOG:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/apt.log}
# The package tool; the project's own check of this file puts a stand-in here.
KOV_APT_GET=${KOV_APT_GET:-apt-get}

# kov_apt_upgrades PKG...: prints the installed packages that installing
# PKG... would upgrade, one a line: those whose installed version is older
# than a new package needs (apt upgrades nothing else on "install").
kov_apt_upgrades() {
  DEBIAN_FRONTEND=noninteractive "$KOV_APT_GET" install -s -q --no-upgrade \
    --no-install-recommends "$@" 2>/dev/null |
    sed -n 's/^Inst \([^ ]*\) \[.*/\1/p'
}

# kov_ensure_packages PKG...: returns 0 when every package is installed.
# Otherwise, as root, enables the armhf architecture if a ":armhf" package is
# missing, runs apt-get update and installs the missing ones, printing one
# line (what it installs, which installed packages it must upgrade, where
# apt's output went: $KOV_APT_LOG); packages already installed are left as
# they are unless a new one needs a newer version of them. As any other
# user, prints the one command to run and returns 1.
kov_ensure_packages() {
  local missing p need_armhf=0 add_arch=0 upgrades note="" shown log
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "kov: dpkg-query not found; install these packages by hand: $*" >&2
    return 1
  fi
  mapfile -t missing < <(kov_missing_packages "$@")
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  for p in "${missing[@]}"; do
    [[ "$p" == *:armhf ]] && need_armhf=1
  done
  if ((need_armhf)) && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    add_arch=1
  fi
  if ((EUID != 0)); then
    echo "kov: missing Debian packages; run as root:" >&2
    if ((add_arch)); then
      echo "  dpkg --add-architecture armhf && apt-get update && apt-get install -y --no-upgrade ${missing[*]}" >&2
    else
      echo "  apt-get update && apt-get install -y --no-upgrade ${missing[*]}" >&2
    fi
    return 1
  fi
  log=$KOV_APT_LOG
  mkdir -p "$(dirname "$log")"
  shown=${log#"$PWD"/}
  echo "== $(date '+%F %T') kov: installing ${missing[*]}" >>"$log"
  if ((add_arch)); then
    dpkg --add-architecture armhf >>"$log" 2>&1 ||
      { tail -n 20 "$log" >&2; echo "kov: dpkg --add-architecture armhf failed (log: $shown)" >&2; return 1; }
    note=", dpkg's armhf architecture added"
  fi
  if ! DEBIAN_FRONTEND=noninteractive "$KOV_APT_GET" update -q >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "kov: apt-get update failed (log: $shown)" >&2
    return 1
  fi
  mapfile -t upgrades < <(kov_apt_upgrades "${missing[@]}")
  if ((${#upgrades[@]})); then
    note+=", ${#upgrades[@]} installed ones upgraded because they need newer versions (${upgrades[*]:0:6}"
    ((${#upgrades[@]} > 6)) && note+=", ..."
    note+=")"
  fi
  echo "kov: installing the missing Debian packages (${#missing[@]})${note}; apt's output: $shown"
  if ! DEBIAN_FRONTEND=noninteractive "$KOV_APT_GET" install -y -q --no-upgrade \
         --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "kov: apt-get install failed (log: $shown)" >&2
    return 1
  fi
}

# A sysroot for the armhf cross build that uses no multiarch package of the
# build machine: these armhf .deb files, downloaded and unpacked with dpkg -x
# (scripts/sysroot-armhf). The C library and the kernel headers, libdbus-1
# and what the linker needs of its dependencies (libsystemd0 and its own),
# and the compiler runtimes the tools load under qemu-arm.
KOV_SYSROOT_ARMHF_DEBS=(libc6 libc6-dev linux-libc-dev libgcc-s1 libstdc++6
                        libdbus-1-3 libdbus-1-dev
                        libsystemd0 libcap2 libgcrypt20 libgpg-error0
                        liblz4-1 liblzma5 libzstd1)
# Building the Debian packages (scripts/package: build-essential and the
# Build-Depends of debian/control, which dpkg-buildpackage checks), lintian,
# and the bus of the installed-package check.
KOV_PKGS_PACKAGE=(build-essential dpkg-dev debhelper fakeroot lintian
                  cmake ninja-build pkg-config libdbus-1-dev dbus-daemon)
