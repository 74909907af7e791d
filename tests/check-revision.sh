#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The version header is written in a git checkout, in a tarball without .git,
# and in a tarball unpacked inside another repository (whose revision is not ours).
# Usage: tests/check-revision.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
revision() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/v.h" -DVERSION=1.2.3 -DREVISION="${2:-}" \
    -P "$source_dir/cmake/Revision.cmake"
  grep -q '#define PORTOLAN_VERSION "1.2.3"' "$work/v.h" || { echo "no version in $(cat "$work/v.h")"; exit 1; }
  sed -n 's/^#define PORTOLAN_REVISION "\(.*\)"$/\1/p' "$work/v.h"
}
mkdir "$work/tarball"
[ "$(revision "$work/tarball")" = unknown ] || { echo "tarball: $(revision "$work/tarball")"; exit 1; }
[ "$(revision "$work/tarball" 1a2b3c)" = 1a2b3c ] || { echo "given revision not kept"; exit 1; }
if command -v git >/dev/null; then
  git -C "$work" init -q outer
  mkdir "$work/outer/portolan"
  [ "$(revision "$work/outer/portolan")" = unknown ] || { echo "took the outer repository's revision"; exit 1; }
  if git -C "$source_dir" rev-parse --show-toplevel >/dev/null 2>&1; then
    head=$(git -C "$source_dir" rev-parse --short=12 HEAD)
    got=$(revision "$source_dir")
    [ "${got%-dirty}" = "$head" ] || { echo "checkout: $got, HEAD is $head"; exit 1; }
  fi
fi
echo "revision ok"
