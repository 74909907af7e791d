#!/usr/bin/env bash
# Boots Portolan under a real PEI core: Debian's OVMF IA32 build (package
# ovmf-ia32) under qemu-system-i386, or with --arch x64 its 2 MiB X64 build
# (package ovmf), whose PEI runs in long mode, under qemu-system-x86_64. The
# layout is built, its part below OVMF's flash (the first 4 MiB; 6 MiB for
# x64) becomes the front of an enlarged VARS flash unit (so its volumes lie
# from 0xFF800000 up, where an 8 MiB layout puts them, OVMF's own VARS and
# CODE above), and Portolan, the observer PEIM of the same architecture and
# the layout's query file are inserted into OVMF's PEI volume (PEIFV, inside
# the CODE unit's LZMA section, run at 0x820000 in both builds). The
# observer's line of JSON (docs/BOOT.md) is printed as soon as it appears on
# the debug console; the rest of the boot is not waited for.
#
# Usage: scripts/boot-ovmf.sh LAYOUT [--arch ia32|x64] [--pre-memory] [--ovmf-flash] [--timeout SECONDS] [--keep DIR]
#   --arch         ia32 (default): portolan.ffs in OVMF32_CODE_4M.secboot.fd;
#                  x64: portolan-x64.ffs in OVMF_CODE.fd
#   --pre-memory   Portolan listed in PEIFV's apriori file: dispatched right after
#                  PcdPeim, before memory, executing in place. Without it the core dispatches it after
#                  memory, loaded into RAM.
#   --ovmf-flash   OVMF's own VARS unit, unmodified: the layout gives only its queries.
#   --timeout      seconds until the observer's line (default 60)
#   --keep DIR     leave the images in DIR: layout.img, vars.fd, code.fd, flash.img
#                  (the 8 MiB the processor sees, VARS then CODE), debugcon.txt
# Environment: PORTOLAN (default build/default/portolan), OVMF_DIR (default
# /usr/share/OVMF), QEMU (default qemu-system-i386, for x64 qemu-system-x86_64).
# Exit: 0 with the observer's line on stdout; 2 with the reason on stderr.
set -uo pipefail

usage() {
  echo "usage: scripts/boot-ovmf.sh LAYOUT [--arch ia32|x64] [--pre-memory] [--ovmf-flash] [--timeout SECONDS]" \
    "[--keep DIR]" >&2
  exit 2
}
fail() {
  echo "boot-ovmf.sh: $*" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
layout="" arch=ia32 pre_memory=0 ovmf_flash=0 timeout_s=60 keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift ;;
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
# What the architecture fixes: OVMF's units and package, QEMU, the machine
# (the IA32 build is the secure-boot one, which needs SMM and a secure CODE
# unit), and the PEIMs of that architecture.
case $arch in
  ia32)
    code_unit=OVMF32_CODE_4M.secboot.fd vars_unit=OVMF32_VARS_4M.fd package=ovmf-ia32
    default_qemu=qemu-system-i386 suffix="" ovmf_size=$((4 << 20))
    machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
  x64)
    code_unit=OVMF_CODE.fd vars_unit=OVMF_VARS.fd package=ovmf default_qemu=qemu-system-x86_64 suffix=-x64
    ovmf_size=$((2 << 20))
    machine=(-machine q35) ;;
  *) fail "--arch $arch: give ia32 or x64" ;;
esac
case $timeout_s in
  ''|*[!0-9]*|0) fail "timeout \"$timeout_s\" is not a whole number of seconds above 0" ;;
esac
[ -e "$layout" ] || fail "$layout: no such file"
[ -f "$layout" ] || fail "$layout: not a regular file"

portolan=${PORTOLAN:-$root/build/default/portolan}
ovmf_dir=${OVMF_DIR:-/usr/share/OVMF}
qemu=${QEMU:-$default_qemu}
ovmf_code=$ovmf_dir/$code_unit
ovmf_vars=$ovmf_dir/$vars_unit
for f in "$ovmf_code" "$ovmf_vars"; do
  [ -f "$f" ] || fail "$f missing: OVMF $arch not installed (Debian package $package; scripts/deps.sh $package installs it)"
done
command -v "$qemu" >/dev/null 2>&1 ||
  fail "$qemu not found (Debian package qemu-system-x86; scripts/deps.sh installs it)"
[ -x "$portolan" ] || fail "$portolan not built (cmake --preset default && cmake --build --preset default)"
build_dir=$(dirname "$portolan")
firmware_dir=$build_dir/firmware
query_ffs_tool=$build_dir/portolan_query_ffs
peim_ffs=$firmware_dir/portolan$suffix.ffs observer_ffs=$firmware_dir/observer$suffix.ffs
for f in "$peim_ffs" "$observer_ffs" "$query_ffs_tool"; do
  [ -e "$f" ] || fail "$f not built (the firmware build: cmake --build --preset default --target firmware)"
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

# OVMF's PEI volume: the name in its extension header, and where SEC copies
# it; the same in both builds. OVMF's flash (VARS then CODE) ends at 4 GiB:
# the layout keeps what lies below it.
peifv=6938079b-b503-4e3d-9d24-b28337a25806
peifv_run_base=0x820000
below_ovmf=$(((8 << 20) - ovmf_size))

"$portolan" build "$layout" -o "$work/layout.img" 2>"$work/err.txt" ||
  fail "$layout: portolan build failed: $(head -c 500 "$work/err.txt")"
size=$(stat -c %s "$work/layout.img")
[ "$size" -eq $((8 << 20)) ] ||
  fail "$layout: the image is $size bytes; the OVMF boot takes the first $((below_ovmf >> 20)) MiB of an 8 MiB layout"
if [ $ovmf_flash -eq 1 ]; then
  cp "$ovmf_vars" "$work/vars.fd"
else
  { head -c $below_ovmf "$work/layout.img" && cat "$ovmf_vars"; } >"$work/vars.fd"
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
  insert "$ovmf_code" "$peim_ffs" --apriori -o "$work/code-portolan.fd" >/dev/null
  insert "$work/code-portolan.fd" "$observer_ffs" "$work/queries.ffs" -o "$work/code.fd" >/dev/null
else
  insert "$ovmf_code" "$peim_ffs" "$observer_ffs" "$work/queries.ffs" -o "$work/code.fd" >/dev/null
fi
[ -n "$keep" ] && cat "$work/vars.fd" "$work/code.fd" >"$work/flash.img"

# The debug console on port 0x402 carries only the observer's output: both
# builds are RELEASE builds, which write no debug log.
debugcon=$work/debugcon.txt
: >"$debugcon"
"$qemu" "${machine[@]}" -accel tcg -m 256 -nodefaults -display none -monitor none -no-reboot \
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
