#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package installs and runs: cpack makes it from BUILD_DIR, it is
# unpacked into a temporary root (never installed on this machine), and the
# unpacked command writes and runs the sample, finds its firmware and examples,
# boots the sample under OVMF's PEI core with the installed PEIMs and observers,
# and comes with its manual page and bash completion.
# Usage: tests/check-package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/pkg/portolan_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "no single portolan_*.deb in $work/pkg"; exit 1; }
deb=${debs[0]}
fail() { echo "package: $*"; exit 1; }

dpkg-deb --field "$deb" Package | grep -qx portolan || fail "not named portolan"
dpkg-deb --field "$deb" Depends | grep -q libc6 || fail "no shared-library dependencies: $(dpkg-deb --field "$deb" Depends)"
dpkg-deb -x "$deb" "$work/root"
root=$work/root/usr
bin=$root/bin/portolan
[ -x "$bin" ] || fail "no usr/bin/portolan"

"$bin" --version | grep -Eq '^portolan [0-9]+\.[0-9]+\.[0-9]+ \(revision [^)]+\)$' || fail "--version: $("$bin" --version)"
"$bin" sample -o "$work/sample.img"
cmp -s "$work/sample.img" "$build/sample.img" || fail "portolan sample differs from the build's sample"
out=$("$bin" run "$work/sample.img" --get BootTimeout) || fail "run on the sample failed"
grep -q "EFI_SUCCESS" <<<"$out" || fail "run printed no EFI_SUCCESS"
"$bin" build "$root/share/portolan/examples/sample-layout.json" -o "$work/built.img"
cmp -s "$work/built.img" "$build/sample.img" || fail "the installed example does not build the sample"
if [ -f "$build/firmware/portolan-boot.bin" ] && [ -f "$build/firmware/portolan.efi" ]; then
  # The bootable twin names portolan.efi and portolan-boot.bin: found in share/portolan/firmware.
  env -u PORTOLAN_FIRMWARE_DIR "$bin" build "$root/share/portolan/examples/sample-boot-layout.json" \
    -o "$work/boot.img" || fail "the bootable example does not build from the installed firmware"
  cmp -s "$root/share/portolan/firmware/portolan-boot.bin" "$build/firmware/portolan-boot.bin" ||
    fail "installed boot stub differs"
fi

# The real PEI core from the installed tree alone: the PEIM and the observer
# of each architecture come from share/portolan/firmware.
for arch in ia32:OVMF32_CODE_4M.secboot.fd:qemu-system-i386 x64:OVMF_CODE.fd:qemu-system-x86_64; do
  IFS=: read -r name code qemu <<<"$arch"
  suffix=$([ "$name" = x64 ] && echo -x64 || true)
  [ -f "$build/firmware/observer$suffix.ffs" ] && [ -f "/usr/share/OVMF/$code" ] && command -v "$qemu" >/dev/null ||
    continue
  for f in "portolan$suffix.ffs" "observer$suffix.ffs"; do
    cmp -s "$root/share/portolan/firmware/$f" "$build/firmware/$f" || fail "installed $f differs"
  done
  out=$(env -u PORTOLAN_FIRMWARE_DIR "$bin" ovmf --arch "$name" --compare --area 1 --get BootTimeout 2>&1) ||
    fail "ovmf --arch $name --compare on the sample: $out"
  grep -q "^ran under    OVMF .*'s PEI core" <<<"$out" || fail "ovmf --arch $name printed no report: $out"
  grep -q "^  no difference" <<<"$out" || fail "ovmf --arch $name --compare found differences: $out"
done

head -n 1 "$root/share/man/man1/portolan.1" | grep -q '^\.TH PORTOLAN 1' || fail "no manual page"
for sub in run build inspect map sample boot ovmf; do
  grep -q "^\.SS portolan $sub\$" "$root/share/man/man1/portolan.1" || fail "manual page lacks portolan $sub"
done
# The manual page names installed files, never a path of the source tree.
if grep -n 'docs/' "$root/share/man/man1/portolan.1" | grep -v '/usr/share/doc/portolan/' | grep -q .; then
  fail "manual page names a source-tree docs/ path: $(grep -n 'docs/' "$root/share/man/man1/portolan.1" | head -n 1)"
fi

# A package that can ship: its licence and Debian's copyright file, which names it.
doc=$root/share/doc/portolan
cmp -s "$doc/LICENSE" "$(dirname "$0")/../LICENSE" || fail "no LICENSE in $doc"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" &&
  grep -q '^License: Apache-2.0$' "$doc/copyright" || fail "no machine-readable copyright file naming Apache-2.0"
# The description's continuation lines are text, not CMake's list separators.
dpkg-deb --field "$deb" Description | grep -q '^ *;' && fail "description has lines starting with ';'"
dpkg-deb --field "$deb" Description | grep -q 'OVMF' || fail "description lost its text"
# The reports' contract goes with the command that writes them.
for s in "$(dirname "$0")"/../docs/schemas/*.json; do
  cmp -s "$s" "$root/share/portolan/schemas/$(basename "$s")" || fail "schema $(basename "$s") not installed"
done

completion=$root/share/bash-completion/completions/portolan
bash -c "source '$completion' && complete -p portolan" >/dev/null || fail "bash completion does not load"
words=$(bash -c "source '$completion'; COMP_WORDS=(portolan b); COMP_CWORD=1; _portolan; echo \${COMPREPLY[*]}")
[ "$words" = "build boot" ] || fail "completion of 'portolan b' gave '$words'"
echo "package ok: $(basename "$deb")"
