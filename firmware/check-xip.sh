#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a PEIM (portolan.efi, portolan-x64.efi, an observer) can execute
# in place from read-only flash, from llvm-readobj's view of the image and of
# its objects and from lld's map:
#   - for --arch ia32 (the default) PE32 and machine i386, for --arch x64
#     PE32+ and machine AMD64; subsystem EFI boot service driver, base
#     relocations kept, file alignment equal to section alignment, entry point
#     PeimEntry;
#   - no import, delay-import or TLS table;
#   - no writable or zero-initialised section in the image, every section's
#     bytes in the file at its RVA;
#   - no object with writable data, .bss, static initialisers (.CRT$X*,
#     .init_array, .ctors) or thread-local data;
#   - the named constant data symbols in a read-only section.
# Usage: check-xip.sh [--arch ia32|x64] LLVM-READOBJ IMAGE MAP SYMBOL... -- OBJECT...
set -euo pipefail
arch=ia32
if [ "${1:-}" = "--arch" ]; then arch=${2:-}; shift 2 || { echo "check-xip: --arch needs ia32 or x64" >&2; exit 2; }; fi
# What the architecture fixes: the machine, the optional header's magic, and
# how the map spells a C name (32-bit names carry a leading underscore).
case $arch in
  ia32) machine=IMAGE_FILE_MACHINE_I386 magic=0x10B format=PE32 c_prefix=_ ;;
  x64) machine=IMAGE_FILE_MACHINE_AMD64 magic=0x20B format=PE32+ c_prefix= ;;
  *) echo "check-xip: --arch $arch: give ia32 or x64" >&2; exit 2 ;;
esac
readobj=$1 image=$2 map=$3
shift 3
symbols=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do symbols+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
objects=("$@")

fail=0
problem() { echo "check-xip: $image: $*" >&2; fail=1; }

headers=$("$readobj" --file-headers --sections "$image")
field() { awk -v k="$1:" '$1 == k {print $2; exit}' <<<"$headers"; }

[ "$(field Machine)" = "$machine" ] || problem "machine is $(field Machine), not $machine"
[ "$(field Magic)" = "$magic" ] || problem "optional header magic $(field Magic) is not $format ($magic)"
[ "$(field Subsystem)" = "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER" ] ||
  problem "subsystem is $(field Subsystem), not IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER"
grep -q IMAGE_FILE_RELOCS_STRIPPED <<<"$headers" && problem "base relocations were stripped"
[ "$(field BaseRelocationTableSize)" != "0x0" ] || problem "no base relocation table: the image cannot be rebased"
section_alignment=$(field SectionAlignment) file_alignment=$(field FileAlignment)
[ "$section_alignment" = "$file_alignment" ] ||
  problem "file alignment $file_alignment differs from section alignment $section_alignment"
for table in "ImportTable:an import table" "IAT:an import address table" \
             "DelayImportDescriptor:a delay-import table" "TLSTable:a TLS directory"; do
  size=$(field "${table%%:*}Size")  # none past NumberOfRvaAndSizes: no such table
  [ -z "$size" ] || [ "$size" = "0x0" ] || problem "has ${table#*:} ($size bytes)"
done
if "$readobj" --coff-imports "$image" | grep -q '^Import'; then problem "imports symbols"; fi

# One line per section: name, VirtualSize, VirtualAddress, RawDataSize, PointerToRawData, Characteristics.
sections=$(awk '
  /^  Section \{/ {name=""; vs=""; va=""; rs=""; pr=""; ch=""}
  $1 == "Name:" {name=$2}
  $1 == "VirtualSize:" {vs=$2}
  $1 == "VirtualAddress:" {va=$2}
  $1 == "RawDataSize:" {rs=$2}
  $1 == "PointerToRawData:" {pr=$2}
  $1 == "Characteristics" {ch=$3; gsub(/[()]/, "", ch); print name, vs, va, rs, pr, ch}
' <<<"$headers")
while read -r name vs va rs pr ch; do
  [ -n "$name" ] || continue
  flags=$((ch))
  (( flags & 0x80000000 )) && problem "section $name is writable"
  (( flags & 0x00000080 )) && problem "section $name holds zero-initialised data"
  case $name in .data|.bss|.tls|.CRT*) problem "has a $name section" ;; esac
  (( vs > rs )) && problem "section $name needs $vs bytes in memory but the file holds $rs"
  (( va == pr )) || problem "section $name has RVA $va but file offset $pr: not executable in place"
done <<<"$sections"

# The entry point is PeimEntry in the map, at its offset into its output
# section: the map has the RVAs as linked, and compacting the headers moved
# every section down alike.
entry=${c_prefix}PeimEntry
read -r entry_map entry_section entry_base < <(awk -v e="$entry" '
  NF == 4 && $4 ~ /^\./ {out=$4; base=$1}
  $NF == e {print "0x" $1, out, "0x" base; exit}' "$map") || true
entry_va=$(awk -v n="${entry_section:-}" '$1 == n {print $3; exit}' <<<"$sections")
if [ -z "${entry_map:-}" ]; then
  problem "the map names no $entry"
elif [ -z "$entry_va" ]; then
  problem "$entry lies in ${entry_section}, which the image has no section for"
elif entry_rva=$(printf '0x%X' $((entry_va + entry_map - entry_base))); (( entry_rva != $(field AddressOfEntryPoint) )); then
  problem "entry point $(field AddressOfEntryPoint) is not PeimEntry ($entry_rva)"
fi

# Constant data symbols must land in a read-only output section (32-bit C
# names carry the leading underscore). The PEIM keeps its constants with its
# code in .text.
for symbol in "${symbols[@]}"; do
  where=$(awk -v s="$symbol" '
    NF == 4 && $4 ~ /^\./ {out=$4}
    NF == 4 && $4 ~ /^\./ {next}
    $0 ~ ("[ :`]_?" s "$") {print out; exit}' "$map")
  characteristics=$(awk -v n="$where" '$1 == n {print $6; exit}' <<<"$sections")
  if [ -z "$where" ]; then
    problem "$symbol is not in the map"
  elif [ -z "$characteristics" ]; then
    problem "$symbol lies in $where, which the image has no section for"
  elif (( characteristics & 0x80000000 )); then
    problem "$symbol lies in $where, a writable section"
  fi
done

# Objects: the image merges .CRT$X* into .rdata, so initialisers show only here.
# One line per object section: object, name, RawDataSize, Characteristics.
objsections=$("$readobj" --sections "${objects[@]}" | awk '
  $1 == "File:" {obj=$2}
  $1 == "Name:" {name=$2}
  $1 == "RawDataSize:" {size=$2}
  $1 == "Characteristics" {ch=$3; gsub(/[()]/, "", ch); print obj, name, size, ch}')
while read -r obj name size ch; do
  [ -n "$obj" ] || continue
  flags=$((ch))
  case $name in
    .CRT\$X*|.init_array*|.ctors*|.tls*) problem "object $obj has $name (start-up code or thread data)"; continue ;;
  esac
  if (( size > 0 && (flags & 0x80000000 || flags & 0x00000080) )); then
    problem "object $obj has $size bytes of writable or zeroed data in $name"
  fi
done <<<"$objsections"

if [ $fail -eq 0 ]; then
  echo "check-xip: $(basename "$image"): $format $arch EFI boot service driver, entry PeimEntry at $entry_rva," \
       "alignment $section_alignment, relocations kept, no imports, read-only sections, ${#objects[@]} objects clean"
fi
exit $fail
