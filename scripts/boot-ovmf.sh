#!/usr/bin/env bash
# Boots Portolan under a real PEI core: Debian's OVMF IA32 build (package
# ovmf-ia32) under qemu-system-i386. The layout is built, its first 4 MiB
# become the front of an enlarged VARS flash unit (so its volumes lie at
# 0xFF800000-0xFFBFFFFF, OVMF's own VARS and CODE above), and Portolan, the
# observer PEIM and the layout's query file are inserted into OVMF's PEI
# volume (PEIFV, inside the CODE unit's LZMA section, run at 0x820000). The
# observer's line of JSON (docs/BOOT.md) is printed as soon as it appears on
# the debug console; the rest of the boot is not waited for.
#
# Usage: scripts/boot-ovmf.sh LAYOUT [--pre-memory] [--ovmf-flash] [--timeout SECONDS] [--keep DIR]
#   --pre-memory   Portolan listed in PEIFV's apriori file: dispatched right after
#                  PcdPeim, before memory, executing in place. Without it the core dispatches it after
#                  memory, loaded into RAM.
#   --ovmf-flash   OVMF's own VARS unit, unmodified: the layout gives only its queries.
#   --timeout      seconds until the observer's line (default 60)
#   --keep DIR     leave the images in DIR: layout.img, vars.fd, code.fd, flash.img
#                  (the 8 MiB the processor sees, VARS then CODE), debugcon.txt
# Environment: PORTOLAN (default build/default/portolan), OVMF_DIR (default
# /usr/share/OVMF), QEMU (default qemu-system-i386).
# Exit: 0 with the observer's line on stdout; 2 with the reason on stderr.
set -uo pipefail

usage() {
  echo "usage: scripts/boot-ovmf.sh LAYOUT [--pre-memory] [--ovmf-flash] [--timeout SECONDS] [--keep DIR]" >&2
  exit 2
}
fail() {
  echo "boot-ovmf.sh: $*" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
layout="" pre_memory=0 ovmf_flash=0 timeout_s=60 keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --pre-memory) pre_memory=1 ;;
    --ovmf-flash) ovmf_flash=1 ;;
    --timeout) [ $# -ge 2 ] || usage; timeout_s=$2; shift ;;
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift ;;
    -*) echo "boot-ovmf.sh: unknown option $1" >&2; usage ;;
    *) [ -z "$layout" ] || { echo "boot-ovmf.sh: more than one layout: $layout and $1" >&2; usage; }; layout=$1 ;;
  esac
  shift
done
[ -n "$layout" ] || usage
case $timeout_s in
  ''|*[!0-9]*|0) fail "timeout \"$timeout_s\" is not a whole number of seconds above 0" ;;
esac
[ -e "$layout" ] || fail "$layout: no such file"
[ -f "$layout" ] || fail "$layout: not a regular file"

portolan=${PORTOLAN:-$root/build/default/portolan}
ovmf_dir=${OVMF_DIR:-/usr/share/OVMF}
qemu=${QEMU:-qemu-system-i386}
ovmf_code=$ovmf_dir/OVMF32_CODE_4M.secboot.fd
ovmf_vars=$ovmf_dir/OVMF32_VARS_4M.fd
for f in "$ovmf_code" "$ovmf_vars"; do
  [ -f "$f" ] || fail "$f missing: OVMF IA32 not installed (Debian package ovmf-ia32; scripts/deps.sh ovmf-ia32 installs it)"
done
command -v "$qemu" >/dev/null 2>&1 ||
  fail "$qemu not found (Debian package qemu-system-x86; scripts/deps.sh installs it)"
[ -x "$portolan" ] || fail "$portolan not built (cmake --preset default && cmake --build --preset default)"
build_dir=$(dirname "$portolan")
firmware_dir=$build_dir/firmware
query_ffs_tool=$build_dir/portolan_query_ffs
for f in "$firmware_dir/portolan.ffs" "$firmware_dir/observer.ffs" "$query_ffs_tool"; do
  [ -e "$f" ] || fail "$f not built (the IA-32 firmware build: cmake --build --preset default --target firmware)"
done

if [ -n "$keep" ]; then
  mkdir -p "$keep" || fail "$keep: cannot be made"
  work=$keep
else
  work=$(mktemp -d)
fi
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
  [ -z "$keep" ] && rm -rf "$work"
}
trap cleanup EXIT

# OVMF's PEI volume: the name in its extension header, and where SEC copies it.
peifv=6938079b-b503-4e3d-9d24-b28337a25806
peifv_run_base=0x820000
half=$((4 << 20))

"$portolan" build "$layout" -o "$work/layout.img" 2>"$work/err.txt" ||
  fail "$layout: portolan build failed: $(head -c 500 "$work/err.txt")"
size=$(stat -c %s "$work/layout.img")
[ "$size" -eq $((8 << 20)) ] ||
  fail "$layout: the image is $size bytes; the OVMF boot takes the first 4 MiB of an 8 MiB layout"
if [ $ovmf_flash -eq 1 ]; then
  cp "$ovmf_vars" "$work/vars.fd"
else
  { head -c $half "$work/layout.img" && cat "$ovmf_vars"; } >"$work/vars.fd"
fi
"$query_ffs_tool" "$work/layout.img" -o "$work/queries.ffs" 2>"$work/err.txt" ||
  fail "$layout: $(head -c 500 "$work/err.txt")"

# Portolan first, so the core reaches it before the observer; with
# --pre-memory only Portolan goes into the apriori file: the observer looks
# at the end of PEI, after memory, whichever way Portolan ran.
insert() {
  "$portolan" insert "$@" --volume $peifv --run-base $peifv_run_base 2>"$work/err.txt" ||
    fail "portolan insert failed: $(head -c 500 "$work/err.txt")"
}
if [ $pre_memory -eq 1 ]; then
  insert "$ovmf_code" "$firmware_dir/portolan.ffs" --apriori -o "$work/code-portolan.fd" >/dev/null
  insert "$work/code-portolan.fd" "$firmware_dir/observer.ffs" "$work/queries.ffs" -o "$work/code.fd" >/dev/null
else
  insert "$ovmf_code" "$firmware_dir/portolan.ffs" "$firmware_dir/observer.ffs" "$work/queries.ffs" \
    -o "$work/code.fd" >/dev/null
fi
[ -n "$keep" ] && cat "$work/vars.fd" "$work/code.fd" >"$work/flash.img"

# q35 with SMM and a secure CODE unit, as the secboot build requires; the
# debug console on port 0x402 carries only the observer's output.
debugcon=$work/debugcon.txt
: >"$debugcon"
"$qemu" -machine q35,smm=on -accel tcg -m 256 -nodefaults -display none -monitor none -no-reboot \
  -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$work/code.fd" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -debugcon "file:$debugcon" -global isa-debugcon.iobase=0x402 -serial null 2>"$work/qemu.err" &
qemu_pid=$!

deadline=$((SECONDS + timeout_s))
while :; do
  if [ "$(wc -l <"$debugcon")" -ge 1 ]; then
    break
  fi
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    wait "$qemu_pid"
    rc=$?
    qemu_pid=""
    [ "$(wc -l <"$debugcon")" -ge 1 ] && break
    fail "$layout: QEMU ended (status $rc) before the observer wrote its line: $(head -c 500 "$work/qemu.err")"
  fi
  [ $SECONDS -lt $deadline ] || fail "$layout: no line from the observer within $timeout_s s"
  sleep 0.05
done
kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
qemu_pid=""

line=$(head -n 1 "$debugcon")
case $line in
  '{"error"'*) fail "$layout: the observer failed: $line" ;;
  '{'*) echo "$line" ;;
  *) fail "$layout: the debug console carried something other than the observer's line: $(head -c 200 <<<"$line")" ;;
esac
