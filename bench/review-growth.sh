#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How `portolan inspect` grows with the flash map: builds 8 MiB images whose
# table holds N entries (N from the arguments, default 10 100 1000 10000 65000),
# most of them overlapping or nested, and prints the wall time and peak memory
# of inspect (text and --json) on each. A measurement, not a test.
# Usage: bench/review-growth.sh PORTOLAN [N ...]   (needs /usr/bin/time, Debian "time")
set -euo pipefail
portolan=$(realpath "$1")
shift
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(10 100 1000 10000 65000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The store area and the main area, then N - 2 areas of 4 to 28 KiB at 960
# places in 0xFF810000-0xFFBCFFFF: neighbours cross, and later ones repeat.
layout() {
  local n=$1 i
  printf '{"size": "8MiB", "volumes": [\n'
  printf ' {"base": "0xFF9B0000", "length": "0x290000", "files": [{"name": "gFlashMapFileGuid", "sections": [{"type": "raw", "content": {"flash_map": {"entries": [\n'
  printf '  {"kind": 1, "area_guid": "gConfigStoreAreaGuid", "area_type": 2, "base": "0xFF800000", "length": "0x10000"},\n'
  printf '  {"kind": 0, "area_type": 1, "base": "0xFFD00000", "length": "0x10000"}'
  for ((i = 0; i < n - 2; i++)); do
    printf ',\n  {"kind": 0, "area_type": %d, "base": "0x%X", "length": "0x%X"}' \
      $((i % 200 + 3)) $((0xFF810000 + (i % 960) * 0x1000)) $((0x1000 * (1 + i % 7)))
  done
  printf ']}}}]}]},\n {"base": "0xFFD00000", "length": "0x10000"},\n {"base": "0xFFFF0000", "length": "0x10000"}],\n'
  printf ' "stores": [{"address": "0xFF800000", "values": [{"name": "A", "data": {"u8": 1}}]}]}\n'
}

printf '%8s  %10s %10s  %10s %10s\n' entries "text s" "text MiB" "json s" "json MiB"
for n in "${sizes[@]}"; do
  layout "$n" >"$work/l.json"
  "$portolan" build "$work/l.json" -o "$work/i.img"
  row=()
  for json in "" --json; do
    # Exit 1 is the verdict on the planted overlaps, not a failure.
    /usr/bin/time -f "%e %M" -o "$work/t" "$portolan" inspect $json "$work/i.img" >/dev/null || [ $? -eq 1 ]
    read -r secs kib < <(tail -n 1 "$work/t")  # after "Command exited with non-zero status 1"
    row+=("$secs" "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')")
  done
  printf '%8d  %10s %10s  %10s %10s\n' "$n" "${row[@]}"
done
