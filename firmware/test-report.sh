#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Shows that the stack report follows calls and refuses what it cannot bound:
# small PEIMs linked like the module, with known frames (clang's -fstack-usage
# figures, which the report itself never reads), a known call chain, a call
# through a services-table slot, recursion, a dynamic frame and a limit; and the
# same chain optimised at the link, as the module is. For IA-32 (the default)
# or x64 code, as the PEIMs of either architecture are linked.
# Usage: test-report.sh [--arch ia32|x64] CLANG++ LLD-LINK LLVM-OBJDUMP FIRMWARE-REPORT WORKDIR
set -uo pipefail
arch=ia32
[ "${1:-}" = "--arch" ] && { arch=$2; shift 2; }
clang=$1 lld=$2 objdump=$3 report=$4 work=$5
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

# word: the bytes of a return address; cc: the entry's calling convention
# (EFIAPI: cdecl on IA-32, the Microsoft x64 convention, the target's own, on x64).
case $arch in
  ia32) target=(--target=i686-pc-windows-msvc -march=i686) machine=/machine:x86 word=4 cc='__attribute__((cdecl))' ;;
  x64) target=(--target=x86_64-pc-windows-msvc -mno-red-zone) machine="/machine:x64 /base:0x400000" word=8 cc= ;;
  *) echo "test-report.sh: --arch $arch: give ia32 or x64" >&2; exit 2 ;;
esac
cflags=("${target[@]}" -std=c++20 -ffreestanding -fno-builtin -nostdinc -fno-exceptions
        -fno-rtti -fno-threadsafe-statics -fno-stack-protector -mno-stack-arg-probe -mgeneral-regs-only -Os
        -ffunction-sections -fdata-sections -fstack-usage "-DEFIAPI=$cc")
# shellcheck disable=SC2206
lflags=(/nologo $machine /subsystem:efi_boot_service_driver /entry:Root /nodefaultlib /driver /align:32
        /filealign:32 /opt:ref /timestamp:0)

# Root -> Mid -> Leaf, with buffers the optimiser must keep; Root also calls
# the 7th slot of a services table (GetHobList, at offset 48 on IA-32, 72 on x64).
cat >chain.cpp <<'EOF'
struct Services { char Header[24]; void *Slots[6]; int (EFIAPI *GetHobList)(void *, void **); };
extern "C" __attribute__((noinline)) int Leaf(volatile char *P) {
  volatile char Buffer[200];
  Buffer[P[0]] = 1;
  return Buffer[3];
}
extern "C" __attribute__((noinline)) int Mid(int N) {
  volatile char Buffer[100];
  Buffer[N] = 2;
  return Leaf(Buffer) + Buffer[1];
}
extern "C" EFIAPI int Root(Services **S, int N) {
  void *List;
  return Mid(N) + (*S)->GetHobList(S, &List);
}
EOF
cat >recursion.cpp <<'EOF'
extern "C" __attribute__((noinline)) int Down(int N) { return N > 0 ? Down(N - 1) * 3 + N : 0; }
extern "C" EFIAPI int Root(int N) { return Down(N); }
EOF
cat >dynamic.cpp <<'EOF'
extern "C" __attribute__((noinline)) int Grow(unsigned N) {
  volatile char *P = (volatile char *)__builtin_alloca(N);
  P[0] = 1;
  return P[N / 2];
}
extern "C" EFIAPI int Root(unsigned N) { return Grow(N); }
EOF
for src in chain recursion dynamic; do
  "$clang" "${cflags[@]}" -c $src.cpp -o $src.obj || exit 1
  "$lld" "${lflags[@]}" /lldmap:$src.map /out:$src.efi $src.obj >/dev/null || exit 1
done
"$clang" "${cflags[@]}" -flto -c chain.cpp -o chain-lto.obj || exit 1
"$lld" "${lflags[@]}" /lldmap:chain-lto.map /out:chain-lto.efi chain-lto.obj >/dev/null || exit 1

failures=0 total=0
check() {  # NAME CONDITION-TEXT RESULT(0 = held)
  total=$((total + 1))
  if [ "$3" -eq 0 ]; then echo "ok   $1"; else echo "FAIL $1: $2"; failures=$((failures + 1)); fi
}

report() {  # NAME ARGS...: the report over NAME.efi and NAME.map
  local name=$1
  shift
  "$report" --image $name.efi --map $name.map --objdump "$objdump" "$@" 2>&1
}

out=$(report chain --root Root --root Leaf)
frame() { awk -F'\t' -v f="$1" '$1 ~ (":" f "$") {print $2}' chain.su; }
root_line=$(grep -E '^  Root +[0-9]+ +via' <<<"$out" || true)
depth=$(awk '{print $2}' <<<"$root_line")
frames=$(( $(frame Root) + $(frame Mid) + $(frame Leaf) ))
[ -n "$depth" ]; check chain-reported "no depth for Root in: $out" $?
grep -q 'via Root (.*) -> Mid (.*) -> Leaf (.*)$' <<<"$root_line"; check chain-path "path: $root_line" $?
# At least the three frames and three return addresses; at most a few pushed arguments more.
(( ${depth:-0} >= frames + 3 * word && ${depth:-0} <= frames + 3 * word + 16 ))
check chain-depth "depth ${depth:-none} for frames $frames" $?
grep -qE '^  Leaf +'"$(( $(frame Leaf) + word ))"' +via Leaf' <<<"$out"; check leaf-depth "Leaf line in: $out" $?
grep -q 'deepest call into the PEI Foundation, through GetHobList' <<<"$out"; check service-slot "$out" $?

out=$(report chain-lto --root Root) && status=0 || status=$?
lto_line=$(grep -E '^  Root +[0-9]+ +via' <<<"$out" || true)
[ $status -eq 0 ] && grep -q 'via Root (.*) -> Mid (.*) -> Leaf (.*)$' <<<"$lto_line"
check lto-chain-path "exit $status: $out" $?
lto_depth=$(awk '{print $2}' <<<"$lto_line")
(( ${lto_depth:-0} >= frames + 3 * word && ${lto_depth:-0} <= frames + 3 * word + 16 ))
check lto-chain-depth "depth ${lto_depth:-none} for frames $frames" $?

out=$(report chain --root Root --max-stack "$depth") && status=0 || status=$?
[ $status -eq 0 ] && grep -q "limit *$depth (held)" <<<"$out"; check limit-met "exit $status: $out" $?
out=$(report chain --root Root --max-stack $(( depth - 1 ))) && status=0 || status=$?
[ $status -eq 1 ] && grep -q "Root needs $depth bytes of stack, more than the limit of $(( depth - 1 ))" <<<"$out"
check limit-exceeded "exit $status: $out" $?

out=$(report recursion --root Root) && status=0 || status=$?
[ $status -eq 1 ] && grep -q 'recursion through Down' <<<"$out"; check recursion-refused "exit $status: $out" $?

out=$(report dynamic --root Root) && status=0 || status=$?
[ $status -eq 1 ] && grep -qE 'Grow at .*stack pointer change not understood' <<<"$out"
check dynamic-frame-refused "exit $status: $out" $?

echo "$((total - failures)) passed, $failures failed"
[ $failures -eq 0 ]
