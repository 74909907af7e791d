#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite, on a fresh machine: installs what is missing, runs
# the format check and clang-tidy on the module, then builds and tests the host build (with the IA-32
# firmware) and the sanitized build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh ovmf ovmf-ia32 uefitool-cli fwupd vboot-utils flashrom  # foreign images, and other readers of what we write
jobs=$(nproc)
echo "=== format ==="
scripts/format.sh --check
for preset in default asan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = default ]; then
    echo "=== lint ==="
    scripts/lint.sh build/default  # its compile commands, before anything is built
  fi
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# Bounded fuzzing: each target for FUZZ_SECONDS (default 60) from its seeds; a
# fault fails the suite and leaves its reproducer in fuzz/regressions/.
echo "=== fuzz ==="
fuzz/run-all.sh "${FUZZ_SECONDS:-60}"
