#!/usr/bin/env bash
# The main job, on a fresh machine: builds the portolan command and runs the
# module once on the built-in sample image. Extra arguments go to `portolan run`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default --target portolan -j "$(nproc)" >/dev/null
exec build/default/portolan run "$@"
