#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The module's line and branch coverage from the test suite and the fuzz
# corpora. Builds the coverage preset (clang, source-based coverage, in
# build/coverage), runs the test suite there, replays each fuzz target's seeds,
# regressions and saved corpus (fuzz/corpus-<target>/, which fuzz/run-all.sh
# grows) through its body, then prints llvm-cov's report for the module's
# folders (include/ platform/ support/ startup/ fv/ flashmap/ config/) and every
# line and branch outcome that nothing reached. With FUZZ_SECONDS given,
# fuzz/run-all.sh grows the corpora first. A measurement, not part of
# scripts/test.sh.
# Usage: scripts/coverage.sh [FUZZ_SECONDS]
# Environment: COVERAGE_BUILD_DIR (default build/coverage). Leaves
# BUILD/coverage/report.txt (report-suite.txt: the test suite alone),
# unreached.txt and html/index.html.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh ovmf ovmf-ia32 uefitool-cli fwupd vboot-utils flashrom >&2  # what the test suite uses
build=${COVERAGE_BUILD_DIR:-build/coverage}
if [ $# -gt 0 ]; then fuzz/run-all.sh "$1" >&2; fi
cmake --preset coverage -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
out=$build/coverage
rm -rf "$out"
mkdir -p "$out/profiles"
# One merged profile per binary (%4m: at most four files each, merged as they are written).
export LLVM_PROFILE_FILE=$PWD/$out/profiles/%4m.profraw

# Not run here: the check that the module's objects are freestanding (built for
# coverage they call the profile runtime), and the test that caps the size of
# the files its child may write (the child's profile could not be written).
if ! ctest --test-dir "$build" -j "$(nproc)" \
  -E '^(module_objects_are_freestanding|HostileInput.FailedWriteLeavesTheTargetAsItWas)$' >"$out/ctest.log" 2>&1; then
  tail -20 "$out/ctest.log"
  echo "coverage: the test suite failed ($out/ctest.log)"
  exit 1
fi
grep -E '^[0-9]+% tests passed' "$out/ctest.log"
llvm-profdata merge -sparse "$out"/profiles/*.profraw -o "$out/suite.profdata"
for target in fuzz_entry fuzz_fv_walk fuzz_config_store fuzz_publish; do
  inputs=(--seeds examples/sample-layout.json)
  for dir in "fuzz/regressions/$target" "fuzz/corpus-$target"; do
    if [ -d "$dir" ]; then inputs+=("$dir"); fi
  done
  "$build/portolan_fuzz_replay" "$target" "${inputs[@]}"
done

llvm-profdata merge -sparse "$out"/profiles/*.profraw -o "$out/module.profdata"
objects=()
for binary in "$build"/tests/*Test "$build/portolan" "$build/portolan_fuzz_replay"; do
  if [ -x "$binary" ]; then objects+=(-object "$binary"); fi
done
sources=()
for dir in include platform support startup fv flashmap config; do sources+=("$PWD/$dir"); done
cov() { llvm-cov "$1" "${objects[@]:1}" -instr-profile="${profile:-$out/module.profdata}" "${@:2}" "${sources[@]}" 2>/dev/null; }

profile=$out/suite.profdata cov report -show-branch-summary | sed "s|$PWD/||" >"$out/report-suite.txt"
cov report -show-branch-summary | sed "s|$PWD/||" >"$out/report.txt"
cov show -format=html -show-branches=count -output-dir="$out/html"
# Every line no run reached, and every branch outcome none took (summed over a
# template's instantiations), as FILE:LINE[:COLUMN] and the source line.
cov show -format=text -show-branches=count -show-line-counts -show-instantiations=false | awk -v root="$PWD/" '
  /^\/.*:$/ { file = substr($0, 1, length($0) - 1); sub(root, "", file); next }
  /^ *[0-9]+\|/ {
    line = $0; sub(/\|.*/, "", line); line += 0
    text = $0; sub(/^[^|]*\|[^|]*\|/, "", text); gsub(/^[ \t]+|[ \t]+$/, "", text)
    source[file ":" line] = text
    if ($0 ~ /^ *[0-9]+\| *0\|/) print file ":" line ": not run: " text
    next
  }
  /Branch \(/ {
    match($0, /\([0-9]+:[0-9]+\)/); at = substr($0, RSTART + 1, RLENGTH - 2)
    match($0, /True: [0-9.]+[kMGTE]?/); taken_true = substr($0, RSTART + 6, RLENGTH - 6)
    match($0, /False: [0-9.]+[kMGTE]?/); taken_false = substr($0, RSTART + 7, RLENGTH - 7)
    key = file ":" at
    if (!(key in seen)) { seen[key] = 1; order[++n] = key; yes[key] = 0; no[key] = 0 }
    if (taken_true != "0") yes[key] = 1
    if (taken_false != "0") no[key] = 1
  }
  END {
    for (i = 1; i <= n; i++) {
      key = order[i]; split(key, part, ":"); text = source[part[1] ":" part[2]]
      if (!yes[key]) print key ": branch never true: " text
      if (!no[key]) print key ": branch never false: " text
    }
  }' >"$out/unreached.txt"

grep -E '^Filename' "$out/report.txt"
echo "the test suite alone:"
grep -E '^TOTAL' "$out/report-suite.txt"
echo "with the fuzz seeds, regressions and corpora:"
grep -E '^TOTAL' "$out/report.txt"
echo "unreached ($out/unreached.txt; $out/html/index.html):"
cat "$out/unreached.txt"
