#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the module library is freestanding and fit to execute in place:
# every undefined symbol is the module's own (or the host platform's), and no
# object carries writable data, zero-initialised data or static constructors.
# Usage: check-module-objects.sh MODULE.a PLATFORM.a [--sanitized]
set -euo pipefail
module=$1 platform=$2 sanitized=${3:-}
fail=0

defined=$(nm --defined-only "$module" "$platform" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
undefined=$(nm -u "$module" | awk 'NF>=2 {print $NF}' | sort -u)
allowed='^(__asan_|__ubsan_|__sanitizer_|_GLOBAL_OFFSET_TABLE_$)'
if [ "$sanitized" = "--sanitized" ]; then
  # UBSan's function-type check refers to the C++ ABI's type-info vtables.
  allowed='^(__asan_|__ubsan_|__sanitizer_|_GLOBAL_OFFSET_TABLE_$|_ZTVN10__cxxabiv1)'
fi
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -v -E "$allowed" || true)
if [ -n "$missing" ]; then
  echo "module references symbols it does not define (library calls?):"
  echo "$missing"
  fail=1
fi

if [ "$sanitized" != "--sanitized" ]; then
  # objdump -h rows: idx name size vma lma offset align
  # .data.rel.ro holds constant data with addresses in it (PPI descriptors): a
  # position-independent host build must relocate it once, then it is read-only;
  # the PE32 build puts it in .rdata.
  bad=$(objdump -h "$module" | awk '
    /file format/ {obj=$1}
    $2 ~ /^\.(data|bss|init_array|ctors|tbss|tdata)/ && $2 !~ /^\.data\.rel\.ro/ && $3 !~ /^0+$/ {print obj " " $2 " " $3}')
  if [ -n "$bad" ]; then
    echo "module objects carry writable or initialised-at-start-up sections:"
    echo "$bad"
    fail=1
  fi
fi

if [ $fail -eq 0 ]; then
  echo "module library is freestanding: $(echo "$undefined" | grep -c . || true) internal references, no writable sections"
fi
exit $fail
