#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check-layers.sh against copies of the tree's sources, each with one include
# that breaks a rule (or a file in a folder no layer holds): every copy must
# fail, naming the rule, and the clean copy pass.
# Usage: test-check-layers.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
check=$source_dir/tests/check-layers.sh
folders=(include platform support fv flashmap config startup formats firmware host tools)

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/tests/fixtures"
  for folder in "${folders[@]}"; do cp -r "$source_dir/$folder" "$work/tree/"; done
  touch "$work/tree/tests/fixtures/Harness.h"
  cp "$source_dir/tests/HobReportTest.cpp" "$work/tree/tests/"
}

fresh_copy
"$check" "$work/tree" >/dev/null || { echo "the clean copy fails:"; "$check" "$work/tree"; exit 1; }

# file | include line added at its top (or the whole of a new file) | what the report must say
cases=(
  'platform/FlashRead.h|#include "support/Memory.h"|may not include a higher one'
  'support/Memory.h|#include "fv/FvWalk.h"|may not include a higher one'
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
  'host/run/Run.h|#include "../image/ImageBuilder.h"|never with ../'
  'host/boot/BootImage.cpp|#include "firmware/report/ReportOut.h"|host/ includes nothing of firmware/'
  'host/cli/Main.cpp|#include "tools/ToolFiles.h"|sit on top of host/'
  'host/extra/Extra.h|#pragma once|has no host layer'
  'platform/extra/Extra.h|#pragma once|has no layer'
  'startup/Startup.h|#include "formats/BootFormat.h"|includes nothing outside its own folders'
  'formats/BootFormat.h|#include "support/Memory.h"|includes only include/'
  'formats/BootFormat.h|#include "firmware/report/ReportOut.h"|includes only include/'
  'firmware/boot/Boot.h|#include <string.h>|firmware is freestanding'
  'firmware/observer/Observer.cpp|#include "host/guid/GuidText.h"|includes only the module, formats/ and firmware/report'
  'firmware/observer/Observer.cpp|#include "firmware/boot/Boot.h"|are one firmware layer and do not include each other'
  'firmware/report/HobReport.h|#include "firmware/observer/Observer.cpp"|a source file'
  'firmware/report/HobReport.h|#include "firmware/boot/Boot.h"|may not include a higher one'
  'firmware/report/ReportOut.cpp|#include "HobReport.h"|its path from the root'
  'firmware/boot/Foundation.cpp|#include "include/PiNames.h"|an include/ header goes by its name'
  'firmware/extra/Extra.h|#pragma once|has no firmware layer'
  'tools/MakePeimFfs.cpp|#include "cli/Cli.h"|not the portolan command'
  'tools/CompactPe32.cpp|#include "firmware/report/ReportOut.h"|tools/ includes nothing of firmware/'
  'tools/FirmwareReport.cpp|#include "tests/fixtures/Harness.h"|sit on top of tools/'
  'tests/HobReportTest.cpp|#include "../firmware/report/HobReport.cpp"|a source file'
)
fail=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  fresh_copy
  if [ -f "$work/tree/$file" ]; then
    sed -i "1i $line" "$work/tree/$file"
  else
    mkdir -p "$(dirname "$work/tree/$file")"
    echo "$line" >"$work/tree/$file"
  fi
  if out=$("$check" "$work/tree" 2>&1); then
    echo "not caught: $line in $file"
    fail=1
  elif ! grep -q "^$file\(:1\)\?: .*$expected" <<<"$out"; then
    echo "caught for another reason: $line in $file"
    echo "$out"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "check-layers.sh catches all ${#cases[@]} faults"
exit $fail
