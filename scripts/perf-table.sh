#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/PERFORMANCE.md's tables from one run: the Google Benchmark suite (timed,
# pinned to one core) beside the flash bytes each operation loads and the
# fewest it needs, the instructions per operation under callgrind (the module's
# own share apart from the emulated Foundation's, and the same for the fair
# baseline), `portolan inspect` on a table of 65,000 entries, and
# `portolan boot` of the bootable sample under QEMU. Prints Markdown. Builds the
# bench preset (in build/bench) and, for the boot, the default preset's
# command and firmware. A measurement, not a test.
# Usage: scripts/perf-table.sh [CPU]   (CPU: the core the timed suite is pinned to; default the last)
# Environment: BENCH_BUILD_DIR (default build/bench), BOOT_RUNS (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh valgrind time qemu-system-x86 >&2
bench=${BENCH_BUILD_DIR:-build/bench}
cpu=${1:-$(($(nproc) - 1))}
runs=${BOOT_RUNS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --preset bench -B "$bench" >/dev/null
cmake --build "$bench" --target portolan_bench portolan_callgrind_driver portolan_flash_bytes portolan \
  -j "$(nproc)" >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target portolan firmware -j "$(nproc)" >/dev/null

taskset -c "$cpu" "$bench/bench/portolan_bench" --benchmark_format=json >"$work/bench.json" 2>/dev/null
"$bench/bench/portolan_flash_bytes" examples/sample-layout.json >"$work/flash.txt"
bench/callgrind.sh "$bench" >"$work/callgrind.txt"
bench/review-growth.sh "$bench/portolan" 65000 >"$work/review.txt"

echo "Main at \`$(git rev-parse --short HEAD)\`, $(date -u +%Y-%m-%d), $(nproc --all) cores, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg); \`portolan_bench\` pinned to core $cpu."
echo
echo "| Benchmark | Time | module/fair | module/floor | flash loaded / minimum | pool bytes |"
echo "|---|---:|---:|---:|---:|---:|"
# One line per benchmark of Google Benchmark's JSON: name, time, unit and counters.
awk -v flash="$work/flash.txt" '
  BEGIN {
    while ((getline line < flash) > 0) {
      n = split(line, f, " ")
      if (f[1] != "Operation") { loaded[f[1]] = f[2]; minimum[f[1]] = f[4]; ratio[f[1]] = f[5] }
    }
  }
  function num(s) { gsub(/[",]/, "", s); return s }
  function group(n,   s) {
    s = sprintf("%.0f", n)
    while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]$/, " &", s)
    return s
  }
  function row() {
    if (name == "") return
    sub(/\/manual_time$/, "", name); sub(/\/min_time:[0-9.]+$/, "", name)
    t = time + 0; u = unit
    if (u == "ns" && t >= 1000) { t /= 1000; u = "µs" } else if (u == "us") u = "µs"
    fl = (name in loaded) ? group(loaded[name]) " / " group(minimum[name]) " (" ratio[name] ")" : ""
    printf "| %s | %.3g %s | %s | %s | %s | %s |\n", name, t, u, fair, floor, fl, pool
    seen[name] = 1
  }
  /^ *"name":/ { row(); name = num($2); fair = floor = pool = ""; time = unit = "" }
  /"real_time":/ { time = num($2) }
  /"time_unit":/ { unit = num($2) }
  /"VsFair":/ { fair = sprintf("%.2f", num($2)) }
  /"VsFloor":/ { floor = sprintf("%.2f", num($2)) }
  /"PoolBytes":/ { pool = group(num($2)) }
  END {
    row()
    for (k in loaded) if (!(k in seen)) printf "| %s (flash bytes only) | | | | %s / %s (%s) | |\n", k, group(loaded[k]), group(minimum[k]), ratio[k]
  }' "$work/bench.json"
echo
echo "Instructions per operation (\`bench/callgrind.sh\`): all of them, and the module's own with the emulated"
echo "Foundation's services taken out (the fair baseline calls the same services, with the same share)."
echo
echo "| Operation | Module | own | Fair baseline | own | Floor | module/fair | own/own | module/floor |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
awk '
  function group(n,   s) {
    s = sprintf("%.0f", n)
    while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]$/, " &", s)
    return s
  }
  function flush() {
    if (op == "") return
    r1 = fair ? sprintf("%.2f", total / fair) : ""; r2 = fairown ? sprintf("%.2f", own / fairown) : ""
    r3 = floor ? sprintf("%.1f", total / floor) : ""
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", op, group(total), group(own), fair ? group(fair) : "",
           fairown ? group(fairown) : "", floor ? group(floor) : "", r1, r2, r3
  }
  {
    match($0, /[0-9]+ instructions per operation/); n = substr($0, RSTART, RLENGTH) + 0
    o = n; if (match($0, /own [0-9]+/)) o = substr($0, RSTART + 4, RLENGTH - 4) + 0
    label = substr($0, 1, 28); sub(/ +$/, "", label)
    if (label ~ /^  fair baseline/) { fair = n; fairown = o }
    else if (label ~ /^  floor/) { floor = n }
    else { flush(); op = label; total = n; own = o; fair = fairown = floor = 0 }
  }
  END { flush() }' "$work/callgrind.txt"
echo
read -r _ text_s text_mib json_s json_mib < <(tail -n 1 "$work/review.txt")
echo "\`portolan inspect\` on an 8 MiB image whose table holds 65,000 entries (\`bench/review-growth.sh\`, every"
echo "entry checked): text ${text_s} s and ${text_mib} MiB, \`--json\` ${json_s} s and ${json_mib} MiB."
echo
build/default/portolan build examples/sample-boot-layout.json -o "$work/boot.img" >/dev/null
for ((i = 0; i < runs; i++)); do
  /usr/bin/time -f "%e %U %S" -o "$work/t" build/default/portolan boot "$work/boot.img" >/dev/null
  tail -n 1 "$work/t"
done | sort -n | awk -v runs="$runs" '
  { wall[NR] = $1; cpu[NR] = $2 + $3 }
  END {
    n = asort_cpu()
    printf "`portolan boot` of the bootable sample (`examples/sample-boot-layout.json`), %d runs: wall %.3f s median (%.3f to %.3f),", runs, wall[int((NR + 1) / 2)], wall[1], wall[NR]
    printf " CPU (user and system, QEMU included) %.3f s median.\n", cpu_sorted[int((NR + 1) / 2)]
  }
  function asort_cpu(   i, j, t) {
    for (i = 1; i <= NR; i++) cpu_sorted[i] = cpu[i]
    for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (cpu_sorted[j] < cpu_sorted[i]) { t = cpu_sorted[i]; cpu_sorted[i] = cpu_sorted[j]; cpu_sorted[j] = t }
    return NR
  }'
