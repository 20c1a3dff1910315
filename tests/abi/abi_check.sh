#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the shared library as its users see it. One check per call:
#
#   abi_check.sh exports  LIB EXPORTS_TXT   dynamic symbols == the list, each in
#                                           its version node
#   abi_check.sh symbols  LIB SYMBOLS VERSION_SCRIPT
#                                           the Debian symbols file lists every
#                                           export in its node (as the version
#                                           script has it) with the release of
#                                           that node
#   abi_check.sh needed   LIB               NEEDED is exactly libc and libdbus-1
#   abi_check.sh cprogram LIB INCLUDE_DIR SOURCE [INCLUDE_DIR...]
#                                           a C99 program linked to LIB runs
#   abi_check.sh interpose LIB INCLUDE_DIR... -- SOURCE
#                                           a program defining a function of an
#                                           exported name does not change the
#                                           library's own calls
#   abi_check.sh install  BUILD_DIR SOURCE CONSUMER_PROJECT
#                                           an installed copy serves pkg-config
#                                           and find_package consumers
#   abi_check.sh tools    BUILD_DIR SOURCE_DIR
#                                           installed programs start from any
#                                           prefix, the manual pages are there,
#                                           and the session bus starts the
#                                           installed daemon on first use
#   abi_check.sh units    BUILD_DIR         the installed systemd user unit and
#                                           D-Bus service file agree and verify
#
# Settings come from the environment, filled in by CMake:
#   KOV_READELF    readelf for the target's ELF files
#   KOV_CC         C compiler of the build (the cross compiler when crossing)
#   KOV_CC_FLAGS   flags every compile and link needs (--sysroot=DIR), or empty
#   KOV_SAN_FLAGS  sanitizer flags of the build (empty when none)
#   KOV_EMULATOR   command that runs target programs (empty when native)
#   KOV_CMAKE      cmake of the build
#   KOV_GENERATOR  CMake generator of the build
# Exit status 77 means skipped.
set -euo pipefail

SKIP=77
C_WARNINGS=(-std=c99 -Wall -Wextra -Werror -pedantic -Wstrict-prototypes)

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit "$SKIP"; }

readelf_() { "${KOV_READELF:-readelf}" -W "$@"; }

# The C compiler with the build's own flags.
cc_() {
  local -a extra=()
  read -r -a extra <<<"${KOV_CC_FLAGS:-}"
  "$KOV_CC" "${extra[@]}" "$@"
}

# Runs a program of the target, under the emulator when cross-compiling.
run_target() {
  local -a emu=()
  if [[ -n "${KOV_EMULATOR:-}" ]]; then read -r -a emu <<<"$KOV_EMULATOR"; fi
  "${emu[@]}" "$@"
}

# A temporary folder, removed when the check ends.
make_tmp() {
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/kov-abi.XXXXXX")
  trap 'rm -rf "$TMP"' EXIT
}

check_exports() {
  local lib=$1 list=$2 bad
  [[ -f "$lib" ]] || fail "no library at $lib"
  local syms nodes
  # The nodes the list names, in their order: the first is the base.
  nodes=$(grep -v -E '^[[:space:]]*(#|$)' "$list" | awk '{ print $3 }' | awk '!seen[$0]++')
  bad=$(grep -v -E '^[[:space:]]*(#|$)' "$list" | awk 'NF != 3' || true)
  [[ -z "$bad" ]] || fail "lines of $(basename "$list") without NAME TYPE NODE:"$'\n'"$bad"
  # Num: Value Size Type Bind Vis Ndx Name; the defined global and weak ones.
  syms=$(readelf_ --dyn-syms "$lib" |
         awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8, $4, $7 }')
  # Each version node shows up as an absolute symbol of its own name.
  local node
  for node in $nodes; do
    grep -q -x "$node OBJECT ABS" <<<"$syms" || fail "no version node $node"
    syms=$(grep -v -x "$node OBJECT ABS" <<<"$syms" || true)
  done
  # NAME@@NODE TYPE -> NAME TYPE NODE; a default version (@@) is required.
  bad=$(awk '$1 !~ /^[^@]+@@[^@]+$/' <<<"$syms")
  [[ -z "$bad" ]] || fail "symbols without a default version node:"$'\n'"$bad"
  local have want
  have=$(awk '{ split($1, p, "@@"); print p[1], $2, p[2] }' <<<"$syms" | LC_ALL=C sort)
  want=$(grep -v -E '^[[:space:]]*(#|$)' "$list" | awk '{ print $1, $2, $3 }' | LC_ALL=C sort)
  local missing extra
  missing=$(LC_ALL=C comm -13 <(echo "$have") <(echo "$want") | sed '/^$/d')
  extra=$(LC_ALL=C comm -23 <(echo "$have") <(echo "$want") | sed '/^$/d')
  if [[ -n "$missing" || -n "$extra" ]]; then
    [[ -z "$missing" ]] || echo "missing from the library (name type node):"$'\n'"$missing" >&2
    [[ -z "$extra" ]] || echo "exported but not in $(basename "$list") (name type node):"$'\n'"$extra" >&2
    fail "exported symbols differ from the list"
  fi
  # The version definitions are exactly the list's nodes, each later one
  # inheriting the one before it (readelf: "Parent 1: NAME").
  local defs want_defs parents want_parents prev=""
  defs=$(readelf_ -V "$lib" | sed -n 's/.*Flags: none .*Name: \([^ ]*\).*/\1/p')
  want_defs=$(echo "$nodes")
  [[ "$defs" == "$want_defs" ]] ||
    fail "version definitions are '$(echo $defs)', not '$(echo $want_defs)'"
  parents=$(readelf_ -V "$lib" | sed -n '/^Version definition section/,/^Version needs section/p' |
            sed -n 's/.*Parent 1: \([^ ]*\).*/\1/p')
  want_parents=""
  for node in $nodes; do
    [[ -n "$prev" ]] && want_parents+="$prev"$'\n'
    prev=$node
  done
  [[ "$parents" == "${want_parents%$'\n'}" ]] ||
    fail "version nodes inherit '$(echo $parents)', not '$(echo ${want_parents%$'\n'})'"
  echo "OK: $(wc -l <<<"$have") symbols in their nodes ($(echo $nodes))"
}

check_symbols() {
  local lib=$1 symbols=$2 script=$3 have listed bad
  [[ -f "$lib" ]] || fail "no library at $lib"
  # NAME@NODE of every defined dynamic symbol, the nodes' own included.
  have=$(readelf_ --dyn-syms "$lib" |
         awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { if (index($8, "@") == 0) $8 = $8 "@" $8; sub("@@", "@", $8); print $8 }' |
         LC_ALL=C sort)
  listed=$(sed -n 's/^ \([^ ]*@[^ ]*\) .*/\1/p' "$symbols" | LC_ALL=C sort)
  if [[ "$have" != "$listed" ]]; then
    diff <(echo "$listed") <(echo "$have") | sed -n 's/^< /  listed, not exported: /p; s/^> /  exported, not listed: /p' >&2 || true
    fail "$(basename "$symbols") and the library differ"
  fi
  # A node's release: KOVDEVICE_1 is 1.0.0, KOVDEVICE_1.1 is 1.1.0.
  bad=$(sed -n 's/^ \([^ ]*\)@\([^ ]*\) \([^ ]*\).*/\1 \2 \3/p' "$symbols" |
        awk '{ v = $2; sub("^KOVDEVICE_", "", v); n = split(v, p, "."); want = p[1] "." (n > 1 ? p[2] : 0) ".0";
               if ($3 != want) print $1 "@" $2 " has version " $3 ", not " want }')
  [[ -z "$bad" ]] || fail "versions in $(basename "$symbols"):"$'\n'"$bad"
  # The node each name has in the version script.
  bad=$(sed -n 's/^ \([^ ]*\)@\([^ ]*\) .*/\1 \2/p' "$symbols" |
        awk -v script="$script" '
          BEGIN {
            while ((getline line < script) > 0) {
              sub(/\/\*.*\*\//, "", line)
              if (match(line, /^[A-Za-z0-9_.]+[ \t]*\{/)) { node = line; sub(/[ \t]*\{.*/, "", node) }
              else if (match(line, /^[ \t]+[A-Za-z_][A-Za-z0-9_]*;/)) { name = line; gsub(/[ \t;]/, "", name); in_node[name] = node }
            }
          }
          $1 == $2 { next }
          !($1 in in_node) { print $1 " is not in the version script"; next }
          in_node[$1] != $2 { print $1 " is in " in_node[$1] " in the version script, " $2 " in the symbols file" }')
  [[ -z "$bad" ]] || fail "$(basename "$symbols") and $(basename "$script") differ:"$'\n'"$bad"
  echo "OK: $(wc -l <<<"$listed") symbols, each in its node with its release"
}

check_needed() {
  local lib=$1 needed soname
  [[ -z "${KOV_SAN_FLAGS:-}" ]] || skip "a sanitizer build links the sanitizer runtimes"
  [[ -f "$lib" ]] || fail "no library at $lib"
  needed=$(readelf_ -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort | paste -s -d' ' -)
  [[ "$needed" == "libc.so.6 libdbus-1.so.3" ]] ||
    fail "NEEDED is '$needed', not 'libc.so.6 libdbus-1.so.3'"
  soname=$(readelf_ -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" == libkovdevice.so.1 ]] || fail "SONAME is '$soname', not libkovdevice.so.1"
  echo "OK: NEEDED $needed, SONAME $soname"
}

# The NEEDED entries of a program must name the library by its soname.
check_program_needs_soname() {
  readelf_ -d "$1" | grep -q -F '[libkovdevice.so.1]' || fail "$1 does not need libkovdevice.so.1"
}

check_cprogram() {
  local lib=$1 inc=$2 src=$3 libdir d
  local -a san=() incs=(-I"$inc")
  for d in "${@:4}"; do incs+=(-I"$d"); done
  [[ -f "$lib" ]] || fail "no library at $lib"
  read -r -a san <<<"${KOV_SAN_FLAGS:-}"
  libdir=$(dirname "$lib")
  make_tmp
  cc_ "${C_WARNINGS[@]}" "${san[@]}" "${incs[@]}" "$src" -o "$TMP/consumer" \
    -L"$libdir" -lkovdevice -Wl,-rpath,"$libdir" || fail "the C program does not build"
  check_program_needs_soname "$TMP/consumer"
  run_target "$TMP/consumer" || fail "the C program failed"
}

check_interpose() {
  local lib=$1 src libdir
  local -a san=() incs=()
  shift
  while (($#)) && [[ "$1" != -- ]]; do incs+=(-I"$1"); shift; done
  src=${2:?no source}
  [[ -f "$lib" ]] || fail "no library at $lib"
  read -r -a san <<<"${KOV_SAN_FLAGS:-}"
  libdir=$(dirname "$lib")
  make_tmp
  cc_ "${C_WARNINGS[@]}" "${san[@]}" "${incs[@]}" "$src" -o "$TMP/interpose" \
    -L"$libdir" -lkovdevice -Wl,-rpath,"$libdir" || fail "the program does not build"
  run_target "$TMP/interpose" || fail "the application's definition changed the library's calls"
}

check_soname_links() {
  local libdir=$1 version=$2
  [[ -f "$libdir/libkovdevice.so.$version" && ! -L "$libdir/libkovdevice.so.$version" ]] ||
    fail "libkovdevice.so.$version is not a file in $libdir"
  [[ -L "$libdir/libkovdevice.so.1" && "$(readlink "$libdir/libkovdevice.so.1")" == "libkovdevice.so.$version" ]] ||
    fail "libkovdevice.so.1 is not a link to libkovdevice.so.$version"
  [[ -L "$libdir/libkovdevice.so" && "$(readlink "$libdir/libkovdevice.so")" == libkovdevice.so.1 ]] ||
    fail "libkovdevice.so is not a link to libkovdevice.so.1"
}

# check_version_line PROGRAM_OUTPUT VERSION: the consumer's last line names
# the version of the library it loaded.
check_version_line() {
  [[ "$(tail -n1 <<<"$1")" == *"; kovdevice $2" ]] ||
    fail "the consumer did not load kovdevice $2: $1"
}

check_install() {
  local build=$1 src=$2 project=$3 prefix pcdir libdir version out
  local -a san=() flags=()
  [[ -z "${KOV_EMULATOR:-}" ]] || skip "installing is checked in the native configurations only"
  read -r -a san <<<"${KOV_SAN_FLAGS:-}"
  make_tmp
  prefix="$TMP/prefix"
  "$KOV_CMAKE" --install "$build" --prefix "$prefix" >"$TMP/install.log" 2>&1 ||
    { cat "$TMP/install.log"; fail "cmake --install failed"; }

  pcdir=$(find "$prefix" -name kovdevice.pc -printf '%h\n' | head -n1)
  [[ -n "$pcdir" ]] || fail "no kovdevice.pc installed"
  libdir=$(dirname "$pcdir")
  # Only the installed kovdevice.pc is visible, not the system's dbus-1.pc:
  # the application's flags need nothing of libdbus-1's development files.
  version=$(PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH="" pkg-config --modversion kovdevice) ||
    fail "pkg-config does not know kovdevice"
  check_soname_links "$libdir" "$version"
  [[ -f "$prefix/include/kov/kov.h" ]] || fail "kov/kov.h is not installed"
  [[ -f "$prefix/include/kov/version.h" ]] || fail "kov/version.h is not installed"
  grep -q -x "#define KOV_VERSION_STRING \"$version\"" "$prefix/include/kov/version.h" ||
    fail "kov/version.h does not say version $version"
  [[ -f "$prefix/share/doc/kovdevice/LICENSE" ]] || fail "the licence is not installed in share/doc/kovdevice"

  # pkg-config, as a Makefile would use it.
  read -r -a flags <<<"$(PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH="" pkg-config --cflags --libs kovdevice)" ||
    fail "pkg-config --cflags --libs kovdevice fails without dbus-1.pc"
  cc_ "${C_WARNINGS[@]}" "${san[@]}" "$src" "${flags[@]}" -o "$TMP/consumer-pc" ||
    fail "the C program does not build with pkg-config's flags: ${flags[*]}"
  check_program_needs_soname "$TMP/consumer-pc"
  out=$(LD_LIBRARY_PATH="$libdir" "$TMP/consumer-pc") || fail "the pkg-config build failed"
  check_version_line "$out" "$version"
  # A static link names libdbus-1 through Libs.private.
  PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH="" pkg-config --static --libs kovdevice | grep -q -- '-ldbus-1' ||
    fail "pkg-config --static --libs kovdevice does not name libdbus-1"

  # find_package(kovdevice), as a CMake project would use it.
  "$KOV_CMAKE" -S "$project" -B "$TMP/consumer-cmake" -G "${KOV_GENERATOR:-Ninja}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$KOV_CC" \
    -DCMAKE_C_FLAGS="${KOV_SAN_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${KOV_SAN_FLAGS:-}" \
    -DKOV_CONSUMER_SOURCE="$src" >"$TMP/consumer-cmake.log" 2>&1 ||
    { cat "$TMP/consumer-cmake.log"; fail "find_package(kovdevice) failed"; }
  "$KOV_CMAKE" --build "$TMP/consumer-cmake" >>"$TMP/consumer-cmake.log" 2>&1 ||
    { cat "$TMP/consumer-cmake.log"; fail "the find_package consumer does not build"; }
  check_program_needs_soname "$TMP/consumer-cmake/consumer"
  out=$(LD_LIBRARY_PATH="$libdir" "$TMP/consumer-cmake/consumer") || fail "the find_package build failed"
  check_version_line "$out" "$version"
  echo "OK: installed into a temporary prefix; pkg-config and find_package consumers run"
}

# install_prefix BUILD_DIR: installs into "$TMP/prefix" (make_tmp first).
install_prefix() {
  prefix="$TMP/prefix"
  "$KOV_CMAKE" --install "$1" --prefix "$prefix" >"$TMP/install.log" 2>&1 ||
    { cat "$TMP/install.log"; fail "cmake --install failed"; }
}

# service_key FILE KEY: the value of KEY= in an ini-style file.
service_key() { sed -n "s/^$2=//p" "$1" | head -n1; }

check_tools() {
  local build=$1 src=$2 page name i exe status
  # Globals: the EXIT trap stops them after this function has returned.
  bus_pid="" mon_pid="" daemon_pid=""
  [[ -z "${KOV_EMULATOR:-}" ]] || skip "installing is checked in the native configurations only"
  command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
  make_tmp
  install_prefix "$build"
  local bin="$prefix/bin" monitor="$prefix/bin/kov-device-monitor" deviced="$prefix/bin/kov-deviced"
  [[ -x "$monitor" && -x "$deviced" ]] || fail "the programs are not installed in $bin"

  # They find the library from their own place: no LD_LIBRARY_PATH, and a
  # prefix other than the configured one.
  env -u LD_LIBRARY_PATH "$monitor" --version >"$TMP/version" 2>&1 ||
    { cat "$TMP/version"; fail "the installed kov-device-monitor does not start"; }
  env -u LD_LIBRARY_PATH "$deviced" --help >/dev/null 2>"$TMP/help" ||
    { cat "$TMP/help"; fail "the installed kov-deviced does not start"; }
  local runpath
  runpath=$(readelf_ -d "$monitor" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [[ "$runpath" == '$ORIGIN/'* ]] || fail "kov-device-monitor's run path is '$runpath', not relative to \$ORIGIN"

  # Every manual page of the source tree is installed.
  for page in "$src"/man/*.[1-8]; do
    [[ -e "$page" ]] || continue
    name=$(basename "$page")
    [[ -f "$prefix/share/man/man${name##*.}/$name" ]] || fail "$name is not installed"
  done

  # A session bus that knows only the installed services directory; nothing
  # serves kov.device.detect.dest until the first registration.
  cat >"$TMP/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$TMP/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$prefix/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$TMP/bus.conf" --nofork --print-address=3 3>"$TMP/address" \
    >"$TMP/bus.log" 2>&1 &
  bus_pid=$!
  trap 'kill $mon_pid $daemon_pid $bus_pid 2>/dev/null || true; wait $bus_pid 2>/dev/null || true; rm -rf "$TMP"' EXIT
  for ((i = 0; i < 600; i++)); do grep -q unix: "$TMP/address" 2>/dev/null && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$TMP/address")
  [[ -n "$DBUS_SESSION_BUS_ADDRESS" ]] || { cat "$TMP/bus.log"; fail "the bus did not start"; }
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:kov.device.detect.dest | grep -q 'boolean true'; then
    fail "kov.device.detect.dest is served before anyone asked"
  fi

  env -u LD_LIBRARY_PATH "$monitor" --quiet --name activated >"$TMP/mon.out" 2>"$TMP/mon.err" &
  mon_pid=$!
  for ((i = 0; i < 600; i++)); do
    grep -q "registered 'activated'" "$TMP/mon.err" 2>/dev/null && break
    kill -0 "$mon_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "registered 'activated'" "$TMP/mon.err" ||
    { cat "$TMP/mon.err" "$TMP/bus.log"; fail "the monitor did not register through an activated daemon"; }
  daemon_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
                 org.freedesktop.DBus.GetConnectionUnixProcessID string:kov.device.detect.dest |
               sed -n 's/.*uint32 //p')
  [[ -n "$daemon_pid" ]] || fail "nobody serves kov.device.detect.dest"
  exe=$(readlink "/proc/$daemon_pid/exe" || true)
  [[ "$exe" == "$deviced" ]] || fail "the bus started '$exe', not the installed $deviced"
  kill -INT "$mon_pid"
  status=0
  wait "$mon_pid" || status=$?
  ((status == 0)) || { cat "$TMP/mon.err"; fail "the monitor exited with $status"; }
  grep -q "deregistered 'activated'" "$TMP/mon.err" || { cat "$TMP/mon.err"; fail "no deregistration"; }
  echo "OK: installed programs start; the bus started $exe for the first registration"
}

check_units() {
  local build=$1 service unit exec out
  [[ -z "${KOV_EMULATOR:-}" ]] || skip "installing is checked in the native configurations only"
  make_tmp
  install_prefix "$build"
  service="$prefix/share/dbus-1/services/kov.device.detect.dest.service"
  unit="$prefix/share/systemd/user/kov-deviced.service"
  [[ -f "$service" ]] || fail "no D-Bus service file installed"
  [[ -f "$unit" ]] || fail "no systemd user unit installed"
  [[ "$(service_key "$service" Name)" == kov.device.detect.dest ]] || fail "the service file's Name is wrong"
  exec=$(service_key "$service" Exec)
  [[ "$exec" == "$prefix/bin/kov-deviced" ]] || fail "the service file runs '$exec', not $prefix/bin/kov-deviced"
  [[ "$(service_key "$service" SystemdService)" == "$(basename "$unit")" ]] ||
    fail "the service file's SystemdService does not name $(basename "$unit")"
  [[ "$(service_key "$unit" Type)" == dbus ]] || fail "the unit is not Type=dbus"
  [[ "$(service_key "$unit" BusName)" == kov.device.detect.dest ]] || fail "the unit's BusName is wrong"
  [[ "$(service_key "$unit" ExecStart)" == "$exec" ]] || fail "the unit and the service file run different programs"
  command -v systemd-analyze >/dev/null || skip "files agree; no systemd-analyze to verify the unit"
  mkdir -m 700 "$TMP/runtime"
  if ! out=$(XDG_RUNTIME_DIR="$TMP/runtime" systemd-analyze --user verify --man=no "$unit" 2>&1); then
    if grep -q 'Failed to initialize manager' <<<"$out"; then
      # No user manager can be set up here: verify the file as a system unit.
      out=$(systemd-analyze verify --man=no "$unit" 2>&1) ||
        { grep -q 'Failed to initialize manager' <<<"$out" && skip "systemd-analyze cannot run here: $out"; echo "$out"; fail "systemd-analyze verify failed"; }
    else
      echo "$out"; fail "systemd-analyze verify failed"
    fi
  fi
  [[ -z "$out" ]] || { echo "$out"; fail "systemd-analyze verify warned"; }
  echo "OK: the unit and the service file agree and the unit verifies"
}

cmd=${1:-}
shift || true
case "$cmd" in
  exports)  check_exports "$@" ;;
  symbols)  check_symbols "$@" ;;
  needed)   check_needed "$@" ;;
  cprogram) check_cprogram "$@" ;;
  interpose) check_interpose "$@" ;;
  install)  check_install "$@" ;;
  tools)    check_tools "$@" ;;
  units)    check_units "$@" ;;
  *)        echo "usage: abi_check.sh exports|symbols|needed|cprogram|interpose|install|tools|units ..." >&2; exit 2 ;;
esac
