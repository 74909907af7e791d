#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file names its licence in an SPDX line at its top, so that a
# file copied out of the tree (into a vendor's firmware tree, say) keeps it.
# Usage: tests/check-licence-lines.sh SOURCE_DIR
set -euo pipefail
cd "$1"
tag='SPDX-License-Identifier: Apache-2.0'
sources() {
  # A checkout lists its own files, wherever its build folders are; a tarball has no build folders but ./build.
  if git rev-parse --show-prefix 2>/dev/null | grep -qx ''; then
    git ls-files -z
  else
    find . \( -path ./.git -o -path './build*' \) -prune -o -type f -printf '%P\0'
  fi
}
missing=0
while IFS= read -r -d '' f; do
  case "$f" in
    fuzz/regressions/* | fuzz/corpus*) continue ;;
    *.cpp | *.h | *.S | *.ld | *.cmake | CMakeLists.txt | */CMakeLists.txt | *.sh | .ci/run) ;;
    *) continue ;;
  esac
  head -n 2 "$f" | grep -qF "$tag" || { echo "no '$tag' line at the top of $f"; missing=1; }
done < <(sources)
exit $missing
