#!/usr/bin/env bash
# Checks the module's include graph against its layers (docs/ARCHITECTURE.md):
# a folder includes only its own headers and those of lower layers, the three
# subsystems of one layer do not include one another, nothing outside the
# module (host/, firmware/, tests/, a library) is included, and every include is
# spelt one way: include/ headers by bare name, the rest by path from the root.
# Then the host folders against theirs: a host folder includes only its own
# headers, the module's and firmware's, and those of lower host layers; never
# a host folder of its own layer or above, nor tests/, fuzz/ or bench/.
# Usage: check-layers.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Layer of a module folder; empty for anything outside the module.
layer() {
  case $1 in
    include) echo 0 ;;
    platform | platform/host | platform/ia32) echo 1 ;;
    support) echo 2 ;;
    fv | flashmap | config) echo 3 ;;
    startup) echo 4 ;;
    *) echo "" ;;
  esac
}

# The folder a path lies in, as layer() names it.
folder_of() {
  local dir
  dir=$(dirname "$1")
  case $dir in
    platform/*) echo "$dir" ;;
    *) echo "${dir%%/*}" ;;
  esac
}

fail=0
report() {
  echo "$1: $2"
  fail=1
}

while IFS= read -r file; do
  from=$(folder_of "$file")
  from_layer=$(layer "$from")
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    where="$file:$number"
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\< ]]; then
      report "$where" "includes a library header: the module is freestanding"
      continue
    fi
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    name=${BASH_REMATCH[1]}
    # The compiler's order for quoted names: the file's folder, include/, the root.
    target=""
    for candidate in "$(dirname "$file")/$name" "include/$name" "$name"; do
      if [ -f "$candidate" ]; then
        target=$(realpath --relative-to=. "$candidate")
        break
      fi
    done
    if [ -z "$target" ]; then
      report "$where" "includes \"$name\", which is no file of the tree"
      continue
    fi
    to=$(folder_of "$target")
    to_layer=$(layer "$to")
    if [ -z "$to_layer" ]; then
      report "$where" "includes $target: the module includes nothing outside its own folders"
      continue
    fi
    if [ "$to" = include ]; then
      [ "$name" = "${target#include/}" ] || report "$where" "includes \"$name\": an include/ header goes by its name"
    elif [ "$name" != "$target" ]; then
      report "$where" "includes \"$name\": write \"$target\", its path from the root"
    fi
    if [ "$to" != "$from" ] && [ "$to" != platform -o "$from_layer" != 1 ]; then
      if [ "$to_layer" -gt "$from_layer" ]; then
        report "$where" "includes $target: $from (layer $from_layer) may not include a higher layer ($to, $to_layer)"
      elif [ "$to_layer" -eq "$from_layer" ]; then
        report "$where" "includes $target: $from and $to are one layer and do not include each other"
      fi
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find include platform support fv flashmap config startup -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# Layer of a host folder (host/X, host/X/...); empty for one not placed yet.
host_layer() {
  case $1 in
    bytes | guid | text | files) echo 0 ;;
    image | flash) echo 1 ;;
    edit | workload | foundation) echo 2 ;;
    run) echo 3 ;;
    boot) echo 4 ;;
    review) echo 5 ;;
    layout | ovmf) echo 6 ;;
    cli) echo 7 ;;
    *) echo "" ;;
  esac
}

while IFS= read -r file; do
  from=${file#host/}
  from=${from%%/*}
  from_layer=$(host_layer "$from")
  if [ -z "$from_layer" ]; then
    report "$file" "host/$from has no host layer: place it in tests/check-layers.sh and docs/ARCHITECTURE.md"
    continue
  fi
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    where="$file:$number"
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    name=${BASH_REMATCH[1]}
    # The compiler's order for quoted names in host code: the file's folder, host/, the root, include/.
    target=""
    for candidate in "${file%/*}/$name" "host/$name" "$name" "include/$name"; do
      if [ -f "$candidate" ]; then
        target=$candidate
        [[ $name == *..* ]] && target=$(realpath --relative-to=. "$candidate")
        break
      fi
    done
    [ -n "$target" ] || continue  # a header the build generates (PortolanVersion.h): no host folder
    case $target in
      tests/* | fuzz/* | bench/*)
        report "$where" "includes $target: tests/, fuzz/ and bench/ sit on top of host/, never below it"
        continue
        ;;
      host/*) ;;
      *) continue ;;  # the module and firmware/ lie below every host folder
    esac
    to=${target#host/}
    to=${to%%/*}
    [ "$to" = "$from" ] && continue
    to_layer=$(host_layer "$to")
    if [ -z "$to_layer" ]; then
      report "$where" "includes $target: host/$to has no host layer"
    elif [ "$to_layer" -gt "$from_layer" ]; then
      report "$where" "includes $target: host/$from (host layer $from_layer) may not include a higher one (host/$to, $to_layer)"
    elif [ "$to_layer" -eq "$from_layer" ]; then
      report "$where" "includes $target: host/$from and host/$to are one host layer and do not include each other"
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find host -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ $fail -eq 0 ]; then
  echo "module includes follow the layers: include <- platform <- support <- fv, flashmap, config <- startup"
  echo "host includes follow the host layers: bytes, guid, text, files <- image, flash <- edit, workload," \
    "foundation <- run <- boot <- review <- layout <- cli"
fi
exit $fail
