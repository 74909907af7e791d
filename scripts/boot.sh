#!/usr/bin/env bash
# Boots a flash image under QEMU (qemu-system-i386, pc machine, headless) and
# prints the boot stub's report: one line of JSON in the shape of
# `portolan run --json`. The image must hold the boot stub and the PEIM in its
# boot volume (see examples/sample-boot-layout.json).
#
# Usage: scripts/boot.sh IMAGE [TIMEOUT_SECONDS]   (default 60)
# Exit: 0 when the entry returned success, 1 when it returned an error,
#       2 when the image did not boot to a report (no QEMU, a processor
#       exception, a stub failure, a reset, a timeout).
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/boot.sh IMAGE [TIMEOUT_SECONDS]" >&2
  exit 2
fi
image=$1
timeout_s=${2:-60}
qemu=${QEMU:-qemu-system-i386}

if [ ! -f "$image" ]; then
  echo "boot.sh: $image: no such file" >&2
  exit 2
fi
if ! command -v "$qemu" >/dev/null 2>&1; then
  echo "boot.sh: $qemu not found (Debian package qemu-system-x86; scripts/deps.sh installs it)" >&2
  exit 2
fi
case $timeout_s in
  ''|*[!0-9]*) echo "boot.sh: timeout \"$timeout_s\" is not a whole number of seconds" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=$work/serial.txt
: >"$serial"

# -bios maps the image so that it ends at 4 GiB; the processor starts at its
# reset vector. isa-debug-exit lets the stub end QEMU with (code << 1) | 1.
timeout --kill-after=5 "$timeout_s" "$qemu" -machine pc -accel tcg -m 256 -nodefaults -display none -monitor none \
  -bios "$image" -serial "file:$serial" -no-reboot \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 2>"$work/qemu.err"
rc=$?

report=$(grep -v '^[[:space:]]*$' "$serial" | tail -n 1)
# QEMU's own failures (a BIOS it cannot load, a bad option) exit 1 as well,
# before the guest has written anything.
if [ $rc -eq 1 ] && [ -s "$work/qemu.err" ] && [ -z "$report" ]; then
  echo "boot.sh: $image: $qemu failed: $(head -c 500 "$work/qemu.err")" >&2
  exit 2
fi
case $rc in
  1|3)
    if [ "${report:0:1}" != "{" ]; then
      echo "boot.sh: $image: QEMU ended without a report${report:+; last output: $report}" >&2
      exit 2
    fi
    echo "$report"
    [ $rc -eq 1 ] && exit 0 || exit 1
    ;;
  5)
    echo "boot.sh: $image: the boot stub failed: ${report:-no message}" >&2
    exit 2
    ;;
  124|137)
    echo "boot.sh: $image: no report within ${timeout_s} s (does its boot volume end with the boot stub?)${report:+; last output: $report}" >&2
    exit 2
    ;;
  0)
    echo "boot.sh: $image: QEMU ended without the stub's exit (a reset or triple fault)${report:+; last output: $report}" >&2
    exit 2
    ;;
  *)
    echo "boot.sh: $image: $qemu failed (status $rc): $(head -c 500 "$work/qemu.err")" >&2
    exit 2
    ;;
esac
