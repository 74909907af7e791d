#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Bad input to the firmware's host tools: each case must end with exit 2 (the
# report: 1 for what it cannot bound) and one line naming the problem and
# where, never a crash or a wait.
# Usage: test-tools.sh MAKE-PEIM-FFS FIRMWARE-REPORT COMPACT-PE32 PORTOLAN.EFI WORKDIR
set -uo pipefail
ffs=$1 report=$2 compact=$3 efi=$4 work=$5
rm -rf "$work" && mkdir -p "$work" && cd "$work"
head -c 4096 /dev/zero | tr '\0' 'T' >text.efi  # long enough for a header, but no "MZ"
head -c 200 "$efi" >short.efi
mkfifo fifo.efi
truncate -s 17M huge.efi

failures=0 total=0
# NAME | expected exit | expected text | command...
expect() {
  local name=$1 code=$2 text=$3
  shift 3
  total=$((total + 1))
  local out status=0
  out=$("$@" 2>&1) || status=$?
  if [ $status -ne "$code" ]; then
    echo "FAIL $name: exit $status, expected $code: $out"; failures=$((failures + 1))
  elif ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: expected \"$text\", got: $out"; failures=$((failures + 1))
  elif ! grep -q '^usage:' <<<"$out" && [ "$(wc -l <<<"$out")" -ne 1 ]; then
    echo "FAIL $name: more than one line: $out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect ffs-missing-input 2 "missing.efi: no such file" "$ffs" missing.efi -o out.ffs
expect ffs-fifo-input 2 "fifo.efi: not a regular file" "$ffs" fifo.efi -o out.ffs
expect ffs-huge-input 2 "huge.efi: 17825792 bytes, more than a firmware file can hold" "$ffs" huge.efi -o out.ffs
expect ffs-not-pe32 2 "text.efi: no \"MZ\" signature at offset 0x0" "$ffs" text.efi -o out.ffs
expect ffs-truncated 2 "short.efi: " "$ffs" short.efi -o out.ffs
expect ffs-no-output 2 "an input image and -o FILE are required" "$ffs" "$efi"
expect ffs-option-without-value 2 "-o needs a value" "$ffs" "$efi" -o
expect ffs-unknown-option 2 "unknown option --rebase" "$ffs" "$efi" --rebase -o out.ffs
expect ffs-bad-name 2 "GUID \"not-a-guid\"" "$ffs" "$efi" -o out.ffs --name not-a-guid
expect ffs-unwritable-output 2 "cannot be written" "$ffs" "$efi" -o "$work/no/such/dir/out.ffs"
expect compact-missing-input 2 "missing.efi: no such file" "$compact" missing.efi -o out.efi
expect compact-fifo-input 2 "fifo.efi: not a regular file" "$compact" fifo.efi -o out.efi
expect compact-huge-input 2 "huge.efi: 17825792 bytes, more than a firmware file can hold" \
  "$compact" huge.efi -o out.efi
expect compact-not-pe32 2 "text.efi: no \"MZ\" signature at offset 0x0" "$compact" text.efi -o out.efi
expect compact-truncated 2 "short.efi: " "$compact" short.efi -o out.efi
expect compact-no-output 2 "an input image and -o IMAGE are required" "$compact" "$efi"
expect compact-option-without-value 2 "-o needs a value" "$compact" "$efi" -o
expect compact-unknown-option 2 "unknown option --base" "$compact" "$efi" --base -o out.efi
# lld's image beside it: the compact one has no table section left to fold.
linked=$(dirname "$efi")/obj/$(basename "$efi")
expect compact-unwritable-output 2 "cannot be written" "$compact" "$linked" -o "$work/no/such/dir/out.efi"
map=${efi%.efi}.map
printf 'Address  Size     Align Out     In      Symbol\nnot a map line\n' >bad.map
expect report-not-pe32 2 "text.efi: no \"MZ\" signature" \
  "$report" --image text.efi --map "$map" --objdump /bin/true --root PeimEntry
expect report-fifo-map 2 "fifo.efi: not a regular file" \
  "$report" --image "$efi" --map fifo.efi --objdump /bin/true --root PeimEntry
expect report-bad-map 2 "bad.map:2: not a line of lld-link's map" \
  "$report" --image "$efi" --map bad.map --objdump /bin/true --root PeimEntry
expect report-no-map 2 "--map, --objdump and at least one --root are required" \
  "$report" --image "$efi" --objdump /bin/true --root PeimEntry
expect report-bad-limit 2 "--max-stack 12k: give a number of bytes" \
  "$report" --image "$efi" --map "$map" --objdump /bin/true --root PeimEntry --max-stack 12k
[ -s out.ffs ] && { echo "FAIL: a refused run left out.ffs behind"; failures=$((failures + 1)); }
[ -s out.efi ] && { echo "FAIL: a refused run left out.efi behind"; failures=$((failures + 1)); }

echo "$((total - failures)) passed, $failures failed"
[ $failures -eq 0 ]
