#!/usr/bin/env bash
# Bad input to the firmware's host tools: each case must end with a non-zero
# exit and a message naming the problem, never a crash.
# Usage: test-tools.sh MAKE-PEIM-FFS FIRMWARE-REPORT PORTOLAN.EFI WORKDIR
set -uo pipefail
ffs=$1 report=$2 efi=$3 work=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work"
head -c 4096 /dev/zero | tr '\0' 'T' >text.efi  # long enough for a header, but no "MZ"
head -c 200 "$efi" >short.efi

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
  else
    echo "ok   $name"
  fi
}

expect ffs-missing-input 1 "missing.efi: cannot be opened" "$ffs" missing.efi -o out.ffs
expect ffs-not-pe32 1 "text.efi: no \"MZ\" signature at offset 0x0" "$ffs" text.efi -o out.ffs
expect ffs-truncated 1 "short.efi: " "$ffs" short.efi -o out.ffs
expect ffs-no-output 2 "an input image and -o FILE are required" "$ffs" "$efi"
expect ffs-option-without-value 2 "-o needs a value" "$ffs" "$efi" -o
expect ffs-unknown-option 2 "unknown option --rebase" "$ffs" "$efi" --rebase -o out.ffs
expect ffs-bad-name 1 "GUID \"not-a-guid\"" "$ffs" "$efi" -o out.ffs --name not-a-guid
expect ffs-unwritable-output 1 "cannot be written" "$ffs" "$efi" -o "$work/no/such/dir/out.ffs"
expect report-not-pe32 1 "text.efi: no \"MZ\" signature" \
  "$report" --image text.efi --objdump /bin/true --root PeimEntry -- x.obj
expect report-no-objects 2 "the objects are required" "$report" --image "$efi" --objdump /bin/true --root PeimEntry
[ -s out.ffs ] && { echo "FAIL: a refused run left out.ffs behind"; failures=$((failures + 1)); }

echo "$((total - failures)) passed, $failures failed"
[ $failures -eq 0 ]
