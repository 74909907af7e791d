#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# clang-format 14 (.clang-format) over the tree's C++ sources: rewrites them in
# place, or with --check lists the files that differ and fails when any does.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
format=$(command -v clang-format-14 || true)
if [ -z "$format" ]; then
  scripts/deps.sh clang-format-14
  format=$(command -v clang-format-14)
fi

# The tracked sources; outside a git checkout, every one but the build trees'.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
fi

if [ $check -eq 0 ]; then
  printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 16 "$format" -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    differ=$((differ + 1))
  fi
done
if [ $differ -ne 0 ]; then
  echo "format: $differ of ${#files[@]} files differ from .clang-format (scripts/format.sh rewrites them)" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
