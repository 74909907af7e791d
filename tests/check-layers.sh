#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the include graph against the layers (docs/ARCHITECTURE.md).
# The module: a folder includes only its own headers and those of lower
# layers, the three subsystems of one layer do not include one another,
# nothing outside the module (host/, firmware/, formats/, tests/, a library) is
# included, and every include is spelt one way: include/ headers by bare name,
# the rest by path from the root.
# The firmware beside it (firmware/ and formats/, the format the boot stub and
# the host share): freestanding, spelt as the module spells, firmware/report
# below the boot stub and the observer, which do not include each other, and
# nothing but the module, formats/ and firmware/report included; formats/
# includes only include/.
# The host folders: a host folder includes only its own headers, the module's,
# formats/ and those of lower host layers; never a host folder of its own layer
# or above, nor firmware/, tools/, tests/, fuzz/ or bench/, and never with ../.
# tools/ (host programs) on top of host/: host/'s libraries and below, never
# the portolan command (host/cli), firmware/, tests/, fuzz/ or bench/.
# Nothing anywhere includes a .cpp file: code shared is a library.
# Usage: check-layers.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The functions below answer in REPLY: a fork for every include would make
# the check slow.

# Layer of a module folder; empty for anything outside the module.
layer() {
  case $1 in
    include) REPLY=0 ;;
    platform | platform/host | platform/ia32 | platform/x64) REPLY=1 ;;
    support) REPLY=2 ;;
    fv | flashmap | config) REPLY=3 ;;
    startup) REPLY=4 ;;
    *) REPLY="" ;;
  esac
}

# The folder a path lies in, as layer() names it.
folder_of() {
  local dir=${1%/*}
  case $dir in
    platform/*) REPLY=$dir ;;
    *) REPLY=${dir%%/*} ;;
  esac
}

fail=0
report() {
  echo "$1: $2"
  fail=1
}

# The include lines of a file, as grep -n gives them.
includes_of() {
  grep -n '^[[:space:]]*#[[:space:]]*include' "$1" || true
}

# Sets name to the quoted name of an include line; false for <...> and other forms.
quoted() {
  [[ $1 =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || return 1
  name=${BASH_REMATCH[1]}
}

is_library() {
  [[ $1 =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\< ]]
}

# Sets target to the first of the candidates that is a file, relative to the
# root; empty when none is.
resolve() {
  target=""
  local candidate
  for candidate in "$@"; do
    if [ -f "$candidate" ]; then
      target=$candidate
      [[ $candidate != *..* ]] || target=$(realpath --relative-to=. "$candidate")
      return
    fi
  done
}

# The spelling rule of the module and the firmware: an include/ header by its
# name, any other by its path from the root.
check_spelling() {
  local where=$1
  if [[ $target == include/* ]]; then
    [ "$name" = "${target#include/}" ] || report "$where" "includes \"$name\": an include/ header goes by its name"
  elif [ "$name" != "$target" ]; then
    report "$where" "includes \"$name\": write \"$target\", its path from the root"
  fi
}

# Reports an include that goes up or sideways, or to a folder no layer holds:
# WHERE, KIND ("layer", "host layer", ...), then the folders and layers it is
# from and to.
check_order() {
  if [ -z "$6" ]; then
    report "$1" "includes $target: $5 has no $2"
  elif [ "$6" -gt "$4" ]; then
    report "$1" "includes $target: $3 ($2 $4) may not include a higher one ($5, $6)"
  elif [ "$6" -eq "$4" ]; then
    report "$1" "includes $target: $3 and $5 are one $2 and do not include each other"
  fi
}

# False, with a report, for FILE in FOLDER when no LAYER holds it (of KIND).
placed() {
  [ -z "$3" ] || return 0
  report "$1" "$2 has no $4: place it in tests/check-layers.sh and docs/ARCHITECTURE.md"
  return 1
}

# Splits a line of includes_of FILE into text and where (FILE:NUMBER).
split_line() {
  text=${2#*:}
  where="$1:${2%%:*}"
}

# Reports an include of a source file; true when it was one.
source_included() {
  if [[ $name == *.cpp ]]; then
    report "$1" "includes \"$name\", a source file: build it into a library and include its header"
    return 0
  fi
  return 1
}

# The target of an include line of freestanding code (the module, the
# firmware: FILE, WHERE, TEXT, WHO), in the compiler's order for quoted names:
# the file's folder, include/, the root. False for a line that is no quoted
# include, and for a library header, a source file or a name that is no file
# of the tree, which it reports.
freestanding_target() {
  if is_library "$3"; then
    report "$2" "includes a library header: $4 is freestanding"
    return 1
  fi
  quoted "$3" || return 1
  source_included "$2" && return 1
  resolve "${1%/*}/$name" "include/$name" "$name"
  [ -n "$target" ] || report "$2" "includes \"$name\", which is no file of the tree"
  [ -n "$target" ]
}

while IFS= read -r file; do
  folder_of "$file" && from=$REPLY
  layer "$from" && from_layer=$REPLY
  placed "$file" "$from" "$from_layer" "layer" || continue
  while IFS= read -r line; do
    split_line "$file" "$line"
    freestanding_target "$file" "$where" "$text" "the module" || continue
    folder_of "$target" && to=$REPLY
    layer "$to" && to_layer=$REPLY
    if [ -z "$to_layer" ]; then
      report "$where" "includes $target: the module includes nothing outside its own folders"
      continue
    fi
    check_spelling "$where"
    if [ "$to" != "$from" ] && [ "$to" != platform -o "$from_layer" != 1 ]; then
      check_order "$where" layer "$from" "$from_layer" "$to" "$to_layer"
    fi
  done < <(includes_of "$file")
done < <(find include platform support fv flashmap config startup -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# Layer of a firmware folder: formats/, or firmware/X of firmware/X/...; empty
# for one not placed yet.
firmware_folder_of() {
  case $1 in
    formats/*) REPLY=formats ;;
    firmware/*/*)
      local rest=${1#firmware/}
      REPLY=firmware/${rest%%/*}
      ;;
    *) REPLY=${1%/*} ;;
  esac
}
firmware_layer() {
  case $1 in
    formats) REPLY=0 ;;
    firmware/report) REPLY=1 ;;
    firmware/boot | firmware/observer) REPLY=2 ;;
    *) REPLY="" ;;
  esac
}

while IFS= read -r file; do
  firmware_folder_of "$file" && from=$REPLY
  firmware_layer "$from" && from_layer=$REPLY
  placed "$file" "$from" "$from_layer" "firmware layer" || continue
  while IFS= read -r line; do
    split_line "$file" "$line"
    freestanding_target "$file" "$where" "$text" firmware || continue
    check_spelling "$where"
    if [ "$from" = formats ]; then
      [[ $target == include/* ]] ||
        report "$where" "includes $target: formats/ lies below the firmware and host/ and includes only include/"
      continue
    fi
    folder_of "$target" && layer "$REPLY"
    [ -z "$REPLY" ] || continue  # the module lies below all of the firmware
    case $target in
      formats/* | firmware/*) ;;
      *)
        report "$where" "includes $target: firmware includes only the module, formats/ and firmware/report"
        continue
        ;;
    esac
    firmware_folder_of "$target" && to=$REPLY
    [ "$to" = "$from" ] && continue
    firmware_layer "$to" && check_order "$where" "firmware layer" "$from" "$from_layer" "$to" "$REPLY"
  done < <(includes_of "$file")
done < <(find formats firmware -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.S' \) | sort)

# Layer of a host folder (host/X, host/X/...); empty for one not placed yet.
host_layer() {
  case $1 in
    error) REPLY=0 ;;
    bytes | guid | text | files) REPLY=1 ;;
    image | flash) REPLY=2 ;;
    edit | workload | foundation) REPLY=3 ;;
    run) REPLY=4 ;;
    query) REPLY=5 ;;
    boot) REPLY=6 ;;
    review) REPLY=7 ;;
    layout | ovmf) REPLY=8 ;;
    cli) REPLY=9 ;;
    *) REPLY="" ;;
  esac
}

# What host/ and tools/ share: the target of a quoted include in host code,
# in the compiler's order for it (the file's folder, host/, the root,
# include/), and no ../. False when none is found: a header the build
# generates (PortolanVersion.h).
host_target() {
  [[ $name != *..* ]] || report "$2" "includes \"$name\": write its path from host/ or the root, never with ../"
  resolve "${1%/*}/$name" "host/$name" "$name" "include/$name"
  [ -n "$target" ]
}

while IFS= read -r file; do
  from=${file#host/}
  from=${from%%/*}
  host_layer "$from" && from_layer=$REPLY
  placed "$file" "host/$from" "$from_layer" "host layer" || continue
  while IFS= read -r line; do
    split_line "$file" "$line"
    quoted "$text" || continue
    source_included "$where" && continue
    host_target "$file" "$where" || continue
    case $target in
      host/*) ;;
      tests/* | fuzz/* | bench/* | tools/*)
        report "$where" "includes $target: tests/, fuzz/, bench/ and tools/ sit on top of host/, never below it"
        continue
        ;;
      firmware/*)
        report "$where" "includes $target: host/ includes nothing of firmware/; what the two share lies in formats/"
        continue
        ;;
      *) continue ;;  # the module and formats/ lie below every host folder
    esac
    to=${target#host/}
    to=${to%%/*}
    [ "$to" = "$from" ] && continue
    host_layer "$to" && check_order "$where" "host layer" "host/$from" "$from_layer" "host/$to" "$REPLY"
  done < <(includes_of "$file")
done < <(find host -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r file; do
  while IFS= read -r line; do
    split_line "$file" "$line"
    quoted "$text" || continue
    source_included "$where" && continue
    host_target "$file" "$where" || continue
    case $target in
      host/cli/*) report "$where" "includes $target: tools/ links host/'s libraries, not the portolan command" ;;
      firmware/*) report "$where" "includes $target: tools/ includes nothing of firmware/; what the two share lies in formats/" ;;
      tests/* | fuzz/* | bench/*) report "$where" "includes $target: tests/, fuzz/ and bench/ sit on top of tools/" ;;
    esac
  done < <(includes_of "$file")
done < <(find tools -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# What sits on top of everything may include anything below, but no source file.
while IFS= read -r file; do
  while IFS= read -r line; do
    quoted "${line#*:}" && source_included "$file:${line%%:*}" || true
  done < <(includes_of "$file")
done < <(for dir in tests fuzz bench; do [ ! -d "$dir" ] || find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \); done | sort)

if [ $fail -eq 0 ]; then
  echo "module includes follow the layers: include <- platform <- support <- fv, flashmap, config <- startup"
  echo "firmware includes follow the firmware layers: the module <- formats <- firmware/report <- firmware/boot," \
    "firmware/observer"
  echo "host includes follow the host layers: the module, formats <- error <- bytes, guid, text, files <- image, flash <-" \
    "edit, workload, foundation <- run <- query <- boot <- review <- layout, ovmf <- cli; tools/ on top"
fi
exit $fail
