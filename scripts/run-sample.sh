#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job, on a fresh machine: builds the portolan command and runs the
# module once on the built-in sample image. Arguments go to `portolan run`
# (without any, a few sample queries).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2
# The first build takes a while (half a minute on 15 cores, minutes on 2):
# its progress goes to stderr, so that stdout holds only the run's report.
cmake --preset default >/dev/null
if [ ! -x build/default/portolan ]; then
  echo "run-sample.sh: building build/default/portolan once, before the run" >&2
  cmake --build --preset default --target portolan -j "$(nproc)" >&2
else
  cmake --build --preset default --target portolan -j "$(nproc)" >/dev/null
fi
# Without arguments, ask both PPIs a few questions so the run shows them answering.
if [ $# -eq 0 ]; then
  set -- --area 1 --area 0xFE --get BootTimeout --get Language --get RecoveryTimeout --get PlatformName:8
fi
exec build/default/portolan run "$@"
