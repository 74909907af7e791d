#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The benchmarks, on a fresh machine: builds the bench preset (g++, Release),
# runs the Google Benchmark suite, the flash bytes each operation loads beside
# its minimum, then counts instructions per operation under callgrind. Extra
# arguments go to the suite, e.g.
# --benchmark_filter=GetConfigValue --benchmark_format=json.
# Environment: BENCH_BUILD_DIR (default build/bench). Not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh valgrind >&2
build=${BENCH_BUILD_DIR:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target portolan_bench portolan_callgrind_driver portolan_flash_bytes -j "$(nproc)" >/dev/null
"$build/bench/portolan_bench" "$@"
"$build/bench/portolan_flash_bytes" examples/sample-layout.json
bench/callgrind.sh "$build"
