#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Shows that check-xip.sh catches what it exists to catch: tiny PEIMs, each
# compiled and linked like portolan.efi but with one fault, must be refused
# with the fault named; the clean one must pass. One of them is optimised at
# the link, as portolan.efi is, and checked through lld's native object. For
# IA-32 (the default) or x64 PEIMs; a clean PEIM of the other architecture must
# be refused for its machine.
# Usage: test-check-xip.sh [--arch ia32|x64] CLANG++ LLD-LINK LLVM-READOBJ LLVM-DLLTOOL CHECK-XIP.SH WORKDIR
set -euo pipefail
arch=ia32
[ "${1:-}" = "--arch" ] && { arch=$2; shift 2; }
clang=$1 lld=$2 readobj=$3 dlltool=$4 check=$5 work=$6
rm -rf "$work" && mkdir -p "$work" && cd "$work"

# p: how the linker spells a C name (32-bit names carry a leading underscore);
# cc: the entry's calling convention; other: the other architecture.
ia32_target=(--target=i686-pc-windows-msvc -march=i686)
x64_target=(--target=x86_64-pc-windows-msvc -mno-red-zone)
case $arch in
  ia32) target=("${ia32_target[@]}") other_target=("${x64_target[@]}") machine=/machine:x86
        other_machine="/machine:x64" dll_machine=i386 p=_ cc='__attribute__((cdecl))'
        other_name=IMAGE_FILE_MACHINE_AMD64 ;;
  x64) target=("${x64_target[@]}") other_target=("${ia32_target[@]}") machine="/machine:x64 /base:0x400000"
       other_machine=/machine:x86 dll_machine=i386:x86-64 p= cc= other_name=IMAGE_FILE_MACHINE_I386 ;;
  *) echo "test-check-xip.sh: --arch $arch: give ia32 or x64" >&2; exit 2 ;;
esac
common=(-std=c++20 -ffreestanding -fno-builtin -nostdinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
        -fno-stack-protector -mno-stack-arg-probe -mgeneral-regs-only -Os -ffunction-sections -fdata-sections)
cflags=("${target[@]}" "${common[@]}" "-DEFIAPI=$cc")
lflags=(/nologo /subsystem:efi_boot_service_driver /entry:PeimEntry /nodefaultlib /dynamicbase
        /fixed:no /driver /align:32 /filealign:32 /opt:ref /nxcompat:no /tsaware:no /manifest:no /timestamp:0)

# A constant interface and its descriptor, as the module has them: pointers in read-only data.
cat >base.cpp <<'EOF'
struct Interface { int (*Call)(); };
struct Descriptor { unsigned Flags; const void *Guid; const void *Ppi; };
extern "C" int Answer() { return 42; }
extern "C" constexpr Interface gInterface = {Answer};
extern "C" constexpr Descriptor gDescriptor = {0x80000010u, nullptr, &gInterface};
extern "C" EFIAPI unsigned PeimEntry(void *, const void **Out) {
  *Out = &gDescriptor;
  return 0;
}
EOF
printf 'extern "C" int gCounter = 1;\nextern "C" int Bump() { return ++gCounter; }\n' >data.cpp
printf 'extern "C" int gZero;\nint gZero;\nextern "C" int Zero() { return ++gZero; }\n' >bss.cpp
printf 'extern "C" int Answer();\nstruct Started { Started() : V(Answer()) {} int V; };\nStarted gStarted;\n' >ctor.cpp
printf 'struct D { unsigned F; const void *P; };\nextern "C" D gMutable = {1, &gMutable};\n' >mutable.cpp
printf '%s\n' 'extern "C" __declspec(dllimport) int Imported();' \
  'extern "C" int CallImport() { return Imported(); }' >import.cpp
printf 'LIBRARY other.dll\nEXPORTS\n  Imported\n' >other.def
for src in base data bss ctor mutable import; do "$clang" "${cflags[@]}" -c $src.cpp -o $src.obj; done
"$dlltool" -m $dll_machine -d other.def -l other.lib

failures=0
# NAME | extra objects | extra link flags | expected text ("" = must pass)
run() {
  local name=$1 objects=$2 flags=$3 expect=$4 symbols=${5:-gInterface gDescriptor}
  local link=("${lflags[@]}")
  # /fixed cannot be combined with /dynamicbase.
  [[ " $flags " == *" /fixed "* ]] && link=("${link[@]/\/dynamicbase}") && link=("${link[@]/\/fixed:no}")
  # shellcheck disable=SC2086
  "$lld" $machine "${link[@]}" $flags /lldmap:$name.map /out:$name.efi ${base:-base.obj} $objects >/dev/null 2>&1 || {
    echo "FAIL $name: link failed"; failures=$((failures + 1)); return; }
  local out status=0
  # shellcheck disable=SC2086
  out=$("$check" --arch "$arch" "$readobj" $name.efi $name.map $symbols -- ${base:-base.obj} $objects 2>&1) || status=$?
  if [ -z "$expect" ]; then
    if [ $status -ne 0 ]; then echo "FAIL $name: refused: $out"; failures=$((failures + 1)); return; fi
  elif [ $status -eq 0 ]; then
    echo "FAIL $name: passed, expected \"$expect\""; failures=$((failures + 1)); return
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL $name: expected \"$expect\", got: $out"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

run clean "" "" ""
run writable-data data.obj "/include:${p}Bump" "section .data is writable"
run zeroed-data bss.obj "/include:${p}Zero" "bytes of writable or zeroed data in .bss"
run static-constructor ctor.obj "" "has .CRT\$XCU (start-up code or thread data)"
run descriptor-not-constant mutable.obj "/include:${p}gMutable" "gMutable lies in .data, a writable section" \
  "gInterface gDescriptor gMutable"
run missing-symbol "" "" "gAbsent is not in the map" "gInterface gAbsent"
run imports "import.obj other.lib" "/include:${p}CallImport" "imports symbols"
run page-alignment "" "/align:4096 /filealign:512" "file alignment 512 differs from section alignment 4096"
run relocations-stripped "" "/fixed" "base relocations were stripped"
run application "" "/subsystem:efi_application" "subsystem is IMAGE_SUBSYSTEM_EFI_APPLICATION"
run other-entry "" "/entry:Answer /include:${p}PeimEntry" "is not PeimEntry"

# A clean PEIM of the other architecture, its machine named.
other_cc='__attribute__((cdecl))'
[ "$arch" = ia32 ] && other_cc=
"$clang" "${other_target[@]}" "${common[@]}" "-DEFIAPI=$other_cc" -c base.cpp -o other-base.obj
own_machine=$machine
machine=$other_machine base=other-base.obj run other-machine "" "" "machine is $other_name"
machine=$own_machine base=

# The build checks the native object lld's optimiser makes of bitcode objects:
# a static constructor the optimiser cannot fold into data must show there.
printf '%s\n' 'extern "C" int Answer();' 'struct Started { Started() : V(Answer() + *(volatile int *)0x1000) {} int V; };' \
  'Started gStarted;' 'extern "C" int Use() { return gStarted.V; }' >ctor-lto.cpp
"$clang" "${cflags[@]}" -flto -c ctor-lto.cpp -o ctor-lto.obj
"$lld" $machine "${lflags[@]}" /lldsavetemps /include:${p}Use /lldmap:lto.map /out:lto.efi base.obj ctor-lto.obj >/dev/null 2>&1
status=0
out=$("$check" --arch "$arch" "$readobj" lto.efi lto.map gInterface gDescriptor -- lto.efi.lto.obj 2>&1) ||
  status=$?
if [ $status -ne 0 ] && grep -qF 'object lto.efi.lto.obj has .CRT$XCU' <<<"$out"; then
  echo "ok   static-constructor-optimised-at-the-link"
else
  echo "FAIL static-constructor-optimised-at-the-link: exit $status: $out"; failures=$((failures + 1))
fi

total=13
echo "$((total - failures)) passed, $failures failed"
[ $failures -eq 0 ]
