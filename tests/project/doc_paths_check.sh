#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every build/... path that the README and CONTRIBUTING.md name must be one
# that their own steps make:
#
#   doc_paths_check.sh SOURCE_DIR BUILD_DIR
#
# A path's first folder must be made by a project script (scripts/test's
# build/test-<config> for each configuration it knows, scripts/demo's
# build/demo, ...) or by a "cmake -B build..." line of the same document.
# The rest of a path in a CMake build folder must exist in BUILD_DIR, a
# build of the same tree (every configuration lays its folder out alike);
# the rest of a path in another folder (the packages, the sysroot) must be
# named by the scripts that fill it.
set -euo pipefail

src=$1 build=$2
faults=0
fault() { echo "FAIL: $*" >&2; faults=$((faults + 1)); }

scripts=("$src/scripts/test" "$src/scripts/demo" "$src/scripts/package"
         "$src/scripts/sysroot-armhf" "$src/scripts/lib/packages.sh")
configs=$(sed -n 's/^ALL_CONFIGS=(\(.*\))$/\1/p' "$src/scripts/test")
[[ -n "$configs" ]] || { echo "FAIL: no ALL_CONFIGS in scripts/test" >&2; exit 1; }

# The folders and files directly under build/ that the scripts make.
declare -A made
while read -r top; do
  if [[ "$top" == *'$c' ]]; then
    for c in $configs; do made[${top%'$c'}$c]=script; done
  else
    made[$top]=script
  fi
done < <(grep -ohE '(\$ROOT|\$root|\))/build/[A-Za-z0-9_.$-]+' "${scripts[@]}" | sed 's|.*/build/||' | sort -u)
# CMake build folders: what BUILD_DIR holds is what they hold.
is_cmake_tree() { [[ "$1" == test-* && "$1" != test-package || "$1" == demo || "${made[$1]:-}" == doc ]]; }

for doc in README.md CONTRIBUTING.md; do
  file="$src/$doc"
  [[ -f "$file" ]] || continue
  declare -A own=()
  # The document's own configure steps: cmake ... -B build/X.
  while read -r top; do own[$top]=1; done < <(grep -oE -- '-B build/[A-Za-z0-9_.-]+' "$file" | sed 's|-B build/||')
  bare=0
  grep -qE -- '-B build( |$)' "$file" && bare=1
  while read -r path; do
    rest=${path#build/}
    [[ -z "$rest" ]] && continue
    [[ "$rest" == *'<'* ]] && continue   # a placeholder such as build/test-<config>
    top=${rest%%/*}
    sub=""
    [[ "$rest" == */* ]] && sub=${rest#*/}
    if [[ -n "${own[$top]:-}" ]]; then
      made[$top]=doc
    elif [[ -z "${made[$top]:-}" ]]; then
      if ((bare)); then
        # In the document's own "cmake -B build" tree.
        compgen -G "$build/$rest" >/dev/null || fault "$doc names $path: neither a folder a script makes nor in a build tree"
      else
        fault "$doc names $path, which no step of it makes (known: ${!made[*]})"
      fi
      continue
    fi
    [[ -z "$sub" ]] && continue
    if is_cmake_tree "$top"; then
      compgen -G "$build/$sub" >/dev/null || fault "$doc names $path, but a build has no $sub"
    elif ! grep -qF -- "/$sub" "${scripts[@]}"; then
      fault "$doc names $path, but no script makes $sub in build/$top"
    fi
  done < <(grep -oE '(^|[^A-Za-z0-9_.$/<>-])build/[^ `)"'"'"',;:]*' "$file" | sed -E 's/^[^b]*//; s/[.]$//' | sort -u)
  unset own
done
((faults == 0)) || exit 1
echo "OK: every build/ path of the README and CONTRIBUTING.md is one their steps make"
