#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every file of the project carries its licence line near the top, and the
# licence itself is at the root. Test inputs that are read byte for byte (the
# emulated sysfs attributes, the uevent datagrams, the fuzz seeds) cannot, and
# are covered by the LICENSE file instead; so are two Debian files whose
# formats have no comments (debian/changelog, debian/source/format).
#   licence_check.sh SOURCE_DIR
set -euo pipefail
top=$1
cd "$top"
[[ -f LICENSE ]] || { echo "LICENSE is missing"; exit 1; }
grep -q '^MIT License' LICENSE || { echo "LICENSE is not the MIT licence"; exit 1; }

if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git -C "$top" ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -type f -print | sed 's|^\./||')
fi

missing=0
for f in "${files[@]}"; do
  [[ -f "$f" && ! -L "$f" ]] || continue
  case "$f" in
    LICENSE) continue ;;
    tests/tools/fixtures/sysfs/*|tests/tools/fixtures/uevent/*.bin|tests/fuzz/corpus/*) continue ;;
    debian/changelog|debian/source/format) continue ;;
  esac
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX line in the first three lines: $f"
    missing=$((missing + 1))
  fi
done
echo "${#files[@]} files looked at, $missing without their licence line"
((missing == 0))
