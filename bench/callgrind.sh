#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Instructions per operation under callgrind: the entry, and one lookup, on the
# sample image; the raw scan down to its lowest address beside its fair
# baseline and floor (FairScan.h); then lookups of the last value in filled
# stores beside the least work the design mandates over the same store
# (FloorStore). Only what runs inside PeimEntry / GetConfigValue /
# LocateFlashMap / the baselines is counted; the share spent in the emulated
# Foundation's services is shown apart, since a real PEI Foundation's cost
# differs.
# Usage: bench/callgrind.sh [BUILD_DIR] [NAME]   (default build/bench, BootTimeout)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
name=${2:-BootTimeout}
driver=$build/bench/portolan_callgrind_driver
layout=examples/sample-layout.json
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 1; }
[ -x "$driver" ] || { echo "$driver is not built (cmake --build $build --target portolan_callgrind_driver)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count OPERATION TOGGLE COUNT ARGS...: prints instructions per operation.
count() {
  local what=$1 toggle=$2 n=$3
  shift 3
  valgrind --tool=callgrind --callgrind-out-file="$work/$what.out" --toggle-collect="$toggle" \
    "$driver" "$@" >/dev/null 2>"$work/$what.log"
  callgrind_annotate --inclusive=yes --threshold=100 "$work/$what.out" 2>/dev/null | awk -v n="$n" -v what="$what" '
    function num(s) { gsub(",", "", s); return s + 0 }
    /PROGRAM TOTALS/ { total = num($1) }
    /portolan::host::\(anonymous namespace\)::(AllocatePool|CreateHob|InstallPpi|GetHobList|SetBootMode|FfsFindNextVolume)\(/ {
      host += num($1)
    }
    END {
      if (what ~ /floor/) {
        printf "%-28s %10.0f instructions per operation (the bytes read once)\n", what, total / n
      } else {
        printf "%-28s %10.0f instructions per operation (own %.0f, emulated Foundation services %.0f)\n",
               what, total / n, (total - host) / n, host / n
      }
    }'
}

count "PeimEntry (sample)" PeimEntry 20 "$layout" entry "$name" 20
count "GetConfigValue($name)" 'GetConfigValue*' 200 "$layout" lookup "$name" 200
count "LocateFlashMap (raw scan)" 'LocateFlashMap*' 20 rawscan module 20
count "  fair baseline" '*FairScan*' 20 rawscan fair 20
count "  floor" '*FloorScan*' 20 rawscan floor 20
count "FindAreaEntries (main area)" 'FindAreaEntries*' 200 findarea module 200
count "  fair baseline" '*FairFindArea*' 200 findarea fair 200
for shape in "0x400 8" "0x4000 64" "0x4000 512" "0x10000 8" "0x10000 512"; do
  set -- $shape
  count "lookup $(( $1 / 1024 )) KiB, $2 live" 'GetConfigValue*' 50 filled "$1" "$2" 50
  count "  fair baseline" '*FairStoreLookup*' 50 fair "$1" "$2" 50
  count "  floor" '*FloorStore*' 50 floor "$1" "$2" 50
done
