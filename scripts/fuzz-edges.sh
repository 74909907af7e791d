#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How much of the module a fuzz target reaches in a given time: each fuzz build
# named runs the target from its own seeds and a fresh corpus, all at once, one
# core each, for SECONDS; then each final corpus is replayed with libFuzzer's
# coverage listing and the module's edges (the instrumented branches of
# include/ platform/ support/ startup/ fv/ flashmap/ config/) are counted, by
# folder. A build is a fuzz preset's build directory (its source tree gives the
# seeds' sample layout and the dictionary), e.g. build/fuzz, or one of an older
# commit built in a worktree of its own. A measurement, not a test.
# Usage: scripts/fuzz-edges.sh [--seconds N] [--target NAME] [--rounds N] BUILD_DIR...
#        (defaults: 45 s, fuzz_entry, 1 round)
set -euo pipefail
seconds=45
target=fuzz_entry
rounds=1
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--seconds N] [--target NAME] [--rounds N] BUILD_DIR..." >&2; exit 2; }
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
max_len() { [ "$1" = fuzz_fv_walk ] && echo 131072 || echo 65536; }

# edges SOURCE BINARY CORPUS: "total platform support startup fv flashmap config"
edges() {
  "$2" -runs=0 -print_coverage=1 "$3" 2>&1 | awk -v root="$1/" '
    /^(UN)?COVERED_FUNC/ {
      file = $NF; sub(/:[0-9]+$/, "", file)
      if (index(file, root) != 1) next
      split(substr(file, length(root) + 1), part, "/")
      if (part[1] !~ /^(include|platform|support|startup|fv|flashmap|config)$/) next
      split($5, e, "/"); n[part[1]] += e[1]; total += e[1]
    }
    END { printf "%d %d %d %d %d %d %d\n", total, n["platform"], n["support"], n["startup"], n["fv"], n["flashmap"], n["config"] }'
}

for ((round = 1; round <= rounds; round++)); do
  pids=()
  for i in "${!builds[@]}"; do
    b=${builds[$i]}
    src=$(source_of "$b")
    rm -rf "$work/$i"
    mkdir -p "$work/$i/corpus"
    "$b/fuzz/fuzz_seeds" "$work/$i/seeds" "$src/examples/sample-layout.json" >/dev/null
    "$b/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len="$(max_len "$target")" -dict="$src/fuzz/portolan.dict" \
      -print_final_stats=1 "$work/$i/corpus" "$work/$i/seeds/$target" >"$work/$i/log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  for i in "${!builds[@]}"; do
    b=${builds[$i]}
    read -r total platform support startup fv flashmap config < <(edges "$(source_of "$b")" "$b/fuzz/$target" "$work/$i/corpus")
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/$i/log")
    printf '%s round %d: %s module edges (platform %s, support %s, startup %s, fv %s, flashmap %s, config %s), %s executions, %s inputs\n' \
      "$b" "$round" "$total" "$platform" "$support" "$startup" "$fv" "$flashmap" "$config" "${runs:-?}" \
      "$(find "$work/$i/corpus" -type f | wc -l)"
  done
done
