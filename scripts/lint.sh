#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# clang-tidy (.clang-tidy) over the module's sources; fails on any finding.
# The host build's compile commands drive it (BUILD_DIR, default build/default,
# configured); the IA-32 and x64 seams, which only the firmware build
# compiles, are checked with their targets' flags.
# Usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "lint: clang-tidy not found (scripts/deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json missing: configure that build first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# clang does not know this GCC-only flag of the module's host build.
sed 's/ -fno-tree-loop-distribute-patterns//g' "$build/compile_commands.json" >"$work/compile_commands.json"

mapfile -t sources < <(find platform support startup fv flashmap config -name '*.cpp' ! -path 'platform/ia32/*' ! -path 'platform/x64/*' | sort)
for source in "${sources[@]}"; do
  if ! grep -q "\"file\": \"$PWD/$source\"" "$work/compile_commands.json"; then
    echo "lint: $source is not in $build/compile_commands.json" >&2
    exit 1
  fi
done

# One log per file, printed only when that file has findings.
check() {
  local log="$work/$(echo "$1" | tr / _).log" target=""
  case $1 in
    platform/ia32/*) target=i686-pc-windows-msvc ;;
    platform/x64/*) target=x86_64-pc-windows-msvc ;;
  esac
  if [ -n "$target" ]; then
    "$tidy" --quiet "$1" -- --target=$target -std=c++20 -ffreestanding -nostdinc \
      -DPORTOLAN_FLASH_BASE=0xFF800000U -Iinclude -I. >"$log" 2>&1
  else
    "$tidy" --quiet -p "$work" "$1" >"$log" 2>&1
  fi || { cat "$log"; echo "lint: findings in $1"; return 1; }
}
export -f check
export tidy work
seams=(platform/ia32/Ia32Platform.cpp platform/x64/X64Platform.cpp)
if printf '%s\n' "${sources[@]}" "${seams[@]}" | xargs -P "$(nproc)" -I{} bash -c 'check {}'; then
  echo "lint: clang-tidy finds nothing in the module (${#sources[@]} host sources and the IA-32 and x64 seams)"
else
  exit 1
fi
