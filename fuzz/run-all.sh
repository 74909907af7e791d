#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Bounded fuzzing: builds the fuzz preset, writes the seed corpora, then runs
# every target for SECONDS, all at once, each from its seeds, its saved corpus
# (fuzz/corpus-<target>/, kept between runs, not committed) and its regressions.
# A crash, leak, timeout or broken invariant fails the run; the reproducer is
# copied to fuzz/regressions/<target>/, which the normal test suite replays.
# Usage: fuzz/run-all.sh SECONDS [TARGET...]
# Environment: FUZZ_BUILD_DIR (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run-all.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_entry fuzz_fv_walk fuzz_config_store fuzz_publish fuzz_edit)
build=${FUZZ_BUILD_DIR:-build/fuzz}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! { cmake --preset fuzz -B "$build" && cmake --build "$build" --target fuzz_all -j "$(nproc)"; } >"$work/build.log" 2>&1; then
  tail -30 "$work/build.log"
  echo "fuzz build failed ($build)"
  exit 1
fi
"$build/fuzz/fuzz_seeds" "$work/seeds" examples/sample-layout.json >/dev/null

max_len() {
  case $1 in
    fuzz_fv_walk) echo 131072 ;;
    *) echo 65536 ;;
  esac
}

pids=()
for t in "${targets[@]}"; do
  mkdir -p "fuzz/corpus-$t" "fuzz/regressions/$t"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -max_len="$(max_len "$t")" -dict=fuzz/portolan.dict -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "fuzz/corpus-$t" "$work/seeds/$t" "fuzz/regressions/$t" \
    >"$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/$t.log")
    last=$(grep -E '^#[0-9]+' "$work/$t.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' || true)
    echo "$t: ${runs:-?} executions in ${seconds} s, no fault (${last:-no status line})"
  else
    failed=1
    echo "$t: FAILED"
    grep -E "invariant broken|ERROR|SUMMARY" "$work/$t.log" | head -5 || true
    for f in "$work/$t"-*; do
      [ -f "$f" ] || continue
      case $f in *.log) continue ;; esac
      name=$(basename "$f")
      cp "$f" "fuzz/regressions/$t/${name#"$t"-}"
      echo "  reproducer: fuzz/regressions/$t/${name#"$t"-}"
    done
  fi
done
exit $failed
