#!/usr/bin/env bash
# check-layers.sh against copies of the module and host/, each with one include
# that breaks a rule: every copy must fail, naming the rule, and the clean copy
# pass.
# Usage: test-check-layers.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
check=$source_dir/tests/check-layers.sh
folders=(include platform support fv flashmap config startup)

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/tests/fixtures"
  for folder in "${folders[@]}" host; do cp -r "$source_dir/$folder" "$work/tree/"; done
  touch "$work/tree/tests/fixtures/Harness.h"
}

fresh_copy
"$check" "$work/tree" >/dev/null || { echo "the clean copy fails:"; "$check" "$work/tree"; exit 1; }

# file | include line added at its top | what the report must say
cases=(
  'platform/FlashRead.h|#include "support/Memory.h"|may not include a higher layer'
  'support/Memory.h|#include "fv/FvWalk.h"|may not include a higher layer'
  'fv/FvWalk.cpp|#include "config/ConfigService.h"|are one layer and do not include each other'
  'config/ConfigService.cpp|#include "host/foundation/Foundation.h"|includes nothing outside its own folders'
  'support/Pool.cpp|#include <string.h>|includes a library header'
  'flashmap/FlashMapTable.cpp|#include "../platform/FlashRead.h"|its path from the root'
  'startup/PeimEntry.cpp|#include "include/Guid.h"|an include/ header goes by its name'
  'startup/Startup.h|#include "startup/Missing.h"|no file of the tree'
  'host/guid/GuidText.h|#include "image/BuildError.h"|may not include a higher one'
  'host/run/Run.h|#include "layout/Layout.h"|may not include a higher one'
  'host/review/Review.h|#include "layout/Layout.h"|may not include a higher one'
  'host/image/ImageBuilder.h|#include "flash/FlashWindow.h"|are one host layer and do not include each other'
  'host/image/ImageBuilder.h|#include "tests/fixtures/Harness.h"|sit on top of host/'
)
fail=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  fresh_copy
  sed -i "1i $line" "$work/tree/$file"
  if out=$("$check" "$work/tree" 2>&1); then
    echo "not caught: $line in $file"
    fail=1
  elif ! grep -q "^$file:1: .*$expected" <<<"$out"; then
    echo "caught for another reason: $line in $file"
    echo "$out"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "check-layers.sh catches all ${#cases[@]} faults"
exit $fail
