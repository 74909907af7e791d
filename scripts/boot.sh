#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots a flash image under QEMU and prints the boot stub's report, one line of
# JSON in the shape of `portolan run --json`: a thin wrapper over
# `portolan boot`, which does the work (docs/BOOT.md). The image must hold the
# boot stub and the PEIM in its boot volume (see examples/sample-boot-layout.json).
#
# Usage: scripts/boot.sh IMAGE [TIMEOUT_SECONDS] [--all-pool]   (default 60)
#   --all-pool: every pool HOB and AllocatePool call on its own, as
#   `portolan run --json --all-pool` lists them, not folded into runs.
# Exit: 0 when the entry returned success, 1 when it returned an error,
#       2 when the image did not boot to a report (no QEMU, a processor
#       exception, a stub failure, a reset, a timeout).
# PORTOLAN names the portolan binary (default build/default/portolan); QEMU the emulator.
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ] || { [ $# -eq 3 ] && [ "$3" != --all-pool ]; }; then
  echo "usage: scripts/boot.sh IMAGE [TIMEOUT_SECONDS] [--all-pool]" >&2
  exit 2
fi
portolan=${PORTOLAN:-$(dirname "$0")/../build/default/portolan}
if [ ! -x "$portolan" ]; then
  echo "boot.sh: $portolan not built (cmake --preset default && cmake --build --preset default), or set PORTOLAN" >&2
  exit 2
fi
exec "$portolan" boot "$1" --json --timeout "${2:-60}" "${@:3}"
