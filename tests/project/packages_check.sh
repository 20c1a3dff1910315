#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/lib/packages.sh as a first run as root uses it, against a stand-in
# package tool (no network, nothing installed):
#
#   packages_check.sh SOURCE_DIR WORK_DIR
#
# The run prints one line that names what it upgrades, apt's pages go to
# the log file, and the install asks apt to upgrade nothing it need not.
# Exit status 77 means skipped.
set -euo pipefail

src=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
((EUID == 0)) || { echo "SKIP: the packages are installed only as root"; exit 77; }
command -v dpkg-query >/dev/null || { echo "SKIP: no dpkg-query (not a Debian system)"; exit 77; }

rm -rf "$work" && mkdir -p "$work"
cat >"$work/apt-get" <<'FAKE'
#!/usr/bin/env bash
# Pages of output, as apt gives them; a simulation names one upgrade.
echo "$*" >>"${0%/*}/calls"
case " $* " in
  *" update "*) for i in $(seq 40); do echo "Get:$i http://deb.example/ bookworm InRelease"; done ;;
  *" -s "*) echo "Inst libkovcheck0 [1.0-1] (1.0-2 Debian:12/stable [amd64])"
            echo "Inst kov-check-absent-a (2.0 Debian:12/stable [amd64])"
            echo "Inst kov-check-absent-b (2.0 Debian:12/stable [amd64])" ;;
  *) for i in $(seq 1300); do echo "Setting up package-$i ..."; done ;;
esac
FAKE
chmod +x "$work/apt-get"

out=$(cd "$work" && KOV_APT_GET="$work/apt-get" KOV_APT_LOG="$work/build/apt.log" bash -c '
  source "$1/scripts/lib/packages.sh"
  kov_ensure_packages dpkg kov-check-absent-a kov-check-absent-b' _ "$src" 2>&1) ||
  fail "kov_ensure_packages failed: $out"
echo "$out"
(($(printf '%s\n' "$out" | wc -l) == 1)) || fail "more than one line printed"
[[ "$out" == "kov: installing the missing Debian packages (2), 1 installed ones upgraded because they need newer versions (libkovcheck0); apt's output: build/apt.log" ]] ||
  fail "unexpected line: $out"
(($(grep -c '^Setting up package-' "$work/build/apt.log") == 1300)) || fail "apt's output is not in the log"
grep -qx 'install -y -q --no-upgrade --no-install-recommends kov-check-absent-a kov-check-absent-b' "$work/calls" ||
  fail "the install was not asked to leave installed packages alone: $(cat "$work/calls")"
echo "OK: one line printed, apt's output in the log, installed packages left alone"
