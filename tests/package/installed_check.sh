#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as a machine that installs them sees them:
#
#   installed_check.sh DEB_DIR SOURCE_DIR
#
# A clean root is made from the three packages (dpkg-deb -x) and the
# build machine's shared libraries that their programs and dbus-daemon load
# (nothing else of the machine). In it (chroot), a session bus whose only
# service directory is the installed one starts the installed kov-deviced
# when the installed kov-device-monitor registers (D-Bus activation); the
# daemon reads a small sysfs tree placed at /sys of the root, and the monitor
# must report its devices. Outside the root, an application builds against
# the installed headers and .pc file and loads the installed library.
# Needs root (chroot); exit status 77 means skipped.
set -euo pipefail

SKIP=77
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit "$SKIP"; }

debs=$1 src=$2
((EUID == 0)) || skip "making the clean root needs root (chroot)"
command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

root=$(mktemp -d "${TMPDIR:-/tmp}/kov-root.XXXXXX")
bus_pid="" mon_pid=""
# The processes that run inside the root (the bus, the activated daemon).
root_pids() {
  local d
  for d in /proc/[0-9]*; do
    if [[ "$(readlink "$d/root" 2>/dev/null)" == "$root" ]]; then echo "${d#/proc/}"; fi
  done
}
cleanup() {
  [[ -n "$mon_pid" ]] && kill "$mon_pid" 2>/dev/null || true
  [[ -n "$bus_pid" ]] && { kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; }
  # The activated daemon ends with its bus; wait for whatever still runs in
  # the root before removing it.
  local p i
  for ((i = 0; i < 100; i++)); do
    p=$(root_pids)
    [[ -z "$p" ]] && break
    kill $p 2>/dev/null || true
    sleep 0.05
  done
  rm -rf "$root"
}
trap cleanup EXIT

for p in libkovdevice1 libkovdevice-dev kovdevice-tools; do
  deb=$(ls "$debs"/${p}_*.deb 2>/dev/null | head -n1)
  [[ -n "$deb" ]] || fail "no $p package in $debs"
  dpkg-deb -x "$deb" "$root"
done
lib="$root/usr/lib/$triplet"
[[ -f "$lib/libkovdevice.so.1" ]] || fail "libkovdevice1 has no libkovdevice.so.1 in usr/lib/$triplet"
[[ -f "$root/usr/share/doc/kovdevice/LICENSE" ]] || fail "the licence is not in share/doc/kovdevice"
for f in usr/share/doc/libkovdevice1/copyright usr/share/doc/libkovdevice-dev/README.md.gz \
         usr/share/man/man1/kov-deviced.1.gz usr/share/man/man1/kov-device-monitor.1.gz \
         usr/share/systemd/user/kov-deviced.service usr/include/kov/version.h \
         "usr/lib/$triplet/cmake/kovdevice/kovdeviceConfig.cmake"; do
  [[ -e "$root/$f" ]] || fail "$f is not in the packages"
done
# What changed and how to report a security fault, beside the README (each
# compressed or not, as its size decides).
for f in CHANGELOG.md SECURITY.md; do
  compgen -G "$root/usr/share/doc/libkovdevice-dev/$f*" >/dev/null ||
    fail "$f is not in libkovdevice-dev's doc folder"
done
[[ -z "$(readelf -d "$root/usr/bin/kov-device-monitor" | grep -E 'RPATH|RUNPATH' || true)" ]] ||
  fail "the packaged kov-device-monitor has a run path"

# The build machine's libraries that the programs load, at their own paths.
copy_libs() {
  local l
  for l in $(LD_LIBRARY_PATH="$lib" ldd "$@" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p' | sort -u); do
    [[ "$l" == "$root"/* ]] && continue
    cp -L --parents "$l" "$root"
  done
}
mkdir -p "$root/usr/bin" "$root/dev" "$root/run" "$root/tmp" "$root/etc"
cp -L "$(command -v dbus-daemon)" "$root/usr/bin/dbus-daemon"
copy_libs "$root/usr/bin/dbus-daemon" "$root/usr/bin/kov-deviced" "$root/usr/bin/kov-device-monitor"
mknod -m 666 "$root/dev/null" c 1 3 || skip "cannot make /dev/null in the root"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"
# The devices of the root's machine: a sysfs tree of four USB devices.
cp -a "$src/tests/tools/fixtures/sysfs" "$root/sys"

cat >"$root/etc/kov-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=/run/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>/usr/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
chroot "$root" /usr/bin/dbus-daemon --config-file=/etc/kov-bus.conf --nofork \
  >"$root/tmp/bus.log" 2>&1 &
bus_pid=$!
for ((i = 0; i < 600; i++)); do [[ -S "$root/run/bus" ]] && break; sleep 0.05; done
[[ -S "$root/run/bus" ]] || { cat "$root/tmp/bus.log"; fail "the bus did not start in the root"; }

env -i DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus "$(command -v chroot)" \
  "$root" /usr/bin/kov-device-monitor --quiet --name installed \
  >"$root/tmp/mon.out" 2>"$root/tmp/mon.err" &
mon_pid=$!
for ((i = 0; i < 600; i++)); do
  (($(grep -c '^monitor .* init ' "$root/tmp/mon.out" 2>/dev/null || true) >= 4)) && break
  kill -0 "$mon_pid" 2>/dev/null || break
  sleep 0.05
done
(($(grep -c '^monitor .* init ' "$root/tmp/mon.out" || true) >= 4)) ||
  { cat "$root/tmp/mon.out" "$root/tmp/mon.err" "$root/tmp/bus.log"; fail "the monitor did not report the root's four devices"; }
daemon=""
for p in $(root_pids); do
  exe=$(readlink "/proc/$p/exe" 2>/dev/null || true)
  if [[ "$exe" == */usr/bin/kov-deviced ]]; then daemon=$exe; fi
done
[[ "$daemon" == "$root/usr/bin/kov-deviced" || "$daemon" == /usr/bin/kov-deviced ]] ||
  fail "the bus did not start the installed kov-deviced (found '$daemon')"
kill -INT "$mon_pid"
status=0
wait "$mon_pid" || status=$?
mon_pid=""
((status == 0)) || { cat "$root/tmp/mon.err"; fail "the monitor exited with $status"; }
grep -q "deregistered 'installed'" "$root/tmp/mon.err" || { cat "$root/tmp/mon.err"; fail "no deregistration"; }

# The package's .pc file names /usr itself: pkg-config leaves the system's
# folders out, so an application gets nothing but the library's name.
pc="$lib/pkgconfig"
prefix=$(PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH="" pkg-config --variable=prefix kovdevice) ||
  fail "pkg-config does not find the installed kovdevice"
[[ "$prefix" == /usr ]] || fail "the package's kovdevice.pc says prefix=$prefix, not /usr"
cflags=$(PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH="" pkg-config --cflags kovdevice)
libs=$(PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH="" pkg-config --libs kovdevice)
[[ -z "${cflags// /}" ]] || fail "pkg-config --cflags kovdevice gives '$cflags', not nothing"
[[ "${libs% }" == -lkovdevice ]] || fail "pkg-config --libs kovdevice gives '$libs', not -lkovdevice"

# An application built against the installed development files alone: the
# root stands for the machine's /, as a sysroot does.
read -r -a flags <<<"$(PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR="$root" \
                       pkg-config --cflags --libs kovdevice)" ||
  fail "pkg-config does not find the installed kovdevice"
cc -std=c99 -Wall -Wextra -Werror "$src/tests/abi/consumer.c" "${flags[@]}" -o "$root/tmp/consumer" ||
  fail "the application does not build against the installed files"
LD_LIBRARY_PATH="$lib" "$root/tmp/consumer" || fail "the application failed against the installed library"
echo "OK: the installed monitor reported the root's devices through the activated installed daemon; pkg-config gives only -lkovdevice; an application builds against the installed files"
